// Frames claimed slot by slot: every slot a frame covers but its last is
// in the first set; its last slot is in the second, and the third says
// whether a frame signature lies in the frame's part of that slot.  A
// frame that starts in a slot another frame ends in shares bytes with it
// only if its signature lies inside that other frame: with no signature
// there the two are apart, and otherwise the slot waits to be settled.
#include "msgbase/quimb/quimb_claims.h"

#include <algorithm>

#include "msgbase/handles.h"

namespace purlex::quimb {
namespace {

enum { kCovered, kEnds, kTail };

constexpr std::uint32_t kUnsureRoom = 8192;
std::uint32_t unsure_room = kUnsureRoom;

}  // namespace

void SetUnsureRoom(std::uint32_t slots) { unsure_room = slots >= 2 ? slots : kUnsureRoom; }

int FrameClaims::Init(std::uint64_t sqd_len) {
  words_ = ((sqd_len + 255) / 256 + 63) / 64 + 1;
  bits_ = MemNewZeroed<std::uint64_t[]>(3 * words_);
  unsure_room_ = unsure_room;
  unsure_ = MemNewZeroed<Slot[]>(unsure_room_);
  if (!bits_ || !unsure_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  return 0;
}

bool FrameClaims::Test(int set, std::uint64_t slot) const {
  return (bits_[static_cast<std::uint64_t>(set) * words_ + slot / 64] >> (slot % 64)) & 1u;
}

void FrameClaims::Mark(int set, std::uint64_t slot) {
  bits_[static_cast<std::uint64_t>(set) * words_ + slot / 64] |= std::uint64_t{1} << (slot % 64);
}

void FrameClaims::NoteUnsure(std::uint64_t slot) {
  unsure_[unsure_used_++] = Slot{static_cast<std::uint32_t>(slot), 0, 0, 0};
}

FrameClaims::Verdict FrameClaims::Claim(std::uint32_t ofs, std::uint64_t end, bool tail_signature) {
  const std::uint64_t first = ofs / 256, last = (end - 1) / 256;
  // A frame longer than a slot covers the last byte of its next to last
  // slot; so does any frame that runs through this one's last slot.
  for (std::uint64_t s = first; s < last; ++s)
    if (Test(kCovered, s)) return kShared;
  if (Test(kEnds, last)) return kShared;
  if (Test(kEnds, first) && Test(kTail, first)) NoteUnsure(first);
  if (Test(kCovered, last) && tail_signature) NoteUnsure(last);
  for (std::uint64_t s = first; s < last; ++s) Mark(kCovered, s);
  Mark(kEnds, last);
  if (tail_signature) Mark(kTail, last);
  return kApart;
}

void FrameClaims::BeginSettling() {
  std::sort(unsure_.get(), unsure_.get() + unsure_used_,
            [](const Slot& a, const Slot& b) { return a.slot < b.slot; });
}

FrameClaims::Slot* FrameClaims::Find(std::uint64_t slot) {
  Slot* const end = unsure_.get() + unsure_used_;
  Slot* at = std::lower_bound(unsure_.get(), end, slot,
                              [](const Slot& a, std::uint64_t s) { return a.slot < s; });
  return at != end && at->slot == slot ? at : nullptr;
}

void FrameClaims::Meet(std::uint32_t ofs, std::uint64_t end, std::uint32_t number) {
  if (Slot* s = Find(ofs / 256)) {
    s->start = ofs;
    s->start_number = number;
  }
  if (Slot* s = Find((end - 1) / 256)) s->end = end;
}

std::uint32_t FrameClaims::Settle(std::uint32_t* ofs) {
  std::uint32_t found = 0;
  for (std::uint32_t k = 0; k < unsure_used_ && !found; ++k)
    if (unsure_[k].start < unsure_[k].end) {
      found = unsure_[k].start_number;
      *ofs = unsure_[k].start;
    }
  unsure_used_ = 0;
  return found;
}

}  // namespace purlex::quimb
