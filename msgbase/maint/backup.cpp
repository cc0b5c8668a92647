// The copies of an area's files that repair keeps before it writes.
#include <cerrno>
#include <cstdio>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "support/memory.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::maint {
namespace {

constexpr std::size_t kBlock = 1u << 16;

int ReadExact(int fd, void* buf, std::size_t n, std::uint64_t at) {
  if (sys::PRead(fd, buf, n, at) == static_cast<std::int64_t>(n)) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

// The first of "name.bak", "name.bak.1", ... that does not exist.
int BackupName(const char* name, char (&out)[4096]) {
  for (int i = 0; i < 1000; ++i) {
    if (i == 0)
      std::snprintf(out, sizeof out, "%s.bak", name);
    else
      std::snprintf(out, sizeof out, "%s.bak.%d", name, i);
    sys::FileInfo info;
    if (sys::Stat(out, &info) != 0 && errno == ENOENT) return 0;
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

// Copies what fd holds into a new file beside it, committed to disk.
int BackupFileImpl(int fd, std::uint64_t len, const char* name, Job& job) {
  char copy[4096];
  if (BackupName(name, copy) != 0) return -1;
  sys::UniqueFd out(sys::Open(copy, sys::kReadWrite | sys::kCreate | sys::kExclusive));
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (out.get() < 0 || !buf) {
    SetError(buf ? ERR_BAD_FILE : ERR_NO_MEMORY);
    return -1;
  }
  for (std::uint64_t at = 0; at < len;) {
    const std::size_t n = static_cast<std::size_t>(len - at < kBlock ? len - at : kBlock);
    if (ReadExact(fd, buf.get(), n, at) != 0) return -1;
    const std::int64_t w = sys::PWrite(out.get(), buf.get(), n, at);
    if (w != static_cast<std::int64_t>(n)) {
      SetError(w >= 0 || errno == ENOSPC ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
      return -1;
    }
    at += n;
  }
  if (sys::Sync(out.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  job.Line(MAINT_LINE_NOTE, name, "the original is kept as %s", copy);
  return 0;
}

}  // namespace

int BackupFile(int fd, std::uint64_t len, const char* name, Job& job) {
  return BackupFileImpl(fd, len, name, job);
}

}  // namespace purlex::maint
