// What a pack that moves pieces of a file down in place (see journal.h)
// decides by: how far down a piece must go to be moved rather than
// carried in the journal, and which of the pieces still to write may move.
#pragma once

#include <cstddef>
#include <cstdint>

namespace purlex::maint {

// A piece moves in place only when it goes this far down: each durable
// mark of the moves lets the writing go on by at least that much, so
// there are at most about 32 of them (the closer ones go through the
// journal).
inline std::uint64_t MoveGap(std::uint64_t file_len) {
  constexpr std::uint64_t kMarksAbout = 32;
  constexpr std::uint64_t kMoveGapMax = 8u << 20;
  const std::uint64_t g = file_len / kMarksAbout;
  return g < 1 ? 1 : g > kMoveGapMax ? kMoveGapMax : g;
}

// The pieces not yet written, in the order they go, and the lowest source
// among all but the first: a piece moves only when none of the next few
// comes from below its end, so that one stored out of order (rewritten,
// and so appended at the end of the file) does not keep every piece after
// it from moving.  T has a u64 `from`.
template <class T>
class MoveQueue {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  bool full() const { return n_ == kAhead; }
  bool empty() const { return n_ == 0; }
  void Push(const T& t) {
    const std::size_t at = (head_ + n_++) % kAhead;
    q_[at] = t;
    // Sources ascend along low_: its first is the lowest of all queued.
    while (low_n_ > 0 && q_[low_[(low_head_ + low_n_ - 1) % kAhead]].from >= t.from) --low_n_;
    low_[(low_head_ + low_n_++) % kAhead] = at;
  }
  // The first piece, taken off; *lowest_after the lowest source of the
  // others (kNone when there are none).
  T Pop(std::uint64_t* lowest_after) {
    const T t = q_[head_];
    if (low_n_ > 0 && low_[low_head_] == head_) {
      low_head_ = (low_head_ + 1) % kAhead;
      --low_n_;
    }
    head_ = (head_ + 1) % kAhead;
    --n_;
    *lowest_after = low_n_ > 0 ? q_[low_[low_head_]].from : kNone;
    return t;
  }

 private:
  static constexpr std::size_t kAhead = 64;
  T q_[kAhead];
  std::size_t head_ = 0, n_ = 0;
  std::size_t low_[kAhead];  // places in q_, by ascending source
  std::size_t low_head_ = 0, low_n_ = 0;
};

}  // namespace purlex::maint
