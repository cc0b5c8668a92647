// A file a check reads in file order, a block at a time: records that lie
// close together come out of memory, not a read each, and a far jump
// reads only what it needs.  The check holds no lock, so what a read finds
// is judged like any other bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/memory.h"

namespace purlex::check {

class BlockReader {
 public:
  static constexpr std::size_t kBlock = 1u << 20;
  explicit BlockReader(int fd) : fd_(fd) {}
  // The file's length as the check found it: nothing past it is read.
  void set_length(std::uint64_t len) { len_ = len; }
  // n bytes (at most kBlock) at `at`, good until the next call; null when
  // the file holds fewer, when a read comes back short or fails (failed())
  // or when the heap refuses (no_memory()).
  const unsigned char* Get(std::uint64_t at, std::size_t n);
  bool failed() const { return failed_; }
  bool no_memory() const { return no_memory_; }

 private:
  int fd_;
  std::uint64_t len_ = 0;
  MemPtr<unsigned char> block_;
  std::uint64_t at_ = 0;
  std::size_t held_ = 0;
  bool failed_ = false;
  bool no_memory_ = false;
};

}  // namespace purlex::check
