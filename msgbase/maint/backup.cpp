// The copies of an area's files that repair keeps before it writes.
#include <cerrno>
#include <cstdio>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/journal_records.h"
#include "msgbase/maint/maint.h"
#include "support/crc32.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::maint {
namespace {

// The first of "name.bak", "name.bak.1", ... that does not exist.
int BackupName(const char* name, char (&out)[4096]) {
  for (int i = 0; i < 1000; ++i) {
    const int n = i == 0 ? std::snprintf(out, sizeof out, "%s.bak", name)
                         : std::snprintf(out, sizeof out, "%s.bak.%d", name, i);
    // A name cut short would be some other file's name.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) break;
    sys::FileInfo info;
    if (sys::Stat(out, &info) != 0 && errno == ENOENT) return 0;
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

// The copy's pages are sent to the disk behind the copying, this many at
// a time, so that committing it later has little left to wait for.
constexpr std::uint64_t kStartSyncEvery = std::uint64_t{8} << 20;

// Copies len bytes of one file into another through a buffer, summing
// them on the way: the undo record's sum costs no second read of the copy.
// The bytes summed are the very bytes written.
int CopySumming(int from, std::uint64_t len, int to, std::uint32_t* crc) {
  *crc = 0;
  for (std::uint64_t at = 0; at < len; at += kStartSyncEvery) {
    const std::uint64_t n = len - at < kStartSyncEvery ? len - at : kStartSyncEvery;
    if (records::Stream(from, at, n, to, at, Crc32c, crc) != 0) return -1;
    (void)sys::StartSync(to, at, n);
  }
  return 0;
}

// A part copy under the backup's name would pass for the original: one
// that fails goes.
int Discard(const char* copy) {
  ErrorKeeper keep;
  (void)sys::Remove(copy);
  return -1;
}

// Copies what fd holds into a new file beside it; committed to disk when
// the sum is not wanted (else CommitBackup does it).
int BackupFileImpl(int fd, std::uint64_t len, const char* name, Job& job, char (&copy)[4096],
                   std::uint32_t* crc) {
  if (BackupName(name, copy) != 0) return -1;
  sys::UniqueFd out(sys::Open(copy, sys::kReadWrite | sys::kCreate | sys::kExclusive));
  if (out.get() < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  int rc = crc ? CopySumming(fd, len, out.get(), crc) : CopyBytes(fd, 0, len, out.get(), 0);
  if (rc == 0 && !crc && sys::Sync(out.get()) != 0) {
    SetError(ERR_BAD_FILE);
    rc = -1;
  }
  out.reset(-1);
  if (rc != 0) return Discard(copy);
  if (!crc) job.Line(MAINT_LINE_NOTE, name, "the original is kept as %s", copy);
  return 0;
}

}  // namespace

int BackupFile(int fd, std::uint64_t len, const char* name, Job& job) {
  char copy[4096];
  return BackupFileImpl(fd, len, name, job, copy, nullptr);
}

int BackupFile(int fd, std::uint64_t len, const char* name, Job& job, char (&path)[4096],
               std::uint32_t* crc) {
  return BackupFileImpl(fd, len, name, job, path, crc);
}

int CommitBackup(const char* name, const char* copy, Job& job) {
  sys::UniqueFd fd(sys::Open(copy, sys::kRead));
  if (fd.get() < 0 || sys::Sync(fd.get()) != 0) {
    SetError(ERR_BAD_FILE);
    fd.reset(-1);
    return Discard(copy);
  }
  job.Line(MAINT_LINE_NOTE, name, "the original is kept as %s", copy);
  return 0;
}

}  // namespace purlex::maint
