// The test seam of the platform layer.
//
// Tests arm a fault for the Nth call of a kind (counted from the arming);
// that call then fails, or transfers fewer bytes than asked.  Counters also
// serve benchmarks that count system calls per message.  When nothing is
// armed the only cost is one counter increment per call.
#pragma once

#include <cstdint>

namespace purlex::faults {

enum class Call : int {
  kOpen,       // open, create, remove, mkdir
  kRead,       // read, pread
  kWrite,      // write, pwrite, truncate, copy_file_range
  kSeek,       // lseek
  kLock,       // byte locks
  kSync,       // fdatasync
  kDirSearch,  // opendir, readdir, stat of a directory entry
  kAlloc,      // the library's heap
  kCopy,       // copy_file_range once more, to prove the fallback to read and write
  kCount
};

enum class Mode : int {
  kFail,   // the call fails (errno as given)
  kShort,  // a read or write transfers half of what was asked (at least 0)
};

// Arms the nth call of kind `call` from now (1 = the very next one).
// With sticky, that call and every later one of the kind fail.
void Arm(Call call, std::uint64_t nth, Mode mode = Mode::kFail, int error = 5 /* EIO */,
         bool sticky = false);

// Arms the nth call of kind `call` from now as the moment the process
// dies: that call and every later call of any kind fail (EIO), so that
// nothing the process would do after it reaches the disk.
void ArmDeath(Call call, std::uint64_t nth);

// Disarms everything, zeroes the counters and lets the clock run again.
void Reset();

// Stops the library's clock at `seconds` since the epoch (what the
// platform layer's Now gives) until Reset or RunClock.
void SetClock(std::int64_t seconds);
void RunClock();

// Calls of a kind made since the last Reset.
std::uint64_t Count(Call call);

// Total of every system call kind since Reset (allocations excluded, and
// a copy counted once, as the write it is).
std::uint64_t SystemCalls();

// True while an armed fault is still waiting to fire.
bool Pending();

// What a test watches of the writes that reach files and the syncs that
// commit them, to play a power loss: whatever was not synced may be gone.
// writing and cutting come before the call is made (at is kAtOffset for
// a write at the file's own offset), synced after a sync that held.
struct Watch {
  void (*writing)(int fd, std::uint64_t at, std::uint64_t n);
  void (*cutting)(int fd, std::uint64_t length);
  void (*synced)(int fd);
};
inline constexpr std::uint64_t kAtOffset = ~std::uint64_t{0};
// Null: nothing watched (as from the start).
void SetWatch(const Watch* watch);

namespace internal {
extern const Watch* g_watch;
// Called by the platform layer on every call. Returns 0 to proceed, or the
// mode+1 of a fault that fires now (errno already set for kFail).
int Hit(Call call);
// True with the time in *seconds when a test has stopped the clock.
bool FixedClock(std::int64_t* seconds);
}  // namespace internal

}  // namespace purlex::faults
