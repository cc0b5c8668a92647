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
  // The file's length as the job found it under the lock.  With a side
  // size, a read that does not follow on from the window (one back, or
  // more than a window ahead) is made into a second buffer instead, of
  // that many bytes (or n), and the window stays: a walk in file order
  // with jumps out of it costs a small read a jump.
  ReadWindow(int fd, std::uint64_t len, std::size_t side = 0) : fd_(fd), len_(len), side_(side) {}
  // n bytes (1 to kSize) at `at`, good until the next call; null with
  // msgbaseerr when they cannot be read (ERR_BAD_FILE, ERR_NO_MEMORY).
  const unsigned char* Get(std::uint64_t at, std::size_t n);
  int fd() const { return fd_; }
  // The buffers given back; a later Get takes them again.
  void Release() {
    window_ = Buffer();
    jump_ = Buffer();
  }

 private:
  struct Buffer {
    MemPtr<unsigned char> data;
    std::uint64_t at = 0;
    std::size_t have = 0;
    const unsigned char* Holds(std::uint64_t from, std::size_t n) const {
      return n > 0 && from >= at && from + n <= at + have ? data.get() + (from - at) : nullptr;
    }
  };
  const unsigned char* Fill(Buffer& b, std::uint64_t at, std::size_t n, std::size_t want);

  int fd_;
  std::uint64_t len_;
  std::size_t side_;
  Buffer window_, jump_;
};

}  // namespace purlex::maint
