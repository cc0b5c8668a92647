/*
 * Serves small reads of a file from two buffers: window_ for reads that go forward, and jump_,
 * used when a side size was given, for the others. Get looks in both before Fill reads from the
 * file.
 */
#include "msgbase/maint/read_window.h"

#include "msgbase/handles.h"
#include "support/platform.h"

namespace purlex::maint {

const unsigned char* ReadWindow::Get(std::uint64_t at, std::size_t n) {
  if (const unsigned char* p = window_.Holds(at, n)) return p;
  if (const unsigned char* p = jump_.Holds(at, n)) return p;
  // With 1 MiB held from offset 0, a read at up to 2 MiB follows on.
  const bool follows =
      window_.have == 0 || (at >= window_.at && at <= window_.at + window_.have + kSize);
  if (side_ == 0 || follows) return Fill(window_, at, n, kSize);
  return Fill(jump_, at, n, n > side_ ? n : side_);
}

const unsigned char* ReadWindow::Fill(Buffer& b, std::uint64_t at, std::size_t n,
                                      std::size_t want) {
  if (!b.data) b.data.reset(static_cast<unsigned char*>(MemAlloc(kSize)));
  if (!b.data) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  // Emptied first, so that after a failed read Holds cannot match the old range.
  b.have = 0;
  const std::uint64_t left = at < len_ ? len_ - at : 0;
  if (n == 0 || n > kSize || n > left) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  if (want > left) want = static_cast<std::size_t>(left);
  const std::int64_t got = sys::PRead(fd_, b.data.get(), want, at);
  if (got < 0 || static_cast<std::uint64_t>(got) < n) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  b.at = at;
  b.have = static_cast<std::size_t>(got);
  return b.data.get();
}

}  // namespace purlex::maint
