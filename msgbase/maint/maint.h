// Inside the maintenance jobs: what every job works with (its options, its
// report, its result) and the area lock it holds from start to end.
#pragma once

#include <cstdint>
#include <span>

#include "purlex/msgbase.h"

namespace purlex::maint {

// The library's own wait for a lock another process holds, when the
// caller asks for none.
inline constexpr unsigned kDefaultLockWaitMs = 2000;

class Job {
 public:
  Job(const MSGMAINTOPTS* opts, MSGMAINTPROGRESS progress, void* progress_ctx,
      MSGMAINTRESULT* result);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const MSGMAINTOPTS& opts() const { return opts_; }
  bool dry_run() const { return (opts_.flags & MAINT_DRY_RUN) != 0; }
  unsigned lock_wait_ms() const;
  MSGMAINTRESULT& result() { return *result_; }

  // One line of the report; text as printf formats it.
  void Line(int kind, const char* where, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void Progress(std::uint64_t done, std::uint64_t total);

 private:
  MSGMAINTOPTS opts_;
  MSGMAINTPROGRESS progress_;
  void* progress_ctx_;
  MSGMAINTRESULT own_result_;
  MSGMAINTRESULT* result_;
};

// An exclusive lock on byte 0 of a file of the area: the lock the area's
// driver takes (Quimb: the .sqd).  Held from Take() until the object goes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens path for reading and writing and takes the lock, trying for
  // wait_ms.  -1 with ERR_NO_ENTRY (no such file), ERR_LOCKED or
  // ERR_BAD_FILE.
  int Take(const char* path, unsigned wait_ms);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The kind's job, from its driver's record; null when it has none (or
// the type names no kind: msgbaseerr set).
using KindJob = int (*)(const char* path, word type, Job& job);
KindJob PackJobFor(word type);

// Purge's kills of a locked area, all at once: numbers ascending, each a
// message of the area.  Each message gone counts in the job's result
// (killed up, kept down) as it goes, so that a failure part way says what
// was done.  0, or -1 with msgbaseerr.
using KillSet = int (*)(MSG* area, std::span<const dword> numbers, Job& job);
// The kind's own, from its driver's record; else one that kills through
// KillMsg, the highest number first, so that every number still names the
// message it named before (a Quimb kill moves the later ones down).
KillSet KillSetFor(word type);
// That fallback.
int KillOneByOne(MSG* area, std::span<const dword> numbers, Job& job);

// The area's integrity check, each problem a line of the report of this
// kind; the count of them, or -1 with msgbaseerr.
sdword Examine(const char* path, word type, int kind, Job& job);

// Copies what fd holds (len bytes) into a new file beside name, the first
// free one of "name.bak", "name.bak.1", ..., committed to disk, and says
// where in the report.  0, or -1 with msgbaseerr.
int BackupFile(int fd, std::uint64_t len, const char* name, Job& job);
// The same, and the copy's path (in *path) and CRC-32C (in *crc), summed
// as it is written, for an undo record; the copy is on its way to the
// disk but not yet committed: CommitBackup does that, once the job has
// done what it can meanwhile.
int BackupFile(int fd, std::uint64_t len, const char* name, Job& job, char (&path)[4096],
               std::uint32_t* crc);
// Commits such a copy of name to disk and says where it is; one that
// cannot be committed goes.  0, or -1 with msgbaseerr.
int CommitBackup(const char* name, const char* copy, Job& job);

// The first offset after `from` (and before `end`) where the 4 bytes of
// `signature` stand in the file; `end` when there is none, and *failed set
// on a read error.  Repair searches for records with it where a walk
// breaks.
std::uint64_t NextSignature(int fd, std::uint64_t from, std::uint64_t end,
                            const unsigned char (&signature)[4], bool* failed);

// Kills by filters through the area's own operations (every kind).
int Purge(const char* path, word type, Job& job);

// Quimb and *.MSG jobs (msgbase/quimb/quimb_pack.cpp and the like).
int QuimbPack(const char* path, word type, Job& job);
int QuimbRepair(const char* path, word type, Job& job);
int QuimbKillSet(MSG* area, std::span<const dword> numbers, Job& job);
int SdmPack(const char* path, word type, Job& job);
int JamPack(const char* path, word type, Job& job);
int JamRenumber(const char* path, word type, Job& job);
int JamRepair(const char* path, word type, Job& job);
int SdmRenumber(const char* path, word type, Job& job);
int SdmRepair(const char* path, word type, Job& job);
// A *.MSG area's KillSet: the files go together, not one after another;
// on a failure those that went are gone and counted, the rest as they were.
int SdmKillSet(MSG* area, std::span<const dword> numbers, Job& job);
// A JAM base's KillSet: the base header written once, after the headers.
int JamKillSet(MSG* area, std::span<const dword> numbers, Job& job);

}  // namespace purlex::maint
