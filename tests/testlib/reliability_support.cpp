/*
 * Posts letters whose content follows from a number, reads an area back, and judges whether what
 * survived is what should have. MakeLetter and Post produce the messages, Snapshot and ReadAll
 * collect them as Seen records, and Compare matches those to an Expectation by the tag in the
 * subject. Around this are helpers for copying and cutting files, for logs that outlive a killed
 * process, and for catching hangs and leaks.
 */
#include "tests/testlib/reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#define PURLEX_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has a line of its own because a preprocessor without __has_feature could not
// parse the call, even behind a defined() check.
#define PURLEX_HAVE_LSAN 1
#endif
#endif
#ifdef PURLEX_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace purlex::reliability {

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list. Names are sorted because readdir promises
// no order, which keeps runs repeatable.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only files that exist are copied, and files already at the target are not removed, so copying
// onto an older area can leave a mix. A type that is neither Quimb nor JAM is taken as a directory
// of message files.
void CopyArea(const std::string& from, const std::string& to, word type) {
  if (type & AREA_QUIMB) {
    for (const char* ext : {".sqd", ".sqi"})
      if (FileExists(from + ext)) WriteFile(to + ext, ReadFile(from + ext));
    return;
  }
  if (type & AREA_JAM) {
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
      if (FileExists(from + ext)) WriteFile(to + ext, ReadFile(from + ext));
    return;
  }
  mkdir(to.c_str(), 0777);
  for (const std::string& name : ListDir(from))
    WriteFile(to + "/" + name, ReadFile(from + "/" + name));
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself removed and the tree it points to is
  // left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : ListDir(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The same tag and length give the same letter each time, so a test can rebuild what it expects
// instead of storing it. A length of 0 picks one from the tag: tag 205 gives 40 + 5 = 45
// characters.
Letter MakeLetter(std::uint32_t tag, std::size_t text_len, dword attr) {
  Letter l;
  l.tag = tag;
  l.attr = attr;
  l.subject = "letter " + std::to_string(tag);
  l.ctrl = "\x01MSGID: 2:250/10 " + std::to_string(tag) + "\x01PID: rel";
  if (text_len == 0) text_len = 40 + tag % 200;
  // Printable text with line ends, different for every tag, so a text
  // read from another message's frame never passes for this one.
  std::uint32_t x = tag * 2654435761u + 12345u;
  l.text.reserve(text_len);
  for (std::size_t i = 0; i < text_len; ++i) {
    x = x * 1103515245u + 12345u;
    // The letter comes from the upper bits because the low bits of such a generator repeat
    // quickly. Every 61st character is a line end.
    l.text.push_back(i % 61 == 60 ? '\r' : static_cast<char>('a' + (x >> 16) % 26));
  }
  return l;
}

// Gives -1 for anything but the prefix and one to nine digits. That limit keeps the value within
// 32 bits, which Compare relies on when it narrows the tag.
std::int64_t TagOf(const std::string& subject) {
  static const char kPrefix[] = "letter ";
  if (subject.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return -1;
  const std::string digits = subject.substr(sizeof kPrefix - 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(digits);
}

XMSG HeaderOf(const Letter& letter) {
  XMSG h;
  std::memset(&h, 0, sizeof h);
  std::snprintf(reinterpret_cast<char*>(h.from), sizeof h.from, "Sender %u", letter.tag);
  std::snprintf(reinterpret_cast<char*>(h.to), sizeof h.to, "Reader");
  std::snprintf(reinterpret_cast<char*>(h.subj), sizeof h.subj, "%s", letter.subject.c_str());
  h.attr = letter.attr;
  h.orig = {2, 250, 10, 0};
  h.dest = {2, 250, 20, 0};
  std::snprintf(reinterpret_cast<char*>(h.ftsc_date), sizeof h.ftsc_date, "13 Jan 88  02:40:30");
  h.date_written.date.da = 13;
  h.date_written.date.mo = 1;
  // Years count from 1980, so 8 is 1988, in step with the text date above.
  h.date_written.date.yr = 8;
  h.date_arrived = h.date_written;
  return h;
}

int Post(MSG* area, const Letter& letter, std::size_t chunk) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, 0);
  if (!m) return -1;
  XMSG h = HeaderOf(letter);
  std::string ctrl = letter.ctrl;
  std::string text = letter.text;
  // With a chunk of 100, a text of 250 goes out as 100, 100 and 50. A chunk of 0, or one not below
  // the length, sends everything at once, and the loop below does not run.
  const std::size_t first = chunk && chunk < text.size() ? chunk : text.size();
  // The first call carries the header, the control data and the full text length; the later ones
  // only append text.
  int rc =
      area->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), static_cast<dword>(first),
                          static_cast<dword>(text.size()), static_cast<dword>(ctrl.size() + 1),
                          reinterpret_cast<byte*>(ctrl.data()));
  for (std::size_t at = first; rc == 0 && at < text.size(); at += chunk) {
    const std::size_t n = std::min(chunk, text.size() - at);
    rc = area->api->WriteMsg(m, 1, nullptr, reinterpret_cast<byte*>(text.data() + at),
                             static_cast<dword>(n), 0, 0, nullptr);
  }
  // Kept because CloseMsg may set msgbaseerr itself; after a failed write the caller still finds
  // the write's error.
  const word err = msgbaseerr;
  if (area->api->CloseMsg(m) != 0) rc = -1;
  if (rc != 0) msgbaseerr = err;
  return rc == 0 ? 0 : -1;
}

