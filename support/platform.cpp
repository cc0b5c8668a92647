/*
 * Wraps the Linux file, directory, lock and clock calls for the rest of the library. Operations
 * that a test can make fail ask Hit first, which counts them and may answer with a failure before
 * the system is touched. Reads, writes and copies go through TransferAfter, except for PWriteV,
 * which has its own loop over pieces. When Open, Remove or ResolveCase miss a name as spelled,
 * FindCaseVariant looks for it in another letter case; an exclusive create makes that search
 * before it creates anything.
 */
#include "support/platform.h"

#include <dirent.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/faults.h"
#include "support/memory.h"

namespace purlex::sys {
namespace {

using faults::Call;
using faults::internal::Hit;

// These two must equal the Mode value plus 1, as Hit returns it. Reordering Mode without changing
// them would mix up failed and short calls.
constexpr int kFailed = 1;
constexpr int kShort = 2;

// Write and PWrite report here before the seam answers, so a watch also hears of a write that is
// then made to fail. PWriteV and CopyRange report after their first Hit has let them through.
void Writing(int fd, std::uint64_t at, std::uint64_t n) {
  if (const faults::Watch* w = faults::internal::g_watch) w->writing(fd, at, n);
}

// Splits path into its directory (into dir, "." when none) and returns the
// last component.
const char* SplitPath(const char* path, char* dir, std::size_t dir_size) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    std::snprintf(dir, dir_size, ".");
    return path;
  }
  std::size_t n = static_cast<std::size_t>(slash - path);
  if (n == 0) n = 1;  // "/name": the root
  if (n >= dir_size) return nullptr;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  // This points into path and is no copy: callers subtract path from it to get the length of the
  // directory part, slash included.
  return slash + 1;
}

// Names with at most this many letters have their other spellings probed
// one by one (2^n lookups) instead of listing the whole directory, which
// for a message area of thousands of files costs far more.
constexpr int kProbeLetters = 4;

enum class Probe { kFound, kNotFound, kTooManyLetters };

// Probes every other-case spelling of path's last component, when it has
// at most kProbeLetters letters.
Probe ProbeCaseVariants(const char* path, const char* base, char* out, std::size_t out_size) {
  const std::size_t len = std::strlen(path);
  if (len + 1 > out_size) return Probe::kNotFound;
  const std::size_t prefix = static_cast<std::size_t>(base - path);
  std::size_t letters[kProbeLetters];
  int count = 0;
  // Only letters of the last component count, since digits and punctuation have one spelling.
  // 12.MSG has three letters and so eight spellings; README has six and is left to the directory
  // listing.
  for (std::size_t i = prefix; i < len; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(path[i]))) continue;
    if (count == kProbeLetters) return Probe::kTooManyLetters;
    letters[count++] = i;
  }
  std::memcpy(out, path, len + 1);
  for (unsigned mask = 0; mask < (1u << count); ++mask) {
    // Bit b of mask picks the case of letter b. Mask 0 is all lower case and comes first, so that
    // spelling wins when several exist.
    for (int b = 0; b < count; ++b) {
      const unsigned char c = static_cast<unsigned char>(path[letters[b]]);
      out[letters[b]] = static_cast<char>((mask >> b) & 1 ? std::toupper(c) : std::tolower(c));
    }
    // The spelling the caller gave is no variant. An exclusive create relies on O_EXCL to catch
    // that one.
    if (std::strcmp(out, path) == 0) continue;
    struct stat st;
    if (::stat(out, &st) == 0) return Probe::kFound;
  }
  return Probe::kNotFound;
}

// Finds an entry of path's directory equal to its last component without
// regard to case.  Writes the full name into out.
bool FindCaseVariant(const char* path, char* out, std::size_t out_size) {
  char dir[4096];
  const char* base = SplitPath(path, dir, sizeof dir);
  if (!base || !*base) return false;
  // The whole search counts as one kDirSearch call, however many names are probed or entries read.
  if (Hit(Call::kDirSearch) == kFailed) return false;
  const Probe probe = ProbeCaseVariants(path, base, out, out_size);
  if (probe != Probe::kTooManyLetters) return probe == Probe::kFound;
  DIR* d = opendir(dir);
  if (!d) return false;
  bool found = false;
  const std::size_t prefix = static_cast<std::size_t>(base - path);
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, base) == 0) {
      const std::size_t len = std::strlen(e->d_name);
      // A match too long for out ends the search as not found, so out is never overrun or cut
      // short.
      if (prefix + len + 1 <= out_size) {
        std::memcpy(out, path, prefix);
        std::memcpy(out + prefix, e->d_name, len + 1);
        found = true;
      }
      break;
    }
  }
  closedir(d);
  return found;
}

