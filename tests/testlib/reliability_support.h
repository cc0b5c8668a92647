// Helpers of the reliability tests: scratch areas, messages that can be
// recognised and checked byte for byte after faults, crashes and
// concurrent writers, and the integrity check of a whole area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/disk.h"

namespace purlex::reliability {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

bool FileExists(const std::string& path);

// How long a worker keeps trying for an area's lock (Lock is one attempt).
constexpr unsigned kLockWaitSeconds = 8;
// Copies the regular files of one directory level (or, for a Quimb area,
// the two files of the base) from one area path to another.
void CopyArea(const std::string& from, const std::string& to, word type);
void RemoveTree(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);

// A message the tests can recognise: the subject names its tag, and the
// text and control information follow from the tag.
struct Letter {
  std::uint32_t tag = 0;
  std::string subject;
  std::string ctrl;  // control information, without its NUL
  std::string text;
  dword attr = 0;
};
Letter MakeLetter(std::uint32_t tag, std::size_t text_len = 0, dword attr = 0);
// The tag a subject names, or -1.
std::int64_t TagOf(const std::string& subject);

XMSG HeaderOf(const Letter& letter);

// Opens a new message and writes it whole: one first write, then appends
// of at most `chunk` bytes when chunk is smaller than the text.  Returns 0,
// or -1 with msgbaseerr from the step that failed (the handle is closed).
int Post(MSG* area, const Letter& letter, std::size_t chunk = 0);

// What a read of one message gave.
struct Seen {
  dword number = 0;
  std::string subject;
  std::string ctrl;
  std::string text;
  dword attr = 0;
  bool ok = false;  // header, control information and text all read
};

// Reads every message of an open area by number, 1 .. high_msg (at most
// `limit` numbers).  Numbers that do not open are skipped.  In order, a
// Quimb area serves each next number through the frame links; by_index
// opens the odd numbers and then the even ones, so that every message is
// found through the index, whatever the links say.
std::vector<Seen> ReadAll(MSG* area, dword limit = 100000, bool by_index = false);

// Whether a message read back is the letter, byte for byte.
bool Intact(const Seen& seen, const Letter& letter);
// Whether it is the letter with its text cut short or padded (a write that
// failed part way).
bool Partial(const Seen& seen, const Letter& letter);

// Opens the area (AREAMODE_EXISTING), reads it all and closes it without
// writing anything back.  False when it does not open.
bool Snapshot(const std::string& path, word type, std::vector<Seen>* out,
              word* open_error = nullptr, bool by_index = false);

// The library's integrity check; the problems it reports, or a single
// "cannot check: ..." line when the area cannot be examined.
std::vector<std::string> CheckArea(const std::string& path, word type);

// The expected contents of an area after an operation: letters that must
// be there intact, letters that may be missing or incomplete.  Anything
// else found is a fault.
struct Expectation {
  std::map<std::uint32_t, Letter> must;
  std::map<std::uint32_t, Letter> may;
};
// Empty when the area matches; otherwise one line per difference.
std::vector<std::string> Compare(const std::vector<Seen>& seen, const Expectation& expect);

// True when the library is built with LeakSanitizer; then LeaksNow() runs
// a leak check at once and says whether anything leaked.
bool LeakCheckAvailable();
bool LeaksNow();

// Starts the library as the program does (def_zone 2).
void StartLibrary();

}  // namespace purlex::reliability

namespace purlex::reliability {

// Little-endian fields of a file, read and patched in place (disk.h).
using testing::GetU32At;
using testing::PatchU16;
using testing::PatchU32;
void TruncateFile(const std::string& path, std::size_t length);
std::int64_t FileSize(const std::string& path);

// Aborts the test process when a step runs longer than `seconds` (a hang
// in the library); cancelled when the guard goes.
class HangGuard {
 public:
  explicit HangGuard(unsigned seconds);
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace purlex::reliability

namespace purlex::reliability {

using testing::SpawnChild;
using testing::WaitChild;

// Lines a process appends to its log, one write per line, so that what
// was logged before a SIGKILL is all there.
class Log {
 public:
  explicit Log(const std::string& path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void Line(const std::string& text);

 private:
  int fd_;
};
std::vector<std::string> ReadLines(const std::string& path);

// A small deterministic generator, the same in every run.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : x_(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }

 private:
  std::uint32_t x_;
};

// The number of the message whose subject names the tag, reading headers
// only; 0 when there is none.
dword FindLetter(MSG* area, std::uint32_t tag);

// A new area at path of the given kind for a purge: letters 1..letters
// of assorted lengths, those in `chosen` private and received (the purge
// takes them), then those in `killed` killed.  0, or -1 with msgbaseerr.
int MakePurgeArea(const std::string& path, word type, std::uint32_t letters,
                  const std::set<std::uint32_t>& killed, const std::set<std::uint32_t>& chosen);

// Options of a maintenance job whose report sends each damage line, as
// "where: text", into *lines.
MSGMAINTOPTS DamageLinesInto(std::vector<std::string>* lines);

}  // namespace purlex::reliability
