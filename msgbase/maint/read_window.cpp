#include "msgbase/maint/read_window.h"

#include "msgbase/handles.h"
#include "support/platform.h"

namespace purlex::maint {

const unsigned char* ReadWindow::Get(std::uint64_t at, std::size_t n) {
  if (n > 0 && at >= at_ && at + n <= at_ + have_) return buf_.get() + (at - at_);
  if (!buf_) buf_.reset(static_cast<unsigned char*>(MemAlloc(kSize)));
  if (!buf_) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  have_ = 0;
  const std::uint64_t left = at < len_ ? len_ - at : 0;
  if (n == 0 || n > kSize || n > left) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  const std::size_t want = static_cast<std::size_t>(left < kSize ? left : kSize);
  const std::int64_t got = sys::PRead(fd_, buf_.get(), want, at);
  if (got < 0 || static_cast<std::uint64_t>(got) < n) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  at_ = at;
  have_ = static_cast<std::size_t>(got);
  return buf_.get();
}

}  // namespace purlex::maint
