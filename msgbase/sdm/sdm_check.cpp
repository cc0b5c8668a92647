// The integrity check of a *.MSG area: every file the area lists must be a
// readable message whose header holds sane dates and addresses, and
// message 1, when it carries the high-water mark, must be well formed.
// Read-only: files are opened for reading and nothing is written.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "msgbase/check.h"
#include "msgbase/handles.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::check {
namespace {

using sdm::kHeaderSize;
using sdm::SDMHEADER;

// Enough of the body for any kludge block worth the name.
constexpr std::size_t kKludgeWindow = 65536;

constexpr char kMarkUser[] =
    "-=|\xff"
    "ZavaruDuvo\xff|=-";
constexpr char kMarkSubject[] = "High wadda' mark";
constexpr word kMarkAttribute = 0x010D;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Listed {
  word number;
  bool exact;     // named "N.msg" in lower case
  char name[16];  // at most five digits and ".msg"
};

// A span of text, not NUL-terminated.
struct Span {
  const char* p;
  std::size_t n;
};

bool Number(Span s, unsigned max, unsigned* out) {
  if (s.n == 0 || s.n > 5) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < s.n; ++i) {
    if (s.p[i] < '0' || s.p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s.p[i] - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Splits at blanks into at most max_words words; false when there are more.
bool Words(const char* text, Span* words, std::size_t max_words, std::size_t* count) {
  *count = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) return true;
    if (*count == max_words) return false;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    words[(*count)++] = Span{start, static_cast<std::size_t>(p - start)};
  }
}

// Splits s at the character sep into at most max parts.
std::size_t Parts(Span s, char sep, Span* parts, std::size_t max) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.n; ++i) {
    if (i < s.n && s.p[i] != sep) continue;
    if (count == max) return max + 1;
    parts[count++] = Span{s.p + start, i - start};
    start = i + 1;
  }
  return count;
}

bool Time(Span s, bool seconds) {
  Span t[3];
  const std::size_t n = Parts(s, ':', t, 3);
  unsigned v;
  if (n != 2 && !(seconds && n == 3)) return false;
  return Number(t[0], 23, &v) && Number(t[1], 59, &v) && (n == 2 || Number(t[2], 59, &v));
}

bool DayMonthYear(Span day, Span month, Span year) {
  unsigned v;
  bool known = false;
  for (const char* m : kMonths)
    if (month.n == 3 && strncasecmp(month.p, m, 3) == 0) known = true;
  return known && Number(day, 31, &v) && v >= 1 && year.n <= 4 && Number(year, 9999, &v);
}

// The forms a FidoNet date text takes: "DD Mon YY  HH:MM:SS", "DD Mon YY
// HH:MM", "Www DD Mon YY HH:MM" and "MM/DD/YY HH:MM:SS".
bool IsFidoDate(const char* text) {
  Span w[5];
  std::size_t n;
  if (!Words(text, w, 5, &n)) return false;
  if (n == 4) return DayMonthYear(w[0], w[1], w[2]) && Time(w[3], true);
  if (n == 5) return DayMonthYear(w[1], w[2], w[3]) && Time(w[4], false);
  if (n == 2) {
    Span d[3];
    unsigned v;
    return Parts(w[0], '/', d, 3) == 3 && Number(d[0], 12, &v) && v >= 1 && Number(d[1], 31, &v) &&
           v >= 1 && Number(d[2], 9999, &v) && Time(w[1], true);
  }
  return false;
}

bool StampIsDate(const struct _stamp& s) {
  return s.date.da >= 1 && s.date.da <= 31 && s.date.mo >= 1 && s.date.mo <= 12 &&
         s.time.hh <= 23 && s.time.mm <= 59 && s.time.ss <= 29;
}

bool StampIsZero(const struct _stamp& s) {
  return s.date.da == 0 && s.date.mo == 0 && s.date.yr == 0 && s.time.hh == 0 && s.time.mm == 0 &&
         s.time.ss == 0;
}

// zone:net/node with an optional .point.
bool Address(Span s, unsigned* zone, unsigned* net, unsigned* node) {
  Span zone_rest[2], net_node[2], node_point[2];
  unsigned v;
  if (Parts(s, ':', zone_rest, 2) != 2 || !Number(zone_rest[0], 65535, zone)) return false;
  if (Parts(zone_rest[1], '/', net_node, 2) != 2 || !Number(net_node[0], 65535, net)) return false;
  const std::size_t n = Parts(net_node[1], '.', node_point, 2);
  return (n == 1 || n == 2) && Number(node_point[0], 65535, node) &&
         (n == 1 || Number(node_point[1], 65535, &v));
}

