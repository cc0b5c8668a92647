#include "cli/area_lock.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace cli {
namespace {

constexpr long kPauseMs = 100;

std::uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

bool LockAreaWaiting(MSG* area, unsigned wait_seconds) {
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(wait_seconds) * 1000u;
  for (;;) {
    msgbaseerr = ERR_NONE;
    if (area->api->Lock(area) == 0) return true;
    if (msgbaseerr != ERR_NONE) return false;
    if (NowMs() >= deadline) return false;
    timespec pause = {0, kPauseMs * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace cli