int PosixFlags(unsigned flags) {
  int f = O_CLOEXEC;
  // Under this mask, anything other than exactly kRead or kWrite opens for both.
  switch (flags & kReadWrite) {
    case kRead:
      f |= O_RDONLY;
      break;
    case kWrite:
      f |= O_WRONLY;
      break;
    default:
      f |= O_RDWR;
      break;
  }
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kTruncate) f |= O_TRUNC;
  // O_EXCL has a defined meaning for ordinary files only together with O_CREAT, so it is dropped
  // without it.
  if ((flags & kExclusive) && (flags & kCreate)) f |= O_EXCL;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  // The file type is checked only after the open, so the open itself must not wait on a FIFO or
  // take a terminal as the controlling one.
  if (flags & (kRegularOnly | kNoWait)) f |= O_NONBLOCK | O_NOCTTY;
  if (flags & kKeepAccessTime) f |= O_NOATIME;
  return f;
}

int RawOpenAt(int dir, const char* path, int f, unsigned flags) {
  for (;;) {
    int fd = ::openat(dir, path, f, 0666);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && errno == EPERM && (f & O_NOATIME)) {
      // Clearing the flag before the retry also ends the loop: a second EPERM is returned to the
      // caller.
      f &= ~O_NOATIME;  // only the owner may ask for it
      continue;
    }
    if (fd < 0 || !(flags & kRegularOnly)) return fd;
    // Opened without waiting; only a regular file is kept.
    struct stat st;
    // Checks the descriptor and not the path, so the file examined is the one that was opened.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = ENXIO;
    return -1;
  }
}

int RawOpen(const char* path, int f, unsigned flags) { return RawOpenAt(AT_FDCWD, path, f, flags); }

