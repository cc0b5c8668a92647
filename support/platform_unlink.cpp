// Unlinks of many names of one directory at once.  An unlink of a file
// whose blocks were committed sleeps in the file system while they are
// freed: several such sleeps overlap, where one unlink after another
// waits for each in turn.
//
// The fault seam is asked for every name in the calling thread before any
// worker starts, so the workers run no seam code and a test's armed fault
// fires at the same name every time.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "support/faults.h"
#include "support/platform.h"

namespace purlex::sys {
namespace {

using faults::Call;
using faults::internal::Hit;

// With the calling thread, eight unlinks at once.  Each unlink of such a
// file sleeps once in the file system, so more threads than processors
// still gain: eight take about half the time of four, sixteen little
// more off that.
constexpr std::size_t kMaxHelpers = 7;
// A thread's start costs less than two unlinks; fewer names than this each
// are not worth one.
constexpr std::size_t kNamesPerHelper = 8;
constexpr int kFailed = 1;  // what the seam gives for a call made to fail
constexpr int kToDo = -1;   // in errors: not yet unlinked

struct Batch {
  int dir;
  std::span<const char* const> names;
  std::span<int> errors;  // kToDo for each name still to go
  std::atomic<std::size_t> next{0};
};

// Takes the names one at a time until none is left.  Each errors[i] is
// written by the one thread that took i.
void Unlink(Batch* b) noexcept {
  for (;;) {
    const std::size_t i = b->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b->names.size()) return;
    if (b->errors[i] != kToDo) continue;
    int rc;
    while ((rc = ::unlinkat(b->dir, b->names[i], 0)) != 0 && errno == EINTR) {
    }
    b->errors[i] = rc == 0 ? 0 : errno;
  }
}

// Starts up to `want` helpers on the batch; returns how many did start.
// A start counts as an allocation (its stack), so that a test can refuse
// it; a refused one leaves the work to the others.
std::size_t StartHelpers(Batch* b, std::thread (&helpers)[kMaxHelpers], std::size_t want) {
  std::size_t started = 0;
  for (; started < want; ++started) {
    if (Hit(Call::kAlloc) != 0) break;
    try {
      helpers[started] = std::thread(Unlink, b);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  return started;
}

}  // namespace

int UnlinkAtMany(int dir, std::span<const char* const> names, std::span<int> errors) {
  if (errors.size() < names.size()) {
    errno = EINVAL;
    return -1;
  }
  std::size_t todo = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    errors[i] = Hit(Call::kOpen) == kFailed ? errno : kToDo;
    if (errors[i] == kToDo) ++todo;
  }
  Batch batch{dir < 0 ? AT_FDCWD : dir, names, errors.first(names.size())};
  std::thread helpers[kMaxHelpers];
  const std::size_t want =
      todo / kNamesPerHelper < kMaxHelpers ? todo / kNamesPerHelper : kMaxHelpers;
  const std::size_t started = StartHelpers(&batch, helpers, want);
  Unlink(&batch);
  for (std::size_t t = 0; t < started; ++t) helpers[t].join();
  int failed = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (errors[i] != 0) ++failed;
  return failed;
}

}  // namespace purlex::sys
