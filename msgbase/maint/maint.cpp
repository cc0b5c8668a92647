// The public entries of the maintenance jobs, and what every job shares:
// its options and report, and the area lock held for the whole job.
#include "msgbase/maint/maint.h"

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/registry.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::maint {

// Both opts and result may be null: the options then read as zero and the counts go to
// own_result_, so the jobs use opts() and result() without a check.
Job::Job(const MSGMAINTOPTS* opts, MSGMAINTPROGRESS progress, void* progress_ctx,
         MSGMAINTRESULT* result)
    : progress_(progress), progress_ctx_(progress_ctx), result_(result ? result : &own_result_) {
  // Cleared before the copy, so that with a shorter record chosen_message stays null and Purge
  // does not call it.
  std::memset(&opts_, 0, sizeof opts_);
  // A caller built before chosen_message has a record that ends before it.
  if (opts)
    std::memcpy(&opts_, opts,
                (opts->flags & MAINT_WITH_CHOSEN_MESSAGE) ? sizeof opts_
                                                          : offsetof(MSGMAINTOPTS, chosen_message));
  std::memset(result_, 0, sizeof *result_);
}

unsigned Job::lock_wait_ms() const {
  return opts_.lock_wait_seconds ? opts_.lock_wait_seconds * 1000u : kDefaultLockWaitMs;
}

void Job::Line(int kind, const char* where, const char* format, ...) {
  if (!opts_.report) return;
  char text[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  opts_.report(opts_.report_ctx, kind, where, text);
}

void Job::Progress(std::uint64_t done, std::uint64_t total) {
  if (!progress_) return;
  // Counts above 32 bits (bytes of a large base) are scaled to fit.
  while (total > 0xFFFFFFFFu) {
    // Both counts lose the same bits, so their ratio holds: a total of 0x100000000 half done
    // becomes 0x1000000 and 0x800000.
    total >>= 8;
    done >>= 8;
  }
  progress_(progress_ctx_, static_cast<dword>(done), static_cast<dword>(total));
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // held_ is false when Take opened the file but did not get the lock; the descriptor must be
  // closed even so.
  if (held_) (void)sys::UnlockRange(fd_, 0, 1);
  sys::Close(fd_);
}

int FileLock::Take(const char* path, unsigned wait_ms) {
  fd_ = sys::Open(path, sys::kReadWrite);
  if (fd_ < 0) {
    SetError(errno == ENOENT ? ERR_NO_ENTRY : errno == EACCES ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  const std::uint64_t deadline = sys::MonotonicMs() + wait_ms;
  for (;;) {
    // The lock is tried before the clock is looked at, so a wait_ms of 0 still gets one attempt.
    if (sys::LockRange(fd_, 0, 1) == 0) {
      held_ = true;
      return 0;
    }
    if (errno != EAGAIN) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    if (sys::MonotonicMs() >= deadline) {
      SetError(ERR_LOCKED);
      return -1;
    }
    sys::SleepMs(20);
  }
}

namespace {

KindJob JobOf(word type, std::size_t offset, std::size_t size, KindJob DriverRecord::*field) {
  const DriverRecord* r = DriverForType(type);
  // A driver's record that does not have the field gives null here, before the member is read
  // through the pointer.
  if (!r || !DriverHas(*r, offset, size)) return nullptr;
  return r->*field;
}

// offsetof and sizeof need the field's name and JobOf a pointer to it; taking all three from one
// name keeps them in step.
#define PURLEX_KIND_JOB(type, field)                                      \
  ::purlex::maint::JobOf((type), offsetof(::purlex::DriverRecord, field), \
                         sizeof(::purlex::DriverRecord::field), &::purlex::DriverRecord::field)

sword Run(KindJob kind_job, const char* path, word type, Job& job) {
  if (!path) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  if (!kind_job) {
    // For an unknown type DriverForType has set the error already; a known kind that lacks the job
    // gets ERR_UNSUPPORTED.
    if (DriverForType(type)) SetError(ERR_UNSUPPORTED);
    return -1;
  }
  return kind_job(path, type, job) == 0 ? 0 : -1;
}

}  // namespace

sdword Examine(const char* path, word type, int kind, Job& job) {
  const DriverRecord* r = DriverForType(type);
  if (!r) return -1;
  struct Ctx {
    Job* job;
    int kind;
  } ctx{&job, kind};
  // The lambda captures nothing: job and kind reach it through ctx, which must outlive the check.
  // The "%s" keeps a percent sign in a problem from being read as a format.
  check::Reporter reporter(
      [](void* c, const char* where, const char* problem) {
        auto* x = static_cast<Ctx*>(c);
        x->job->Line(x->kind, where, "%s", problem);
      },
      &ctx);
  return r->check(path, reporter);
}

// The search includes `from` itself, so to find the next record a caller passes an offset past the
// start of the present one. *failed is set but not cleared here: it must be false on entry.
std::uint64_t NextSignature(int fd, std::uint64_t from, std::uint64_t end,
                            const unsigned char (&signature)[4], bool* failed) {
  constexpr std::size_t kBlock = 1u << 16;
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    *failed = true;
    return end;
  }
  while (from + 4 <= end) {
    const std::uint64_t left = end - from;
    const std::size_t n = static_cast<std::size_t>(left < kBlock ? left : kBlock);
    if (sys::PRead(fd, buf.get(), n, from) != static_cast<std::int64_t>(n)) {
      SetError(ERR_BAD_FILE);
      *failed = true;
      return end;
    }
    for (std::size_t i = 0; i + 4 <= n; ++i)
      if (std::memcmp(buf.get() + i, signature, 4) == 0) return from + i;
    // The last start tried was n - 4, so the next block begins at n - 3: a full block of 65536
    // bytes moves `from` on by 65533. After the last block `from` is end - 3, which ends the loop.
    from += n - 3;  // a signature may straddle two blocks
  }
  return end;
}

KindJob PackJobFor(word type) { return PURLEX_KIND_JOB(type, pack); }

int KillOneByOne(MSG* area, std::span<const dword> numbers, Job& job) {
  MSGMAINTRESULT& r = job.result();
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) {
    // The counts change after a kill that went well. kept must already include the message, as
    // Choose sees to, or the unsigned count would wrap.
    if (area->api->KillMsg(area, *n) != 0) return -1;
    ++r.killed;
    --r.kept;
  }
  return 0;
}

KillSet KillSetFor(word type) {
  const DriverRecord* r = DriverForType(type);
  if (r && PURLEX_DRIVER_HAS(*r, kill_set) && r->kill_set) return r->kill_set;
  return KillOneByOne;
}

}  // namespace purlex::maint

using purlex::maint::Job;

sword MSGPACKAREA(const char* path, word type, const MSGMAINTOPTS* opts, MSGMAINTPROGRESS progress,
                  void* progress_ctx, MSGMAINTRESULT* result) {
  Job job(opts, progress, progress_ctx, result);
  return purlex::maint::Run(PURLEX_KIND_JOB(type, pack), path, type, job);
}

sword MSGREPAIRAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                    MSGMAINTPROGRESS progress, void* progress_ctx, MSGMAINTRESULT* result) {
  Job job(opts, progress, progress_ctx, result);
  return purlex::maint::Run(PURLEX_KIND_JOB(type, repair), path, type, job);
}

sword MSGRENUMBERAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                      MSGMAINTPROGRESS progress, void* progress_ctx, MSGMAINTRESULT* result) {
  Job job(opts, progress, progress_ctx, result);
  const purlex::DriverRecord* driver = purlex::DriverForType(type);
  // Reported before Run, so that a kind with a note but no renumber job has its note out before
  // the call fails.
  if (driver && PURLEX_DRIVER_HAS(*driver, no_renumber_note) && driver->no_renumber_note)
    job.Line(MAINT_LINE_NOTE, path, "%s", driver->no_renumber_note);
  return purlex::maint::Run(PURLEX_KIND_JOB(type, renumber), path, type, job);
}

sword MSGPURGEAREA(const char* path, word type, const MSGMAINTOPTS* opts, MSGMAINTPROGRESS progress,
                   void* progress_ctx, MSGMAINTRESULT* result) {
  Job job(opts, progress, progress_ctx, result);
  return purlex::maint::Run(purlex::maint::Purge, path, type, job);
}