// A kludge line for a report: printable bytes only, and not too long.
void Quote(Span line, char* out, std::size_t size) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < line.n && o + 4 < size; ++i) {
    const auto c = static_cast<unsigned char>(line.p[i]);
    out[o++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (o + 4 >= size && line.n > o) {
    out[o++] = '.';
    out[o++] = '.';
    out[o++] = '.';
  }
  out[o] = '\0';
}

bool HasNul(const char* field, std::size_t size) { return std::memchr(field, 0, size) != nullptr; }

// The zone and point lines of a message, as far as they could be read.
struct AddressLines {
  bool intl = false, fmpt = false, topt = false;
  unsigned dest_zone = 0, orig_zone = 0, orig_point = 0, dest_point = 0;
};

// Numbers a zone or a point word plausibly holds.
constexpr unsigned kMaxPlausibleZone = 4095;
constexpr unsigned kMaxPlausiblePoint = 32767;

bool WordFits(unsigned word_value, bool has_line, unsigned from_line, unsigned plausible) {
  return has_line ? word_value == from_line : word_value <= plausible;
}

// Many tossers keep in the eight bytes of the two stamps the destination
// zone, origin zone, destination point and origin point instead.  Such
// words agree with the address lines, or, with none, are plausible zones
// and points; a point without its line is 0 once the message has lines.
bool IsZonePointLayout(const SDMHEADER& h, const AddressLines& a) {
  const auto w = [&](const struct _stamp& s, bool second) {
    return static_cast<unsigned>(second ? (s.time.hh << 11 | s.time.mm << 5 | s.time.ss)
                                        : (s.date.yr << 9 | s.date.mo << 5 | s.date.da));
  };
  const bool any = a.intl || a.fmpt || a.topt;
  const unsigned point_room = any ? 0 : kMaxPlausiblePoint;
  return WordFits(w(h.writtenStamp, false), a.intl, a.dest_zone, kMaxPlausibleZone) &&
         WordFits(w(h.writtenStamp, true), a.intl, a.orig_zone, kMaxPlausibleZone) &&
         WordFits(w(h.arrivedStamp, false), a.topt, a.dest_point, point_room) &&
         WordFits(w(h.arrivedStamp, true), a.fmpt, a.orig_point, point_room);
}

class SdmChecker {
 public:
  SdmChecker(const char* dir, Reporter& r) : dir_(dir), r_(r) {}
  // -1 with msgbaseerr when the directory cannot be examined.
  int Run();

 private:
  bool Collect(MemArray<Listed>* listed);
  void CheckFile(const Listed& m);
  void CheckHeader(const Listed& m, const SDMHEADER& h);
  void CheckKludges(const Listed& m, const SDMHEADER& h, const char* body, std::size_t n,
                    AddressLines* lines);
  void CheckStamps(const Listed& m, const SDMHEADER& h, const AddressLines& lines);
  void CheckMark(const Listed& m, const SDMHEADER& h);

  const char* dir_;
  Reporter& r_;
  MemPtr<char> path_;  // dir_, '/', room for one name
  std::size_t dir_len_ = 0;
};

// The files the area lists, as its scan finds them: "N.msg" in any case,
// N from 1 to 65535 without leading zeros, at least a header long.
bool SdmChecker::Collect(MemArray<Listed>* listed) {
  errno = 0;
  sys::DirStream* dir = sys::OpenDir(dir_);
  if (!dir) {
    SetError(errno == ENOMEM ? ERR_NO_MEMORY : ERR_BAD_FILE);
    return false;
  }
  sys::DirEntry e;
  int got;
  bool ok = true;
  while ((got = sys::NextDir(dir, &e, true)) == 1) {
    if (e.is_dir || !DosNameMatch("*.msg", e.name)) continue;
    std::size_t digits = 0;
    while (e.name[digits] >= '0' && e.name[digits] <= '9') ++digits;
    if (digits == 0 || std::strlen(e.name) != digits + 4) continue;  // not a message name
    unsigned number = 0;
    if (e.name[0] == '0' || !Number(Span{e.name, digits}, 65535, &number)) {
      r_.Problem(e.name,
                 "looks like a message file, but its number is not 1 to 65535 "
                 "without leading zeros: the area does not list it");
      continue;
    }
    if (!e.is_regular) {
      r_.Problem(e.name, "is not an ordinary file");
      continue;
    }
    if (e.size < static_cast<std::int64_t>(kHeaderSize)) {
      r_.Problem(e.name,
                 "holds %lld bytes, less than a 190-byte message header: the area "
                 "does not list it",
                 static_cast<long long>(e.size));
      continue;
    }
    Listed m{};
    m.number = static_cast<word>(number);
    m.exact = std::strcmp(e.name + digits, ".msg") == 0;
    std::memcpy(m.name, e.name, digits + 5);
    if (!listed->PushBack(m)) {
      SetError(ERR_NO_MEMORY);
      ok = false;
      break;
    }
  }
  if (ok && got < 0) {
    SetError(ERR_BAD_FILE);
    ok = false;
  }
  sys::CloseDir(dir);
  return ok;
}

void SdmChecker::CheckHeader(const Listed& m, const SDMHEADER& h) {
  if (!HasNul(h.fromUserName, sizeof h.fromUserName))
    r_.Problem(m.name, "the sender's name is not terminated within its 36 bytes");
  if (!HasNul(h.toUserName, sizeof h.toUserName))
    r_.Problem(m.name, "the addressee's name is not terminated within its 36 bytes");
  if (!HasNul(h.subject, sizeof h.subject))
    r_.Problem(m.name, "the subject is not terminated within its 72 bytes");
  if (!HasNul(h.DateTime, sizeof h.DateTime)) {
    r_.Problem(m.name, "the date text is not terminated within its 20 bytes");
  } else if (!IsFidoDate(h.DateTime)) {
    char quoted[48];
    Quote(Span{h.DateTime, std::strlen(h.DateTime)}, quoted, sizeof quoted);
    r_.Problem(m.name, "the date text \"%s\" is not a FidoNet date", quoted);
  }
}

// Offsets 176-183 hold two stamps, or the zone and point words.
void SdmChecker::CheckStamps(const Listed& m, const SDMHEADER& h, const AddressLines& lines) {
  const bool written = StampIsZero(h.writtenStamp) || StampIsDate(h.writtenStamp);
  const bool arrived = StampIsZero(h.arrivedStamp) || StampIsDate(h.arrivedStamp);
  if ((written && arrived) || IsZonePointLayout(h, lines)) return;
  if (!written) r_.Problem(m.name, "the date written (DOS stamp) is not a calendar date");
  if (!arrived) r_.Problem(m.name, "the date arrived (DOS stamp) is not a calendar date");
}

// The zone and point lines at the start of the body complete the header's
// addresses; one that cannot be read, or that names other nets and nodes
// than the header, is silently not applied by readers.
void SdmChecker::CheckKludges(const Listed& m, const SDMHEADER& h, const char* body, std::size_t n,
                              AddressLines* lines) {
  auto line_end = [](char c) { return c == '\r' || c == '\n' || c == '\x8d' || c == '\0'; };
  std::size_t i = 0;
  bool intl_seen = false;
  for (;;) {
    while (i < n && line_end(body[i]) && body[i] != '\0') ++i;
    if (i >= n) return;
    const bool kludge = body[i] == '\x01';
    if (!kludge && !(n - i >= 5 && std::memcmp(body + i, "AREA:", 5) == 0)) return;
    if (kludge) ++i;
    const std::size_t start = i;
    while (i < n && !line_end(body[i])) ++i;
    const Span line{body + start, i - start};
    char quoted[64];
    Quote(line, quoted, sizeof quoted);
    if (line.n >= 4 && std::memcmp(line.p, "INTL", 4) == 0 && !intl_seen) {
      intl_seen = true;
      Span w[3];
      std::size_t count = Parts(line, ' ', w, 3);
      unsigned dzone, dnet, dnode, ozone, onet, onode;
      if (count != 3 || w[0].n != 4 || !Address(w[1], &dzone, &dnet, &dnode) ||
          !Address(w[2], &ozone, &onet, &onode)) {
        r_.Problem(m.name, "the kludge line \"%s\" is not INTL and two addresses", quoted);
      } else if (dnet != h.destNet || dnode != h.destNode || onet != h.origNet ||
                 onode != h.origNode) {
        r_.Problem(m.name,
                   "the kludge line \"%s\" names other nets and nodes than the header "
                   "(to %u/%u, from %u/%u): it is not applied",
                   quoted, h.destNet, h.destNode, h.origNet, h.origNode);
      } else {
        lines->intl = true;
        lines->dest_zone = dzone;
        lines->orig_zone = ozone;
      }
    } else if (line.n >= 4 &&
               (std::memcmp(line.p, "FMPT", 4) == 0 || std::memcmp(line.p, "TOPT", 4) == 0)) {
      unsigned point;
      if (line.n < 6 || line.p[4] != ' ' || !Number(Span{line.p + 5, line.n - 5}, 65535, &point)) {
        r_.Problem(m.name, "the kludge line \"%s\" does not end in a point number", quoted);
      } else if (line.p[0] == 'F') {
        lines->fmpt = true;
        lines->orig_point = point;
      } else {
        lines->topt = true;
        lines->dest_point = point;
      }
    }
  }
}

void SdmChecker::CheckMark(const Listed& m, const SDMHEADER& h) {
  if (std::strcmp(h.toUserName, kMarkUser) != 0)
    r_.Problem(m.name, "holds the high-water mark, but its addressee is not the mark's user");
  if (std::strcmp(h.subject, kMarkSubject) != 0)
    r_.Problem(m.name, "holds the high-water mark, but its subject is not \"%s\"", kMarkSubject);
  if (h.Attribute != kMarkAttribute)
    r_.Problem(m.name, "holds the high-water mark, but its attribute is %04x, not %04x",
               h.Attribute, kMarkAttribute);
}

void SdmChecker::CheckFile(const Listed& m) {
  std::memcpy(path_.get() + dir_len_, m.name, std::strlen(m.name) + 1);
  // Opened as readers open it: a link or special file is no message.
  const int fd = sys::Open(path_.get(), sys::kRead | sdm::kMessageFile);
  if (fd < 0) {
    if (errno == ELOOP)
      r_.Problem(m.name, "is a symbolic link: the area does not read it");
    else if (errno == ENXIO)
      r_.Problem(m.name, "is not an ordinary file");
    else
      r_.Problem(m.name, "cannot be opened for reading: %s", MSGERRTEXT(ErrorOfErrno(errno)));
    return;
  }
  unsigned char image[kHeaderSize];
  MemPtr<char> body(static_cast<char*>(MemAlloc(kKludgeWindow)));
  const bool header_read =
      sys::PRead(fd, image, kHeaderSize, 0) == static_cast<std::int64_t>(kHeaderSize);
  const std::int64_t got =
      header_read && body ? sys::PRead(fd, body.get(), kKludgeWindow, kHeaderSize) : 0;
  sys::Close(fd);
  if (!header_read || got < 0) {
    r_.Problem(m.name, "cannot be read");
    return;
  }
  SDMHEADER h;
  sdm::DecodeHeader(image, &h);
  CheckHeader(m, h);
  AddressLines lines;
  CheckKludges(m, h, body.get(), static_cast<std::size_t>(got), &lines);
  CheckStamps(m, h, lines);
  // Readers take the mark from message 1 when its sender is the mark's user.
  h.fromUserName[sizeof h.fromUserName - 1] = '\0';
  h.toUserName[sizeof h.toUserName - 1] = '\0';
  h.subject[sizeof h.subject - 1] = '\0';
  if (m.number == 1 && std::strcmp(h.fromUserName, kMarkUser) == 0) CheckMark(m, h);
}

int SdmChecker::Run() {
  sys::FileInfo info;
  if (sys::Stat(dir_, &info) != 0 || !info.is_dir) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  dir_len_ = std::strlen(dir_);
  const bool slash = dir_len_ > 0 && dir_[dir_len_ - 1] == '/';
  path_.reset(static_cast<char*>(MemAlloc(dir_len_ + 2 + sizeof(Listed::name))));
  if (!path_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  std::memcpy(path_.get(), dir_, dir_len_);
  if (!slash) path_.get()[dir_len_++] = '/';

  MemArray<Listed> listed;
  if (!Collect(&listed)) return -1;
  // Per number the area keeps the lower-case name, else the first by byte
  // order; the other spellings are never seen.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.exact != b.exact) return a.exact;
    return std::strcmp(a.name, b.name) < 0;
  });
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && listed[i].number == listed[i - 1].number) {
      std::size_t kept = i - 1;
      while (kept > 0 && listed[kept - 1].number == listed[i].number) --kept;
      r_.Problem(listed[i].name,
                 "has the number of %s, which the area takes instead: it is "
                 "never read",
                 listed[kept].name);
      continue;
    }
    CheckFile(listed[i]);
  }
  return 0;
}

}  // namespace

sdword SdmCheckArea(const char* path, Reporter& reporter) {
  SdmChecker checker(path, reporter);
  if (checker.Run() < 0) return -1;
  return reporter.count();
}

}  // namespace purlex::check
