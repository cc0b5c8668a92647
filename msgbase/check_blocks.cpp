/*
 * Serves byte ranges of a file from one held block, refilled when a request falls outside it.
 */
#include "msgbase/check_blocks.h"

#include <algorithm>

#include "support/platform.h"

namespace purlex::check {

const unsigned char* BlockReader::Get(std::uint64_t at, std::size_t n) {
  if (held_ >= n && at >= at_ && at - at_ <= held_ - n) return block_.get() + (at - at_);
  if (n > kBlock || at + n > len_) return nullptr;
  if (!block_) block_.reset(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (!block_) {
    no_memory_ = true;
    return nullptr;
  }
  // With 1 MiB held from 0, a request at 2 MiB or beyond reads just n bytes; a nearer or earlier
  // one refills the block.
  const bool near = at < at_ + held_ + kBlock;
  const std::size_t want =
      near ? static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, len_ - at)) : n;
  const std::int64_t got = sys::PRead(fd_, block_.get(), want, at);
  at_ = at;
  held_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (held_ >= n) return block_.get();
  failed_ = got < 0;
  return nullptr;
}

}  // namespace purlex::check
