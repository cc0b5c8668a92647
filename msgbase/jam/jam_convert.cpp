// Between a JAM header with its subfields and what callers see: the XMSG,
// the control information, and the text with its SEEN-BY and PATH lines.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "support/dates.h"

namespace purlex::jam {
namespace {

using Bytes = std::span<const unsigned char>;

// FLAGS words that JAM keeps as attribute bits instead.
struct FlagBit {
  const char* word;
  std::uint32_t bit;
};
// Read in both directions: AppendFlags turns bits into words and PutKludges turns words into bits.
// A new row therefore changes both, and the mask below with them.
constexpr FlagBit kFlagBits[] = {
    {"A/S", kArchiveSent}, {"IMM", kImmediate}, {"DIR", kDirect},
    {"ZON", kGate},        {"TFS", kTruncFile}, {"KFS", kKillFile},
    {"CFM", kConfirmReq},  {"FPU", kFpu},       {"LOK", kLocked},
};
// Built from the table, so the bits PutKludges clears are the same ones it can set.
constexpr std::uint32_t FlagBitsMask() {
  std::uint32_t m = 0;
  for (const FlagBit& f : kFlagBits) m |= f.bit;
  return m;
}
constexpr std::uint32_t kFlagBitsMask = FlagBitsMask();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A kludge name followed by a blank or the end ("FLAGS", "INTL").
bool IsWord(std::string_view entry, std::string_view name) {
  // The blank or end after the name keeps "FLAGSX" from passing for "FLAGS".
  return StartsWith(entry, name) && (entry.size() == name.size() || IsBlank(entry[name.size()]));
}

bool Append(MemArray<char>* out, std::string_view s) {
  const std::size_t at = out->size();
  if (!out->Resize(at + s.size())) return false;
  if (!s.empty()) std::memcpy(out->data() + at, s.data(), s.size());
  return true;
}

// One control entry: 0x01, then the text with the bytes an entry cannot
// hold made blanks.
bool AppendEntry(MemArray<char>* out, std::string_view prefix, std::string_view value) {
  const std::size_t at = out->size();
  // Room for the whole entry is made in one step, so the writes below need no further tests. The
  // value is changed byte for byte and keeps its length.
  if (!out->Resize(at + 1 + prefix.size() + value.size())) return false;
  char* p = out->data() + at;
  *p++ = '\x01';
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  // A 0x01 left in the value would start a new entry when PutKludges reads the text back, and a
  // NUL would end the control string early. The prefix is copied unchanged.
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    *p++ = (c == 0 || c == 0x01 || c == '\r' || c == '\n' || c == 0x8D) ? ' ' : ch;
  }
  return true;
}

template <std::size_t N>
void CopyName(byte (&field)[N], std::string_view data) {
  // Clearing first leaves the rest of the field zero and the last byte as terminator, since at
  // most N - 1 bytes are copied. The name also stops at its first NUL.
  std::memset(field, 0, N);
  const std::size_t nul = data.find('\0');
  if (nul != std::string_view::npos) data = data.substr(0, nul);
  const std::size_t n = data.size() < N - 1 ? data.size() : N - 1;
  std::memcpy(field, data.data(), n);
  StripNasties(reinterpret_cast<char*>(field));
}

template <std::size_t N>
std::string_view FieldView(const byte (&field)[N]) {
  // The length is bounded by N, so a field filled to its last byte without a NUL is still read
  // correctly.
  const char* p = reinterpret_cast<const char*>(field);
  return std::string_view(p, strnlen(p, N));
}

// zone:net/node[.point][@domain] as tossers write it, read straight; any
// other form goes to the library's general parser.
bool FastAddr(std::string_view data, NETADDR* a) {
  word parts[4] = {0, 0, 0, 0};
  const char seps[3] = {':', '/', '.'};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    const std::size_t start = at;
    // Five digits at most keep v below 100000, so it cannot overflow before the 0xFFFF test. In a
    // longer number the sixth digit stands where a separator is due, and the form is refused.
    while (at < data.size() && data[at] >= '0' && data[at] <= '9' && at - start < 5)
      v = v * 10 + static_cast<unsigned>(data[at++] - '0');
    if (at == start || v > 0xFFFF) return false;
    parts[i] = static_cast<word>(v);
    const bool end = at == data.size() || data[at] == '@';
    // The address may end after the node or the point: "1:2/3@net" stops at i = 2 with point 0,
    // while "1:2" ends at i = 1 and is refused. The domain itself is not read.
    if (end && i >= 2) break;
    if (end || i == 3 || data[at] != seps[i]) return false;
    ++at;
  }
  *a = NETADDR{parts[0], parts[1], parts[2], parts[3]};
  return true;
}

