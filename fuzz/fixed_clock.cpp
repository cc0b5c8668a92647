// Linked into every fuzz target: the library's clock stands still, so that
// an input takes the same path on every run (the dates stamped on what is
// written, the "now" of date checks), and a fixed run of the fuzzer
// passes or fails the same way each time.
#include <cstdint>

#include "support/faults.h"

namespace {

// 25 Dec 2026 12:00:00 UTC.
constexpr std::int64_t kFuzzNow = 1798200000;

[[maybe_unused]] const bool kClockStopped = (purlex::faults::SetClock(kFuzzNow), true);

}  // namespace
