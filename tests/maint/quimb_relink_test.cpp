// The layout repair keeps, worked by hand: frames stay at their offsets,
// the message chain follows the UIDs, a stretch too short for a header is
// slack of the frame before it, a longer one a free frame of its own, a
// frame that claims more than lies before the next one gives the rest up,
// and what lies after the last frame goes.
#include <gtest/gtest.h>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_relink.h"
#include "support/faults.h"

namespace purlex::quimb {
namespace {

FoundFrame Frame(std::uint32_t ofs, std::uint16_t kind, std::uint32_t data, std::uint32_t used) {
  QuimbFrameHeader h = BlankFrameHeader();
  h.frame_kind = kind;
  h.data_size = data;
  h.used_size = used;
  h.ctrl_size = kind == SQ_FRAME_MESSAGE ? 10 : 0;
  return FoundFrame{ofs, h, 0};
}

struct Want {
  std::uint32_t ofs, prev, next, data_size;
  std::uint16_t kind;
};

TEST(QuimbRelink, FramesStayAndTheChainsAreLinkedAroundThem) {
  MemArray<FoundFrame> frames;
  for (const FoundFrame& f :
       {Frame(256, SQ_FRAME_MESSAGE, 300, 280), Frame(594, SQ_FRAME_FREE, 100, 0),
        Frame(800, SQ_FRAME_MESSAGE, 2000, 300), Frame(1200, 5, 100, 40)})
    ASSERT_TRUE(frames.PushBack(f));
  frames[1].h.next_ofs = 722;  // already where the free chain leads
  MemArray<KeptMessage> kept;  // in UID order: the frame at 800 first
  ASSERT_TRUE(kept.PushBack(KeptMessage{800, 300, 10, 1, 0}));
  ASSERT_TRUE(kept.PushBack(KeptMessage{256, 280, 10, 2, 0}));
  RelinkPlan plan;
  ASSERT_EQ(PlanRelink(NewBaseHeader(), 2000, frames, kept, &plan), 1);
  const Want want[] = {{256, 800, 0, 310, SQ_FRAME_MESSAGE},  // 10 bytes of slack taken in
                       {594, 0, 722, 100, SQ_FRAME_FREE},
                       {722, 594, 1200, 50, SQ_FRAME_FREE},   // 78 bytes no frame covered
                       {800, 0, 256, 372, SQ_FRAME_MESSAGE},  // up to the next frame only
                       {1200, 722, 0, 100, SQ_FRAME_FREE}};   // no kind the format knows
  ASSERT_EQ(plan.pieces.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].ofs);
    const RelinkPiece& p = plan.pieces[i];
    EXPECT_EQ(p.ofs, want[i].ofs);
    EXPECT_EQ(p.h.prev_ofs, want[i].prev);
    EXPECT_EQ(p.h.next_ofs, want[i].next);
    EXPECT_EQ(p.h.data_size, want[i].data_size);
    EXPECT_EQ(p.h.frame_kind, want[i].kind);
    EXPECT_EQ(p.changed, want[i].ofs != 594) << "the free frame at 594 stays as it was";
  }
  EXPECT_EQ(plan.pieces[4].h.used_size, 0u);
  const QuimbBaseHeader& b = plan.header;
  EXPECT_EQ(b.msg_count, 2u);
  EXPECT_EQ(b.msg_head, 800u);
  EXPECT_EQ(b.msg_tail, 256u);
  EXPECT_EQ(b.free_head, 594u);
  EXPECT_EQ(b.free_tail, 1200u);
  EXPECT_EQ(b.file_end, 1328u) << "the 672 bytes after the last frame go";
}

// Too few bytes for a header before the first frame: the frames cannot
// stay, and the heap refusing at any step is an error, not a plan.
TEST(QuimbRelink, WhatCannotStayIsSaidAndNoMemoryIsAnError) {
  MemArray<FoundFrame> frames;
  MemArray<KeptMessage> kept;
  RelinkPlan plan;
  ASSERT_TRUE(frames.PushBack(Frame(266, SQ_FRAME_FREE, 100, 0)));
  EXPECT_EQ(PlanRelink(NewBaseHeader(), 1000, frames, kept, &plan), 0);

  // Two stretches no frame covers: more pieces than frames.
  frames.Clear();
  ASSERT_TRUE(frames.PushBack(Frame(300, SQ_FRAME_FREE, 100, 0)));
  ASSERT_TRUE(frames.PushBack(Frame(500, SQ_FRAME_FREE, 100, 0)));
  for (std::uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    RelinkPlan fresh;
    faults::Reset();
    faults::Arm(faults::Call::kAlloc, nth);
    msgbaseerr = ERR_NONE;
    const int rc = PlanRelink(NewBaseHeader(), 1000, frames, kept, &fresh);
    const bool fired = !faults::Pending();
    faults::Reset();
    EXPECT_EQ(rc, fired ? -1 : 1);
    if (fired) {
      EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
    } else {
      EXPECT_EQ(fresh.pieces.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace purlex::quimb