std::vector<Seen> ReadAll(MSG* area, dword limit, bool by_index) {
  std::vector<Seen> out;
  const dword high = std::min<dword>(area->high_msg, limit);
  std::vector<dword> order;
  for (dword n = 1; n <= high; ++n) order.push_back(n);
  if (by_index)
    std::stable_partition(order.begin(), order.end(), [](dword n) { return n % 2 == 1; });
  for (dword n : order) {
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
    // A message that will not open is left out, so callers must go by Seen::number and not by
    // position.
    if (!m) continue;
    Seen s;
    s.number = n;
    XMSG h;
    std::memset(&h, 0, sizeof h);
    // Cap what a damaged length may ask for.
    const dword text_len = std::min<dword>(area->api->GetTextLen(m), 1u << 20);
    const dword ctrl_len = std::min<dword>(area->api->GetCtrlLen(m), 1u << 16);
    // The extra byte leaves room for the zero put after the control data, and gives a real buffer
    // even when a length is 0.
    std::vector<byte> text(text_len + 1), ctrl(ctrl_len + 1);
    const dword got = area->api->ReadMsg(m, &h, 0, text_len, text.data(), ctrl_len, ctrl.data());
    h.subj[sizeof h.subj - 1] = 0;
    s.subject = reinterpret_cast<const char*>(h.subj);
    s.attr = h.attr;
    // A count above what was asked for is treated as a failed read, as it would run past the
    // buffer.
    if (got != 0xFFFFFFFFu && got <= text_len) {
      s.ok = true;
      s.text.assign(reinterpret_cast<const char*>(text.data()), got);
      ctrl[ctrl_len] = 0;
      s.ctrl = reinterpret_cast<const char*>(ctrl.data());
    }
    area->api->CloseMsg(m);
    out.push_back(std::move(s));
  }
  return out;
}

bool Intact(const Seen& seen, const Letter& letter) {
  // The control information keeps the letter's entries; a driver may add
  // its own (zone and point lines are taken out again on reading).
  return seen.ok && seen.subject == letter.subject && seen.text == letter.text &&
         seen.ctrl.find(letter.ctrl) != std::string::npos &&
         (seen.attr & 0xFFFF) == (letter.attr & 0xFFFF);
}

bool Partial(const Seen& seen, const Letter& letter) {
  if (seen.subject != letter.subject) return false;
  if (!seen.ok) return true;
  // What was written is a prefix; what was not may read as anything the
  // extent held (zeros, or old bytes of a reused frame).
  return true;
}

// Returns false only when the area cannot be opened; out is then untouched and the error is passed
// on if wanted. The result is in number order whichever way it was read.
bool Snapshot(const std::string& path, word type, std::vector<Seen>* out, word* open_error,
              bool by_index) {
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  if (!area) {
    if (open_error) *open_error = msgbaseerr;
    return false;
  }
  *out = ReadAll(area, 100000, by_index);
  std::sort(out->begin(), out->end(),
            [](const Seen& a, const Seen& b) { return a.number < b.number; });
  // The area is discarded, and closed normally only if the discard is refused.
  if (MSGDISCARDAREA(area) != 0) area->api->CloseArea(area);
  return true;
}

namespace {

void CollectProblem(void* ctx, const char* where, const char* problem) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(where ? where : "?") + ": " +
                                                         (problem ? problem : "?"));
}

}  // namespace

// A check that could not run adds a line of its own, so an empty result means that it ran and
// reported nothing.
std::vector<std::string> CheckArea(const std::string& path, word type) {
  std::vector<std::string> problems;
  const sdword n = MSGCHECKAREA(path.c_str(), type, CollectProblem, &problems);
  if (n < 0) problems.push_back("cannot check: " + std::string(MSGERRTEXT(msgbaseerr)));
  return problems;
}

namespace {
const char kMarkSubject[] = "High wadda' mark";
}  // namespace

