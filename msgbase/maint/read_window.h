// A file of an area read through a window: a walk in file order costs a
// system call a window, not one a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/memory.h"

namespace purlex::maint {

class ReadWindow {
 public:
  static constexpr std::size_t kSize = 1u << 20;
  // The file's length as the job found it under the lock.
  ReadWindow(int fd, std::uint64_t len) : fd_(fd), len_(len) {}
  // n bytes (1 to kSize) at `at`, good until the next call; null with
  // msgbaseerr when they cannot be read (ERR_BAD_FILE, ERR_NO_MEMORY).
  const unsigned char* Get(std::uint64_t at, std::size_t n);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t len_;
  MemPtr<unsigned char> buf_;
  std::uint64_t at_ = 0;
  std::size_t have_ = 0;
};

}  // namespace purlex::maint