NETADDR ParseAddr(std::string_view data) {
  NETADDR fast;
  if (FastAddr(data, &fast)) return fast;
  // The general parser takes a terminated string and data has no NUL of its own, so up to 127
  // bytes are copied.
  char text[128];
  const std::size_t n = data.size() < sizeof text - 1 ? data.size() : sizeof text - 1;
  std::memcpy(text, data.data(), n);
  text[n] = 0;
  // Starts at zero, so that a part the parser does not set is not left undefined.
  NETADDR a{};
  PARSE_NETNODE(text, &a.zone, &a.net, &a.node, &a.point);
  return a;
}

bool SameAddr(const NETADDR& a, const NETADDR& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool IsZero(const NETADDR& a) { return a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0; }

// The longest form, "65535:65535/65535.65535", has 23 characters and fits with its NUL. view()
// points into the struct and must not outlive it.
struct AddrText {
  char text[32];
  std::string_view view() const { return text; }
};
AddrText FormatAddr(const NETADDR& a) {
  AddrText t;
  if (a.point)
    std::snprintf(t.text, sizeof t.text, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  else
    std::snprintf(t.text, sizeof t.text, "%u:%u/%u", a.zone, a.net, a.node);
  return t;
}

// The calendar date of a day count from 1970-01-01 (the proleptic
// Gregorian calendar, by eras of 400 years).
void CivilFromDays(std::uint32_t days, int* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 1 March of year 0, so that the leap day is the last day of a counted year. For
  // days = 0, z is 719468, era 4 and doe 135080.
  const std::uint32_t z = days + 719468;
  const std::uint32_t era = z / 146097;
  const std::uint32_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365. For doe 135080 this gives (135080 - 92
  // + 3 - 0) / 365 = 369, and doy becomes 306.
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. For doy 306, mp is 10, which is January, day 1; January and
  // February belong to the next calendar year, so 369 + 1600 + 1 = 1970.
  const std::uint32_t mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400) + (*month <= 2 ? 1 : 0);
}

void PutTwo(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Unix seconds (the calendar time as written, no zone applied) to a DOS
// stamp and the FidoNet date text "DD Mon YY  HH:MM:SS"; 0 gives neither.
// By hand: a scan converts two dates per message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
void FromSeconds(std::uint32_t secs, struct _stamp* stamp, byte* ftsc) {
  // Both results are cleared before the tests, so each early return leaves an empty stamp and no
  // date text.
  std::memset(stamp, 0, sizeof *stamp);
  if (ftsc) std::memset(ftsc, 0, XMSG_DATE_SIZE);
  if (secs == 0) return;
  int year;
  unsigned month, day;
  CivilFromDays(secs / 86400, &year, &month, &day);
  // For example, 86399 seconds into a day give 23:59:59.
  const unsigned rest = secs % 86400, hh = rest / 3600, mm = rest / 60 % 60, ss = rest % 60;
  // The stamp stores the year as seven bits counted from 1980, so a date from 1970 to 1979 has no
  // stamp and comes out empty, as 0 does.
  if (year < 1980 || year > 1980 + 127) return;
  stamp->date.da = day & 0x1F;
  stamp->date.mo = month & 0x0F;
  stamp->date.yr = static_cast<unsigned>(year - 1980) & 0x7F;
  stamp->time.hh = hh & 0x1F;
  stamp->time.mm = mm & 0x3F;
  // Seconds are kept in steps of two: 59 is stored as 29 and reads back as 58. The date text below
  // keeps the odd second.
  stamp->time.ss = (ss / 2) & 0x1F;
  if (!ftsc) return;
  char* t = reinterpret_cast<char*>(ftsc);
  PutTwo(t, day);
  t[2] = ' ';
  std::memcpy(t + 3, _months_ab[month - 1], 3);
  t[6] = ' ';
  PutTwo(t + 7, static_cast<unsigned>(year % 100));
  t[9] = t[10] = ' ';
  PutTwo(t + 11, hh);
  t[13] = ':';
  PutTwo(t + 14, mm);
  t[16] = ':';
  PutTwo(t + 17, ss);
}
#pragma GCC diagnostic pop

bool SameStamp(const struct _stamp& a, const struct _stamp& b) {
  return a.date.da == b.date.da && a.date.mo == b.date.mo && a.date.yr == b.date.yr &&
         a.time.hh == b.time.hh && a.time.mm == b.time.mm && a.time.ss == b.time.ss;
}

// The seconds of a "DD Mon YY  HH:MM:SS" text, which the stamp rounds to two.
int OddSecond(const byte* ftsc) {
  int d, y, hh, mm, ss;
  char mon[4];
  if (std::sscanf(reinterpret_cast<const char*>(ftsc), "%d %3s %d %d:%d:%d", &d, mon, &y, &hh, &mm,
                  &ss) != 6)
    return 0;
  // The lowest bit is what the stamp lost: 59 gives 1, 58 gives 0.
  return ss & 1;
}

// What a write stores for a date: the old value while the caller's stamp
// is the one it reads as, else the caller's stamp (with the odd second of
// its date text).
std::uint32_t ToSeconds(const struct _stamp& s, const byte* ftsc, std::uint32_t old) {
  struct _stamp old_stamp;
  // Reading the old value through the same conversion shows what the caller was given. If the
  // stamp still matches, the old seconds return whole, including an odd second or a date before
  // 1980 that a stamp cannot show.
  FromSeconds(old, &old_stamp, nullptr);
  if (SameStamp(old_stamp, s)) return old;
  if (s.date.da == 0 || s.date.mo == 0) return 0;
  struct tm cal {};
  DOSDATE_TO_TMDATE(&s, &cal);
  // No daylight saving and timegm, not mktime: FromSeconds applies no zone either, so the clock
  // time survives a write and a read.
  cal.tm_isdst = 0;
  const std::time_t t = timegm(&cal);
  if (t < 0 || t > 0xFFFFFFFF) return 0;
  // A stamp of 12:00:58 with a text ending in :59 is stored as 12:00:59.
  return static_cast<std::uint32_t>(t) + static_cast<std::uint32_t>(ftsc ? OddSecond(ftsc) : 0);
}

// The FLAGS entry: the stored words and those the attribute bits carry.
bool AppendFlags(MemArray<char>* ctrl, std::string_view stored, std::uint32_t attribute) {
  MemArray<char> words;
  if (!Append(&words, Trim(stored))) return false;
  // Stored words come first, then the bits in table order: "XYZ" with kImmediate and kDirect set
  // gives "FLAGS XYZ IMM DIR".
  for (const FlagBit& f : kFlagBits) {
    if (!(attribute & f.bit)) continue;
    if (!words.empty() && !Append(&words, " ")) return false;
    if (!Append(&words, f.word)) return false;
  }
  // No words and no bits make no entry, which is a success.
  if (words.empty()) return true;
  return AppendEntry(ctrl, "FLAGS ", std::string_view(words.data(), words.size()));
}

}  // namespace

void HeaderToXmsg(const MsgHeader& h, Bytes subfields, XMSG* out) {
  std::memset(out, 0, sizeof *out);
  out->attr = XmsgAttrFromJam(h.attribute);
  bool orig = false, dest = false;
  SubfieldWalk walk(subfields);
  SubfieldView v;
  bool from = false, to = false, subj = false;
  // The first subfield of a kind fills the field and later ones are passed over. ApplyChange goes
  // by the same rule when it decides which subfield a changed field replaces.
  while (walk.Next(&v)) {
    if (v.lo_id == kSenderName && !from) {
      CopyName(out->from, v.data);
      from = true;
    } else if (v.lo_id == kReceiverName && !to) {
      CopyName(out->to, v.data);
      to = true;
    } else if (v.lo_id == kSubject && !subj) {
      CopyName(out->subj, v.data);
      subj = true;
    } else if (v.lo_id == kOAddress && !orig) {
      out->orig = ParseAddr(v.data);
      orig = true;
    } else if (v.lo_id == kDAddress && !dest) {
      out->dest = ParseAddr(v.data);
      dest = true;
    }
  }
  FromSeconds(h.date_written, &out->date_written, out->ftsc_date);
  FromSeconds(h.date_processed, &out->date_arrived, nullptr);
  out->replyto = h.reply_to;
  // The XMSG gets reply_to and reply_1st but not reply_next, which ApplyChange keeps from the old
  // header.
  out->replies[0] = h.reply_1st;
}

bool DeriveControl(const MsgHeader& h, Bytes subfields, MemArray<char>* ctrl, bool* damaged) {
  ctrl->Clear();
  SubfieldWalk walk(subfields);
  SubfieldView v;
  // The attribute bits go into the first FLAGS entry; further FLAGS subfields give their own words
  // alone, so no bit is written out twice.
  bool flags_done = false;
  bool ok = true;
  while (ok && walk.Next(&v)) {
    switch (v.lo_id) {
      case kMsgId:
        ok = AppendEntry(ctrl, "MSGID: ", v.data);
        break;
      case kReplyId:
        ok = AppendEntry(ctrl, "REPLY: ", v.data);
        break;
      case kPid:
        ok = AppendEntry(ctrl, "PID: ", v.data);
        break;
      case kTzUtcInfo:
        ok = AppendEntry(ctrl, "TZUTC: ", v.data);
        break;
      case kFtsKludge:
        // This kind holds the whole line, name included, as PutKludges stores it, so no prefix is
        // added.
        ok = AppendEntry(ctrl, "", Trim(v.data));
        break;
      case kFlags:
        ok = AppendFlags(ctrl, flags_done ? std::string_view() : v.data,
                         flags_done ? 0 : h.attribute);
        flags_done = true;
        break;
      default:
        break;
    }
  }
  *damaged = walk.damaged();
  // Bits can be set without a FLAGS subfield, and they still need their entry.
  if (ok && !flags_done) ok = AppendFlags(ctrl, "", h.attribute);
  return ok && ctrl->PushBack('\0');
}

bool DeriveTail(Bytes subfields, MemArray<char>* tail) {
  tail->Clear();
  // One walk for each kind puts the SEEN-BY lines before the PATH lines, whatever order the
  // subfields are stored in. TrailingLines turns such lines back into subfields.
  for (const std::uint16_t kind : {kSeenBy2D, kPath2D}) {
    SubfieldWalk walk(subfields);
    SubfieldView v;
    while (walk.Next(&v)) {
      if (v.lo_id != kind) continue;
      if (!Append(tail, kind == kSeenBy2D ? "SEEN-BY: " : "\x01PATH: ") || !Append(tail, v.data) ||
          !Append(tail, "\r"))
        return false;
    }
  }
  return true;
}

// The CRC covers the stored name in full, not the form CopyName cuts to fit an XMSG. Without a
// receiver name it is the CRC of the empty string, which JamChecker also expects.
std::uint32_t ToCrc(Bytes subfields) {
  SubfieldWalk walk(subfields);
  SubfieldView v;
  while (walk.Next(&v))
    if (v.lo_id == kReceiverName) return Crc(v.data);
  return Crc("");
}

namespace {

// The trailing SEEN-BY and ^APATH lines of a text: where they begin, and
// each line's value handed to `take` in order.  NULs after them go too.
template <class Take>
std::size_t TrailingLines(std::string_view text, Take take) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\0') --end;
  std::size_t start = end;
  // Line by line from the end, while they are SEEN-BY or PATH lines.
  std::size_t cut = end;
  // In "Hi\rSEEN-BY: 1/2\r\x01PATH: 1/2\r" the scan takes the PATH line, then SEEN-BY, and stops
  // at "Hi", so start is 3. The same kind of line with ordinary text after it stays in the text.
  while (cut > 0) {
    std::size_t line_end = cut;
    while (line_end > 0 && (text[line_end - 1] == '\r' || text[line_end - 1] == '\n')) --line_end;
    std::size_t line_start = line_end;
    while (line_start > 0 && text[line_start - 1] != '\r' && text[line_start - 1] != '\n')
      --line_start;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // An empty line fails this test too, so cut moves back on each round and the loop ends.
    if (!StartsWith(line, "SEEN-BY:") && !StartsWith(line, "\x01PATH:")) break;
    start = line_start;
    cut = line_start;
  }
  // With no such line the text is kept whole, trailing NULs included.
  if (start == end) return text.size();
  // The scan above ran backwards; this second pass runs forwards so that the values reach `take`
  // in their order in the text.
  for (std::size_t at = start; at < end;) {
    std::size_t stop = at;
    while (stop < end && text[stop] != '\r' && text[stop] != '\n') ++stop;
    const std::string_view line = text.substr(at, stop - at);
    if (StartsWith(line, "SEEN-BY:")) take(kSeenBy2D, Trim(line.substr(8)));
    if (StartsWith(line, "\x01PATH:")) take(kPath2D, Trim(line.substr(6)));
    at = stop;
    while (at < end && (text[at] == '\r' || text[at] == '\n')) ++at;
  }
  return start;
}

// The kinds ApplyChange drops when new control text comes in. kTzUtcInfo belongs here although
// PutKludges does not write it: DeriveControl shows it as a TZUTC line, which comes back as
// kFtsKludge, and keeping the old one would double it.
bool IsKludgeKind(std::uint16_t id) {
  return id == kMsgId || id == kReplyId || id == kPid || id == kFlags || id == kFtsKludge ||
         id == kTzUtcInfo;
}

// The control entries as subfields; sets the CRCs and the FLAGS bits.
bool PutKludges(const char* ctrl, MsgHeader* h, MemArray<unsigned char>* out) {
  // Both CRCs and the flag bits start afresh, so an entry missing from the new control text takes
  // its old value with it. ApplyChange must set the other attributes before this, as the bits
  // cleared here may be among them.
  h->msgid_crc = kNoCrc;
  h->reply_crc = kNoCrc;
  h->attribute &= ~kFlagBitsMask;
  std::string_view rest(ctrl);
  while (!rest.empty()) {
    // The search starts at 1 to pass over the 0x01 that opens this entry.
    std::size_t next = rest.find('\x01', 1);
    std::string_view entry =
        rest.substr(rest[0] == '\x01' ? 1 : 0,
                    next == std::string_view::npos ? std::string_view::npos : next - 1);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    entry = Trim(entry);
    bool ok = true;
    if (entry.empty() || IsWord(entry, "INTL") || IsWord(entry, "FMPT") || IsWord(entry, "TOPT") ||
        StartsWith(entry, "AREA:")) {
      continue;  // addresses live in their subfields; the area is the base
    } else if (StartsWith(entry, "MSGID:")) {
      const std::string_view value = Trim(entry.substr(6));
      // The CRC is taken over the trimmed value, the same bytes that go into the subfield. If the
      // entry is repeated, the last one sets the CRC.
      h->msgid_crc = Crc(value);
      ok = PutSubfield(out, kMsgId, value);
    } else if (StartsWith(entry, "REPLY:")) {
      const std::string_view value = Trim(entry.substr(6));
      h->reply_crc = Crc(value);
      ok = PutSubfield(out, kReplyId, value);
    } else if (StartsWith(entry, "PID:")) {
      ok = PutSubfield(out, kPid, Trim(entry.substr(4)));
    } else if (IsWord(entry, "FLAGS")) {
      MemArray<char> kept;
      std::string_view words = Trim(entry.substr(5));
      while (ok && !words.empty()) {
        const std::size_t blank = words.find_first_of(" \t");
        const std::string_view w = words.substr(0, blank);
        words = blank == std::string_view::npos ? std::string_view() : Trim(words.substr(blank));
        std::uint32_t bit = 0;
        // "FLAGS IMM XYZ" sets kImmediate and keeps "XYZ" for the subfield. If the table covers
        // each word, no FLAGS subfield is written.
        for (const FlagBit& f : kFlagBits)
          if (w == f.word) bit = f.bit;
        if (bit) {
          h->attribute |= bit;
        } else {
          ok = (kept.empty() || Append(&kept, " ")) && Append(&kept, w);
        }
      }
      if (ok && !kept.empty())
        ok = PutSubfield(out, kFlags, std::string_view(kept.data(), kept.size()));
    } else {
      // An entry not known by name is stored whole, so DeriveControl can give it back unchanged.
      ok = PutSubfield(out, kFtsKludge, entry);
    }
    if (!ok) return false;
  }
  return true;
}

// The subfields XMSG carries, one by one: the old bytes while the caller's
// field is what they read as.
struct XmsgFields {
  const XMSG& x;
  // Indexed by XmsgSlot; true once the first old subfield of that kind has been dealt with.
  bool done[5] = {};
  // hi_id is the old subfield's, kept with it.
  bool Put(MemArray<unsigned char>* out, std::uint16_t id, const std::string_view* old,
           std::uint16_t hi_id = 0) {
    switch (id) {
      case kSenderName:
        return PutName(out, id, x.from, old, hi_id);
      case kReceiverName:
        return PutName(out, id, x.to, old, hi_id);
      case kSubject:
        return PutName(out, id, x.subj, old, hi_id);
      case kOAddress:
        return PutAddr(out, id, x.orig, old, hi_id);
      // ApplyChange passes just the kinds of kXmsgKinds, so what is left here is kDAddress.
      default:
        return PutAddr(out, id, x.dest, old, hi_id);
    }
  }
  template <std::size_t N>
  bool PutName(MemArray<unsigned char>* out, std::uint16_t id, const byte (&field)[N],
               const std::string_view* old, std::uint16_t hi_id) {
    // The old bytes are put through CopyName, the way the caller saw them. If the field still
    // equals that, the stored name is written back whole, and a name too long for the field is not
    // cut by an unrelated change.
    if (old) {
      byte seen[N];
      CopyName(seen, *old);
      if (FieldView(seen) == FieldView(field)) return PutSubfield(out, id, *old, hi_id);
    } else if (FieldView(field).empty()) {
      return true;
    }
    return PutSubfield(out, id, FieldView(field), hi_id);
  }
  bool PutAddr(MemArray<unsigned char>* out, std::uint16_t id, const NETADDR& a,
               const std::string_view* old, std::uint16_t hi_id) {
    // An unchanged address keeps its old text: "1:2/3@net" reads as 1:2/3, and formatting it anew
    // would lose the domain.
    if (old && SameAddr(ParseAddr(*old), a)) return PutSubfield(out, id, *old, hi_id);
    if (!old && IsZero(a)) return true;
    return PutSubfield(out, id, FormatAddr(a).view(), hi_id);
  }
};

// The position here is the slot in XmsgFields::done, and also the order in which ApplyChange adds
// fields that had no old subfield.
constexpr std::uint16_t kXmsgKinds[5] = {kOAddress, kDAddress, kSenderName, kReceiverName,
                                         kSubject};
int XmsgSlot(std::uint16_t id) {
  for (int i = 0; i < 5; ++i)
    if (kXmsgKinds[i] == id) return i;
  return -1;
}

}  // namespace

bool ApplyChange(const MsgHeader& old_h, Bytes old_sub, const Change& change, MsgHeader* new_h,
                 MemArray<unsigned char>* new_sub, std::span<const unsigned char>* jdt_text) {
  *new_h = old_h;
  // old_sub must not point into new_sub, which is cleared here and filled while old_sub is still
  // being walked.
  new_sub->Clear();
  XMSG x;
  if (change.header)
    x = *change.header;
  else
    HeaderToXmsg(old_h, old_sub, &x);
  // INTL, FMPT and TOPT complete the addresses and are not kept as lines.
  MemArray<char> ctrl;
  if (change.ctrl) {
    // CONVERTCONTROLINFO gets a terminated copy, not the caller's string, and PutKludges later
    // reads that same copy.
    if (!Append(&ctrl, change.ctrl) || !ctrl.PushBack('\0')) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
    // This has to come before the subfields are built, since the addresses it completes in x are
    // what XmsgFields writes.
    CONVERTCONTROLINFO(ctrl.data(), &x.orig, &x.dest);
  }
  if (change.header) {
    // Bits with no XMSG counterpart stay as they were in the old header; the mapped ones come from
    // the caller.
    new_h->attribute = (old_h.attribute & ~kMappedJamBits) | JamAttrFromXmsg(x.attr);
    if (change.echo) new_h->attribute |= kTypeEcho;
    new_h->date_written = ToSeconds(x.date_written, x.ftsc_date, old_h.date_written);
    new_h->date_processed = ToSeconds(x.date_arrived, nullptr, old_h.date_processed);
    new_h->reply_to = x.replyto;
    new_h->reply_1st = x.replies[0];
  }

  XmsgFields fields{x};
  SubfieldWalk walk(old_sub);
  SubfieldView v;
  bool ok = true;
  // Walking the old subfields keeps their order: a changed field is written in the place of the
  // old one.
  while (ok && walk.Next(&v)) {
    const int slot = XmsgSlot(v.lo_id);
    // A second subfield of the same kind is copied as found further down, since the XMSG showed
    // the first one alone.
    if (slot >= 0 && !fields.done[slot]) {
      fields.done[slot] = true;
      ok = fields.Put(new_sub, v.lo_id, &v.data, v.hi_id);
    } else if ((change.ctrl && IsKludgeKind(v.lo_id)) ||
               (change.has_text && (v.lo_id == kSeenBy2D || v.lo_id == kPath2D))) {
      // Dropped here because PutKludges or TrailingLines supplies the new ones below.
      continue;
    } else {
      ok = PutSubfield(new_sub, v.lo_id, v.data, v.hi_id);  // as found, unknown kinds too
    }
  }
  // Fields with no old subfield are added after the rest; Put leaves out those that are empty.
  for (int slot = 0; ok && slot < 5; ++slot)
    if (!fields.done[slot]) ok = fields.Put(new_sub, kXmsgKinds[slot], nullptr);
  if (ok && change.ctrl) ok = PutKludges(ctrl.data(), new_h, new_sub);

  *jdt_text = change.text;
  if (ok && change.has_text) {
    const std::string_view text(reinterpret_cast<const char*>(change.text.data()),
                                change.text.size());
    // The SEEN-BY and PATH lines move into subfields, and the text for the .jdt ends where they
    // began. It is a view of the caller's bytes, so change.text must outlive it.
    const std::size_t keep = TrailingLines(text, [&](std::uint16_t id, std::string_view value) {
      ok = ok && PutSubfield(new_sub, id, value);
    });
    *jdt_text = change.text.first(keep);
  }
  if (!ok) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  // Set last, when nothing more is added to new_sub, so that the header and its subfields agree.
  new_h->subfield_len = static_cast<std::uint32_t>(new_sub->size());
  return true;
}

}  // namespace purlex::jam