// Letters in must have to be there whole; those in may can be absent or have any body under the
// right subject; any other letter is a difference. An empty result means the area is as expected.
std::vector<std::string> Compare(const std::vector<Seen>& seen, const Expectation& expect) {
  std::vector<std::string> diffs;
  std::set<std::uint32_t> found;
  for (const Seen& s : seen) {
    const std::int64_t tag = TagOf(s.subject);
    const std::string at = "message " + std::to_string(s.number);
    if (s.subject == kMarkSubject) continue;  // a *.MSG area's bookkeeping
    // A message whose header never landed: the one being written.
    if (tag < 0 && !s.ok && s.subject.empty() && !expect.may.empty()) continue;
    if (tag < 0) {
      diffs.push_back(at + ": not a letter (subject \"" + s.subject + "\")");
      continue;
    }
    const auto t = static_cast<std::uint32_t>(tag);
    // The tag is recorded before its content is judged, so a damaged letter is not reported as
    // missing too.
    if (!found.insert(t).second) {
      diffs.push_back(at + ": letter " + std::to_string(t) + " twice");
      continue;
    }
    if (auto m = expect.must.find(t); m != expect.must.end()) {
      if (!Intact(s, m->second))
        diffs.push_back(at + ": letter " + std::to_string(t) + " damaged (ok " +
                        std::to_string(s.ok) + ", text " + std::to_string(s.text.size()) + " of " +
                        std::to_string(m->second.text.size()) + " bytes)");
    } else if (auto p = expect.may.find(t); p != expect.may.end()) {
      if (!Intact(s, p->second) && !Partial(s, p->second))
        diffs.push_back(at + ": letter " + std::to_string(t) + " garbled");
    } else {
      diffs.push_back(at + ": letter " + std::to_string(t) + " should not be there");
    }
  }
  for (const auto& [tag, letter] : expect.must)
    if (!found.count(tag)) diffs.push_back("letter " + std::to_string(tag) + " is missing");
  return diffs;
}

bool LeakCheckAvailable() {
#ifdef PURLEX_HAVE_LSAN
  return true;
#else
  return false;
#endif
}

// False also when there is no leak checker, so ask LeakCheckAvailable before taking it as a
// result.
bool LeaksNow() {
#ifdef PURLEX_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

void StartLibrary() {
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
}

}  // namespace purlex::reliability

namespace purlex::reliability {

namespace {

extern "C" void HangAbort(int) {
  static const char kText[] = "the library hangs: a step ran far too long\n";
  // Only write and abort are used because both may be called in a signal handler, which stdio may
  // not. The empty branch just uses the result.
  if (write(2, kText, sizeof kText - 1) < 0) {
  }
  std::abort();
}

}  // namespace

void TruncateFile(const std::string& path, std::size_t length) {
  // A test that went on with an uncut file would prove nothing, so failure ends the process.
  if (truncate(path.c_str(), static_cast<off_t>(length)) != 0) std::abort();
}

std::int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A process has a single alarm, so guards must not be nested: the inner one replaces the outer
// one's time and cancels it on leaving.
HangGuard::HangGuard(unsigned seconds) {
  signal(SIGALRM, HangAbort);
  alarm(seconds);
}

HangGuard::~HangGuard() {
  // The alarm is cancelled before the default action returns, since that action would kill the
  // process.
  alarm(0);
  signal(SIGALRM, SIG_DFL);
}

}  // namespace purlex::reliability

namespace purlex::reliability {

// A failed open is not reported here but by the abort in the first Line.
Log::Log(const std::string& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}

Log::~Log() {
  if (fd_ >= 0) close(fd_);
}

void Log::Line(const std::string& text) {
  const std::string line = text + "\n";
  // Text and line end go out in one write to a file opened for appending, so lines from several
  // processes do not overwrite each other.
  if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::abort();
}

// Only lines with their end are returned: "a\nb\nc" gives a and b.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string all = ReadFile(path);
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;  // a line cut by a kill
    lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

dword FindLetter(MSG* area, std::uint32_t tag) {
  for (dword n = 1; n <= area->high_msg; ++n) {
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
    if (!m) continue;
    XMSG h;
    // With no room for text, a good read returns 0, the count of text bytes.
    const bool ok = area->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) == 0;
    area->api->CloseMsg(m);
    h.subj[sizeof h.subj - 1] = 0;
    if (ok && TagOf(reinterpret_cast<const char*>(h.subj)) == static_cast<std::int64_t>(tag))
      return n;
  }
  // Messages count from 1, so 0 can stand for not found.
  return 0;
}

// Posts letters 1 to the given count, then kills some; the killed tags must be among those posted.
// Text lengths vary with the tag: tag 10 gives 30 + 370 % 300 = 100. The first failure stops the
// work, but the area is still closed.
int MakePurgeArea(const std::string& path, word type, std::uint32_t letters,
                  const std::set<std::uint32_t>& killed, const std::set<std::uint32_t>& chosen) {
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, type);
  if (!a) return -1;
  int rc = 0;
  for (std::uint32_t tag = 1; tag <= letters && rc == 0; ++tag)
    rc = Post(a, MakeLetter(tag, 30 + tag * 37 % 300,
                            chosen.count(tag) ? ATTR_PRIVATE | ATTR_RECEIVED : 0));
  for (auto tag = killed.begin(); tag != killed.end() && rc == 0; ++tag)
    rc = a->api->KillMsg(a, FindLetter(a, *tag));
  if (a->api->CloseArea(a) != 0) rc = -1;
  return rc;
}

MSGMAINTOPTS DamageLinesInto(std::vector<std::string>* lines) {
  MSGMAINTOPTS o{};
  // A lambda without captures can serve as a plain function pointer, so the vector travels through
  // report_ctx and must outlive the use of these options.
  o.report = [](void* ctx, int kind, const char* where, const char* text) {
    if (kind == MAINT_LINE_DAMAGE)
      static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(where) + ": " + text);
  };
  o.report_ctx = lines;
  return o;
}

}  // namespace purlex::reliability
