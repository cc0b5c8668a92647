// The platform layer: every system call the library makes goes through here.
//
// Files are shared with other mail programs, so nothing is cached and no
// stdio buffering sits in between.  Every call is counted and can be made
// to fail by the fault seam (faults.h).  EINTR is retried here, once and
// for all.  Names are looked up as DOS would: exactly first, then without
// regard to letter case.
#pragma once

#include <sys/uio.h>  // iovec, for PWriteV
#include <unistd.h>   // pread, for the inline PRead

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "support/faults.h"

namespace purlex::sys {

// Open flags.
enum : unsigned {
  kRead = 0x01,
  kWrite = 0x02,
  kReadWrite = 0x03,
  kCreate = 0x04,     // create when missing
  kTruncate = 0x08,   // cut to length 0
  kExclusive = 0x10,  // with kCreate: fail when the file (in any case) exists
  kNoFollow = 0x20,   // a symbolic link as the last component fails (ELOOP)
  // Only a regular file opens: the open never waits (a FIFO, a device)
  // nor takes a terminal, and anything else is closed again and refused
  // (ENXIO).
  kRegularOnly = 0x40,
  // The open never waits nor takes a terminal, but what it opened is not
  // looked at: for a file only read, with PRead, whose own error refuses a
  // FIFO, socket, terminal or directory.  One system call less.
  kNoWait = 0x80,
  // Reads through the descriptor leave the file's access time as it was
  // (O_NOATIME), where the file is ours to open so; else it opens as
  // without the flag.  Spares the kernel its access-time check on every
  // read, and a look at an area from marking it as used.
  kKeepAccessTime = 0x100,
};

// Opens a file; returns a descriptor or -1 (errno set).  Without
// kExclusive, an existing file whose name differs only in letter case is
// opened rather than a second one created.
int Open(const char* path, unsigned flags);
int Close(int fd);
// The same for the file name (no slash) in the directory of descriptor
// dir (from DirHandle), without a walk of the whole path: path names the
// same file, for the search in other letter cases and for an exclusive
// creation.  With dir -1, Open(path, flags).
int OpenAt(int dir, const char* name, const char* path, unsigned flags);

// Transfers up to n bytes, looping over partial transfers; returns the
// count moved (short only at end of file or when the disk is full), or -1.
std::int64_t Read(int fd, void* buf, std::size_t n);
std::int64_t Write(int fd, const void* buf, std::size_t n);
std::int64_t PWrite(int fd, const void* buf, std::size_t n, std::uint64_t offset);
// Writes the count pieces (at most kMaxPieces) one after another from
// offset on, as one write; returns the bytes written (short only when the
// disk is full), or -1.
inline constexpr int kMaxPieces = 256;
std::int64_t PWriteV(int fd, const ::iovec* pieces, int count, std::uint64_t offset);

namespace detail {
inline constexpr std::size_t kMaxSingleTransfer = 0x7FFFF000;  // the most one Linux call moves
// PRead for what one call did not settle: a fault armed, a count too large
// for one call, a call interrupted.
std::int64_t PReadRest(int fd, void* buf, std::size_t n, std::uint64_t offset, int fault);
}  // namespace detail

// Inline: a scan reads once per message, and every level of calls a system
// call returns through costs it (the return predictions are spent).
inline std::int64_t PRead(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  const int fault = faults::internal::Hit(faults::Call::kRead);
  if (fault == 0 && n != 0 && n <= detail::kMaxSingleTransfer) {
    // On a regular file one call moves it all, or stops at the end.
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
  return detail::PReadRest(fd, buf, n, offset, fault);
}

// Copies up to n bytes at from_at of file from into file to at to_at
// inside the kernel, looping over partial copies; returns the count copied
// (short only at the end of from, or when the disk is full), or -1.  It
// fails with EXDEV, ENOSYS, EINVAL or EOPNOTSUPP where the kernel or the
// file systems cannot copy so: the caller then reads and writes.
std::int64_t CopyRange(int from, std::uint64_t from_at, int to, std::uint64_t to_at, std::size_t n);

// whence: 0 from the start, 1 from the current position, 2 from the end.
// Returns the new position, or -1.
std::int64_t Seek(int fd, std::int64_t offset, int whence);
std::int64_t FileLength(int fd);  // -1 on failure
// Where the file's first hole begins (its length when it has none, or when
// the file system cannot tell); -1 on failure.  Moves the file position.
std::int64_t DataExtent(int fd);
int SetLength(int fd, std::uint64_t length);
int Sync(int fd);  // commits the file's data to stable storage
// Starts committing the data of [offset, offset + length) and returns
// without waiting, so that a later Sync has less left to wait for.  A
// hint: 0 or -1, and nothing depends on it.
int StartSync(int fd, std::uint64_t offset, std::uint64_t length);

// One-byte-range exclusive lock, non-blocking, one attempt.  The lock
// belongs to the open file description: closing another descriptor of the
// same file never drops it, and it conflicts with POSIX record locks of
// other processes.  Returns 0, or -1 (errno EAGAIN when another holds it).
int LockRange(int fd, std::uint64_t offset, std::uint64_t length);
int UnlockRange(int fd, std::uint64_t offset, std::uint64_t length);
// The same lock shared with other readers (a descriptor open for reading
// only can hold no other); it keeps out every exclusive holder.
int LockRangeShared(int fd, std::uint64_t offset, std::uint64_t length);

int Remove(const char* path);  // case-blind like Open

// Unlinks every names[i] relative to directory descriptor dir (-1: the
// names are paths), exact names only, a few at once on worker threads:
// an unlink waits on the file system far more than it computes, and a
// batch of them one after another waits for each.  errors[i] gets 0 or
// the errno of names[i] (errors holds at least as many).  Each name is
// a call of the fault seam, decided before any unlink starts; where no
// thread starts the calling thread unlinks them all.  Returns how many
// failed, or -1 (EINVAL) when errors is too short.
int UnlinkAtMany(int dir, std::span<const char* const> names, std::span<int> errors);

// Gives the file `from` the name `to`, never replacing a file that has it
// (-1 with EEXIST).  Where the file system cannot rename that way, the
// file is linked under the new name and the old one removed: in between it
// has both names.  Exact names only.
int RenameNoReplace(const char* from, const char* to);
// Commits the directory's entries (creations, renames, removals) to
// stable storage.  0 or -1.
int SyncDir(const char* path);
int MakeDir(const char* path);  // 0 or -1

struct FileInfo {
  bool is_link;  // only from StatNoFollow
  bool is_dir;
  bool is_regular;
  bool writable;  // some write permission bit set
  std::int64_t size;
  std::int64_t mtime;  // seconds since the epoch
  std::uint64_t inode;
};

// Exact name only; 0 or -1.
int Stat(const char* path, FileInfo* info);
// The same for the entry itself: a symbolic link is described, not followed.
int StatNoFollow(const char* path, FileInfo* info);

// Writes into out (of out_size bytes) the name under which path exists:
// path itself when it exists exactly, else the first entry of its
// directory that equals its last component without regard to case.
// Returns 0 when found, -1 when nothing matches (or out is too small).
int ResolveCase(const char* path, char* out, std::size_t out_size);

// Directory listing.
struct DirStream;
struct DirEntry {
  char name[256];
  bool is_dir;
  bool is_regular;
  bool writable;
  std::int64_t size;
  std::int64_t mtime;
};
DirStream* OpenDir(const char* path);  // null on failure
// Fills the next entry (with its file details when want_details); returns
// 1, 0 at the end, or -1 on failure.
int NextDir(DirStream* dir, DirEntry* entry, bool want_details);
// Details of one entry of an open directory, by name; 0 or -1.
int StatEntry(DirStream* dir, const char* name, FileInfo* info);
// A descriptor of the listed directory that outlives the stream, for
// OpenAt (closed with Close); -1 on failure.
int DirHandle(DirStream* dir);
void CloseDir(DirStream* dir);

// The wall clock (seconds since the epoch), and a time as local calendar
// time; false when it cannot be converted.  Tests can stop the clock.
std::int64_t Now();
bool LocalTime(std::int64_t seconds, struct ::tm* out);

// Time for bounded waits.
std::uint64_t MonotonicMs();
void SleepMs(unsigned ms);

}  // namespace purlex::sys