// The rest of an open whose exact name is not there: another case of the
// name, else (kCreate) a new file.
int OpenOtherCase(const char* path, int f, unsigned flags) {
  char variant[4096];
  if (FindCaseVariant(path, variant, sizeof variant)) {
    // Without O_CREAT, a variant that has vanished since the search gives ENOENT, and the code
    // goes on to create the file under the caller's own spelling.
    const int fd = RawOpen(variant, f & ~O_CREAT, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  if (!(flags & kCreate)) {
    // The search may have left another errno behind, and callers need to see a missing file.
    errno = ENOENT;
    return -1;
  }
  return RawOpen(path, f, flags);
}

using detail::kMaxSingleTransfer;

// Loops a transfer until n bytes moved, end of file, or an error, once the
// fault seam has given its answer for the call.  Our files are regular
// files, where a short read happens only at the end: stopping there saves
// the extra call that would just return 0.
template <class Op>
std::int64_t TransferAfter(int fault, bool reading, std::size_t n, Op op) {
  if (fault == kFailed) return -1;
  // A request for 1 byte becomes 0, so the loop is skipped and the result is 0, the same as at end
  // of file.
  if (fault == kShort) n /= 2;
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = op(done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes already moved are reported before the error, so a caller must compare the result
      // with n to notice a partial transfer.
      return done ? static_cast<std::int64_t>(done) : -1;
    }
    if (r == 0) break;
    const std::size_t asked = n - done;
    done += static_cast<std::size_t>(r);
    // A read above kMaxSingleTransfer may come back short without being at the end, so it goes
    // round again. Writes loop on after any short count.
    if (reading && static_cast<std::size_t>(r) < asked && asked <= kMaxSingleTransfer) break;
  }
  return static_cast<std::int64_t>(done);
}

template <class Op>
std::int64_t Transfer(Call kind, std::size_t n, Op op) {
  return TransferAfter(Hit(kind), kind == Call::kRead, n, op);
}

void FillInfo(const struct stat& st, FileInfo* info) {
  info->is_link = S_ISLNK(st.st_mode);
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  // True when any write bit is set for owner, group or others; it does not tell whether this
  // process may write.
  info->writable = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  info->size = static_cast<std::int64_t>(st.st_size);
  info->mtime = static_cast<std::int64_t>(st.st_mtime);
  info->inode = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

int Open(const char* path, unsigned flags) {
  if (Hit(Call::kOpen) == kFailed) return -1;
  const int f = PosixFlags(flags);
  char variant[4096];
  if ((flags & kExclusive) && (flags & kCreate)) {
    // Another case of the same name is the same file to a DOS program.
    if (FindCaseVariant(path, variant, sizeof variant)) {
      errno = EEXIST;
      return -1;
    }
    return RawOpen(path, f, flags);
  }
  // O_CREAT is held back so that an existing user.dat is opened for USER.DAT instead of a second
  // file being made beside it.
  const int fd = RawOpen(path, f & ~O_CREAT, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  return OpenOtherCase(path, f, flags);
}

int OpenAt(int dir, const char* name, const char* path, unsigned flags) {
  // path must name the same file as name does under dir, because the case search and any creation
  // use path. Returning before the Hit below keeps this open from being counted twice.
  if (dir < 0 || ((flags & kExclusive) && (flags & kCreate))) return Open(path, flags);
  if (Hit(Call::kOpen) == kFailed) return -1;
  const int f = PosixFlags(flags);
  const int fd = RawOpenAt(dir, name, f & ~O_CREAT, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  return OpenOtherCase(path, f, flags);
}

int Close(int fd) {
  // A close is never retried on Linux: the descriptor is gone either way.
  return ::close(fd);
}

std::int64_t Read(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  return Transfer(Call::kRead, n,
                  [&](std::size_t at, std::size_t left) { return ::read(fd, p + at, left); });
}

std::int64_t Write(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  Writing(fd, faults::kAtOffset, n);
  return Transfer(Call::kWrite, n,
                  [&](std::size_t at, std::size_t left) { return ::write(fd, p + at, left); });
}

// fault is the answer Hit already gave for this read; asking again would count it twice.
std::int64_t detail::PReadRest(int fd, void* buf, std::size_t n, std::uint64_t offset, int fault) {
  auto* p = static_cast<char*>(buf);
  return TransferAfter(fault, true, n, [&](std::size_t at, std::size_t left) {
    return ::pread(fd, p + at, left, static_cast<off_t>(offset + at));
  });
}

std::int64_t PWrite(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<const char*>(buf);
  Writing(fd, offset, n);
  return Transfer(Call::kWrite, n, [&](std::size_t at, std::size_t left) {
    return ::pwrite(fd, p + at, left, static_cast<off_t>(offset + at));
  });
}

std::int64_t PWriteV(int fd, const ::iovec* pieces, int count, std::uint64_t offset) {
  const int fault = Hit(Call::kWrite);
  if (fault == kFailed) return -1;
  if (count < 0 || count > kMaxPieces) {
    errno = EINVAL;
    return -1;
  }
  ::iovec left[kMaxPieces];
  std::size_t total = 0;
  // The pieces are copied because a partial write moves their bases and lengths, and the caller's
  // array must stay as it was.
  for (int i = 0; i < count; ++i) total += (left[i] = pieces[i]).iov_len;
  Writing(fd, offset, total);
  // A short write is cut at half the bytes, whichever piece that falls in.
  std::size_t want = fault == kShort ? total / 2 : total, done = 0;
  int first = 0, end = 0;
  // Trims the list to want bytes. For pieces of 10 and 30 under a short fault, want is 20: the
  // first stays whole, the second is cut to 10 and end becomes 2.
  for (std::size_t sum = 0; end < count && sum < want; ++end) {
    if (left[end].iov_len > want - sum) left[end].iov_len = want - sum;
    sum += left[end].iov_len;
  }
  while (done < want) {
    const ssize_t r = ::pwritev(fd, left + first, end - first, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done ? static_cast<std::int64_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
    // Steps past the bytes just written. With pieces of 10 and 10 and r = 14, the first is used up
    // and the second moves on by 4, leaving 6 for the next round.
    for (std::size_t took = static_cast<std::size_t>(r); took > 0;) {
      const std::size_t k = took < left[first].iov_len ? took : left[first].iov_len;
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + k;
      left[first].iov_len -= k;
      took -= k;
      // An empty piece gives k = 0 and is stepped over here, so the loop still advances.
      if (left[first].iov_len == 0) ++first;
    }
    while (first < end && left[first].iov_len == 0) ++first;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t CopyRange(int from, std::uint64_t from_at, int to, std::uint64_t to_at,
                       std::size_t n) {
  const int fault = Hit(Call::kCopy);
  if (fault == kFailed) return -1;
  if (fault == kShort) n /= 2;
  Writing(to, to_at, n);
  // The copy passes the seam a second time, as a write. With both kinds armed short, 100 bytes
  // become 50 and then 25.
  return Transfer(Call::kWrite, n, [&](std::size_t at, std::size_t left) {
    // Passing offsets by pointer leaves both descriptors' own positions alone. The kernel updates
    // these locals, which are worked out afresh each round.
    auto in = static_cast<off_t>(from_at + at), out = static_cast<off_t>(to_at + at);
    return ::copy_file_range(from, &in, to, &out, left, 0);
  });
}

std::int64_t Seek(int fd, std::int64_t offset, int whence) {
  if (Hit(Call::kSeek) == kFailed) return -1;
  // Any whence other than 1 or 2 counts from the start of the file.
  const int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(offset), w));
}

std::int64_t FileLength(int fd) {
  // Counted as a seek, though fstat leaves the file position where it was.
  if (Hit(Call::kSeek) == kFailed) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t DataExtent(int fd) {
  if (Hit(Call::kSeek) == kFailed) return -1;
  // Finds where the first hole starts; a file without holes gives its length. This also moves the
  // descriptor's position, so a Read or Write that relies on the position needs a Seek first.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole >= 0) return static_cast<std::int64_t>(hole);
  // EINVAL comes from a file system without hole support and ENXIO from an empty file; both fall
  // back to the plain length.
  if (errno != EINVAL && errno != ENXIO) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

int SetLength(int fd, std::uint64_t length) {
  // A length is set whole or not at all: a short fault has nothing to cut.
  if (Hit(Call::kWrite) == kFailed) return -1;
  if (const faults::Watch* w = faults::internal::g_watch) w->cutting(fd, length);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int Sync(int fd) {
  if (Hit(Call::kSync) == kFailed) return -1;
  for (;;) {
    if (::fdatasync(fd) == 0) {
      if (const faults::Watch* w = faults::internal::g_watch) w->synced(fd);
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

int StartSync(int fd, std::uint64_t offset, std::uint64_t length) {
  if (Hit(Call::kSync) == kFailed) return -1;
  // Only starts the write-out, without waiting for it or flushing metadata. It cannot stand in for
  // Sync, and the watch is not told of a sync.
  return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE);
}

namespace {
// These locks belong to the open file description and not to the process, so two separate opens
// conflict even within one program. A length of 0 reaches to the end of the file, however far it
// grows.
int RangeLock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  if (Hit(Call::kLock) == kFailed) return -1;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    // F_OFD_SETLK does not wait: a range held by someone else fails at once, and any retrying is
    // up to the caller.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    // Either code may report a conflict, so callers need to test for EAGAIN only.
    if (errno == EACCES) errno = EAGAIN;
    return -1;
  }
}
}  // namespace

int LockRange(int fd, std::uint64_t offset, std::uint64_t length) {
  return RangeLock(fd, F_WRLCK, offset, length);
}

int LockRangeShared(int fd, std::uint64_t offset, std::uint64_t length) {
  return RangeLock(fd, F_RDLCK, offset, length);
}

int UnlockRange(int fd, std::uint64_t offset, std::uint64_t length) {
  return RangeLock(fd, F_UNLCK, offset, length);
}

int Remove(const char* path) {
  if (Hit(Call::kOpen) == kFailed) return -1;
  if (::unlink(path) == 0) return 0;
  // Only a missing name leads to the case search; a refusal such as EACCES must not end in another
  // file being deleted.
  if (errno != ENOENT) return -1;
  char variant[4096];
  if (!FindCaseVariant(path, variant, sizeof variant)) {
    errno = ENOENT;
    return -1;
  }
  return ::unlink(variant);
}

int RenameNoReplace(const char* from, const char* to) {
  if (Hit(Call::kOpen) == kFailed) return -1;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // Where the flag is not supported, link gives the same guarantee, since it fails when the target
  // exists. Both names lead to the file until the unlink.
  if (::link(from, to) != 0) return -1;
  return ::unlink(from);
}

int SyncDir(const char* path) {
  if (Hit(Call::kSync) == kFailed) return -1;
  // An empty path means the current directory. Syncing the directory is what makes a new, renamed
  // or removed name in it durable.
  const int fd = ::open(*path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc;
}

int MakeDir(const char* path) {
  if (Hit(Call::kOpen) == kFailed) return -1;
  return ::mkdir(path, 0777);
}

namespace {
int StatPath(const char* path, FileInfo* info, bool follow) {
  if (Hit(Call::kDirSearch) == kFailed) return -1;
  struct stat st;
  if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return -1;
  FillInfo(st, info);
  return 0;
}
}  // namespace

int Stat(const char* path, FileInfo* info) { return StatPath(path, info, true); }

int StatNoFollow(const char* path, FileInfo* info) { return StatPath(path, info, false); }

int ResolveCase(const char* path, char* out, std::size_t out_size) {
  const std::size_t len = std::strlen(path);
  struct stat st;
  // A miss asks the seam again inside FindCaseVariant, so one ResolveCase counts as one or two
  // kDirSearch calls.
  if (Hit(Call::kDirSearch) == kFailed) return -1;
  if (::stat(path, &st) == 0) {
    if (len + 1 > out_size) return -1;
    std::memcpy(out, path, len + 1);
    return 0;
  }
  return FindCaseVariant(path, out, out_size) ? 0 : -1;
}

struct DirStream {
  DIR* dir;
};

DirStream* OpenDir(const char* path) {
  if (Hit(Call::kDirSearch) == kFailed) return nullptr;
  auto stream = MemNewZeroed<DirStream>();
  if (!stream) {
    errno = ENOMEM;  // whatever the heap left there: callers tell this apart
    return nullptr;
  }
  stream->dir = ::opendir(*path ? path : ".");
  if (!stream->dir) return nullptr;
  return stream.release();
}

int NextDir(DirStream* stream, DirEntry* entry, bool want_details) {
  if (!stream) return -1;
  for (;;) {
    if (Hit(Call::kDirSearch) == kFailed) return -1;
    // readdir returns null both at the end and on error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(stream->dir);
    if (!e) return errno ? -1 : 0;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::size_t len = std::strlen(e->d_name);
    // A name that does not fit is left out, since a shortened one would name some other file.
    if (len >= sizeof entry->name) continue;
    std::memcpy(entry->name, e->d_name, len + 1);
    entry->is_dir = e->d_type == DT_DIR;
    entry->is_regular = e->d_type == DT_REG;
    // Placeholders: without the stat below, writable, size and mtime say nothing about the file,
    // and a caller that needs them asks StatEntry.
    entry->writable = true;
    entry->size = 0;
    entry->mtime = 0;
    // Some file systems give no type, and a link's own type hides its target's. The stat follows
    // links, so one that leads nowhere is skipped.
    if (want_details || e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      if (Hit(Call::kDirSearch) == kFailed) return -1;
      struct stat st;
      if (::fstatat(::dirfd(stream->dir), e->d_name, &st, 0) != 0) continue;
      FileInfo info;
      FillInfo(st, &info);
      entry->is_dir = info.is_dir;
      entry->is_regular = info.is_regular;
      entry->writable = info.writable;
      entry->size = info.size;
      entry->mtime = info.mtime;
    }
    return 1;
  }
}

int StatEntry(DirStream* stream, const char* name, FileInfo* info) {
  if (!stream) return -1;
  if (Hit(Call::kDirSearch) == kFailed) return -1;
  struct stat st;
  if (::fstatat(::dirfd(stream->dir), name, &st, 0) != 0) return -1;
  FillInfo(st, info);
  return 0;
}

int DirHandle(DirStream* stream) {
  if (!stream) return -1;
  // A duplicate stays valid after CloseDir has closed the stream's own descriptor, so the caller
  // must close it separately.
  return ::fcntl(::dirfd(stream->dir), F_DUPFD_CLOEXEC, 0);
}

void CloseDir(DirStream* stream) {
  if (!stream) return;
  ::closedir(stream->dir);
  MemFree(stream);
}

std::int64_t Now() {
  std::int64_t fixed;
  if (faults::internal::FixedClock(&fixed)) return fixed;
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool LocalTime(std::int64_t seconds, struct ::tm* out) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

std::uint64_t MonotonicMs() {
  timespec ts;
  // This clock is not moved by changes to the system time or by SetClock, so it suits measuring
  // intervals but gives no date.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(unsigned ms) {
  // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanosecond part below one second as
  // nanosleep requires.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep writes the remaining time back into ts, so the next round sleeps only for
  // the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace purlex::sys
