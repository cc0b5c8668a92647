/*
 * Counts the platform layer's calls by kind and decides at each one whether an armed fault fires.
 * Arm and ArmDeath turn "the nth from now" into an absolute count, and Hit raises the counter and
 * compares. The counters, armed faults and stopped clock are globals shared by all callers, so one
 * test's settings last until Reset.
 */
#include "support/faults.h"

#include <cerrno>
#include <cstddef>

namespace purlex::faults {
namespace {

constexpr int kKinds = static_cast<int>(Call::kCount);

struct Armed {
  std::uint64_t at = 0;  // absolute call count that fires; 0 = disarmed
  Mode mode = Mode::kFail;
  int error = EIO;
  bool sticky = false;
};

std::uint64_t g_count[kKinds];
Armed g_armed[kKinds];
// Lets Hit return right after counting. Only Reset clears it, so it stays set after a one-shot
// fault has fired.
bool g_any_armed = false;
Call g_death_call = Call::kCount;
// Hit compares after the increment, so counts start at 1 and a 0 here matches no call.
std::uint64_t g_death_at = 0;
bool g_dead = false;
bool g_clock_fixed = false;
std::int64_t g_clock = 0;

}  // namespace

void Arm(Call call, std::uint64_t nth, Mode mode, int error, bool sticky) {
  const int k = static_cast<int>(call);
  if (nth == 0) nth = 1;
  // With 5 calls already counted, nth = 2 stores 7. Arming the same kind again replaces the
  // earlier fault.
  g_armed[k] = Armed{g_count[k] + nth, mode, error, sticky};
  g_any_armed = true;
}

void ArmDeath(Call call, std::uint64_t nth) {
  g_death_call = call;
  g_death_at = g_count[static_cast<int>(call)] + (nth ? nth : 1);
  g_any_armed = true;
}

void Reset() {
  for (int k = 0; k < kKinds; ++k) {
    g_count[k] = 0;
    g_armed[k] = Armed{};
  }
  g_any_armed = false;
  g_death_at = 0;
  g_dead = false;
  RunClock();
}

void SetClock(std::int64_t seconds) {
  g_clock = seconds;
  g_clock_fixed = true;
}

void RunClock() { g_clock_fixed = false; }

std::uint64_t Count(Call call) { return g_count[static_cast<int>(call)]; }

std::uint64_t SystemCalls() {
  std::uint64_t total = 0;
  for (int k = 0; k < kKinds; ++k)
    if (k != static_cast<int>(Call::kAlloc) && k != static_cast<int>(Call::kCopy))
      total += g_count[k];
  return total;
}

void SetWatch(const Watch* watch) { internal::g_watch = watch; }

bool Pending() {
  for (int k = 0; k < kKinds; ++k)
    if (g_armed[k].at != 0 && g_count[k] < g_armed[k].at) return true;
  return false;
}

namespace internal {

const Watch* g_watch = nullptr;

bool FixedClock(std::int64_t* seconds) {
  if (g_clock_fixed) *seconds = g_clock;
  return g_clock_fixed;
}

int Hit(Call call) {
  const int k = static_cast<int>(call);
  const std::uint64_t n = ++g_count[k];
  if (!g_any_armed) return 0;
  if (call == g_death_call && n == g_death_at) g_dead = true;
  if (g_dead) {
    errno = EIO;
    // The + 1 keeps 0 free to mean "proceed".
    return static_cast<int>(Mode::kFail) + 1;
  }
  const Armed& a = g_armed[k];
  if (a.at == 0) return 0;
  if (n == a.at || (a.sticky && n > a.at)) {
    if (a.mode == Mode::kFail) errno = a.error;
    return static_cast<int>(a.mode) + 1;
  }
  return 0;
}

}  // namespace internal
}  // namespace purlex::faults
