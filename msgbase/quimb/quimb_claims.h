// The bytes of a data file that the frames named so far cover, kept in
// three bits for every 256 bytes whatever the base's size: a sound message
// frame is longer than 256 bytes, so two frames that share no bytes never
// start in the same slot, and one slot holds at most the end of one frame
// and the start of the next.  Only that meeting can leave it unsure
// whether two frames share bytes; such slots are settled later by a walk
// of the frames that meet in them.
#pragma once

#include <cstdint>

#include "support/memory.h"

namespace purlex::quimb {

class FrameClaims {
 public:
  enum Verdict { kApart, kShared };

  // For a data file of sqd_len bytes.  -1 with ERR_NO_MEMORY.
  int Init(std::uint64_t sqd_len);
  // Claims the frame [ofs, end) of message `number`.  tail_signature: the
  // data file holds a frame signature somewhere from the start of the
  // frame's last slot up to its end.  kShared when the frame shares bytes
  // with one claimed before; a slot it leaves unsure is kept to settle.
  Verdict Claim(std::uint32_t ofs, std::uint64_t end, bool tail_signature);

  // Unsure slots waiting to be settled, and whether one more claim might
  // find no room for those it leaves.
  bool Unsure() const { return unsure_used_ != 0; }
  bool UnsureFull() const { return unsure_used_ + 2 > unsure_room_; }
  // Settling: Meet is told of every frame claimed so far, then Settle
  // gives the message whose frame starts inside another's, or 0; either
  // way the unsure slots are done with.
  void BeginSettling();
  void Meet(std::uint32_t ofs, std::uint64_t end, std::uint32_t number);
  std::uint32_t Settle(std::uint32_t* ofs);

 private:
  struct Slot {
    std::uint32_t slot;
    std::uint32_t start_number;  // the message whose frame starts in it
    std::uint32_t start;
    std::uint64_t end;  // of the frame that ends in it
  };

  bool Test(int set, std::uint64_t slot) const;
  void Mark(int set, std::uint64_t slot);
  void NoteUnsure(std::uint64_t slot);
  Slot* Find(std::uint64_t slot);

  MemPtr<std::uint64_t[]> bits_;  // three sets of words_ words
  std::uint64_t words_ = 0;
  MemPtr<Slot[]> unsure_;
  std::uint32_t unsure_used_ = 0, unsure_room_ = 0;
};

// Unsure slots the claims hold before they are settled; tests lower it to
// settle half way through a small base.  0: the usual again.
void SetUnsureRoom(std::uint32_t slots);

}  // namespace purlex::quimb
