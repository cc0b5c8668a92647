// Killing Quimb messages: the chains, the index and the numbering after a
// kill, the current position, and kills on damaged bases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;
namespace faults = purlex::faults;
using faults::Call;
namespace base = purlex::testing::layout::quimb_base;

class QuimbKillTest : public QuimbTest {
 protected:
  // n messages addressed "m1".."mn", text "text of mK".
  MSG* Make(int n) {
    MSG* a = Open(AREAMODE_CREATE);
    for (int i = 1; i <= n; ++i) {
      const std::string to = "m" + std::to_string(i);
      EXPECT_EQ(QuimbAdd(a, QuimbHeader(to.c_str()), "", "text of " + to), 0);
    }
    frames_.clear();
    for (const auto& e : RawIndex(Sqi())) frames_.push_back(e.frame_ofs);
    return a;
  }
  std::string To(MSG* a, dword n) {
    QuimbMessage m;
    if (!QuimbRead(a, n, &m)) return "error " + std::to_string(msgbaseerr);
    return reinterpret_cast<char*>(m.header.to);
  }
  std::vector<std::uint32_t> frames_;  // as built: frames_[k] holds message k+1
};

TEST_F(QuimbKillTest, KillingTheOnlyMessageBytes) {
  for (bool locked : {false, true}) {
    MSG* a = Make(1);
    const std::string sqd = Sqd();
    if (locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    ASSERT_EQ(a->api->KillMsg(a, 1), 0);
    EXPECT_EQ(a->num_msg, 0u);
    EXPECT_EQ(a->high_msg, 0u);
    if (locked) {
      ASSERT_EQ(a->api->Unlock(a), 0);
    }
    EXPECT_EQ(Sqi(), std::string(12, '\0')) << "same length, one empty entry";
    const std::string after = Sqd();
    ASSERT_EQ(after.size(), sqd.size());
    // Only the frame's links/kind and the header's counts and chains move.
    std::string want = sqd;
    want.replace(0x04, 8, LeU32(0) + LeU32(0));
    want.replace(0x68, 16, LeU32(0) + LeU32(0) + LeU32(256) + LeU32(256));
    want.replace(256 + 24, 2, std::string("\x01\x00", 2));
    EXPECT_EQ(after, want);
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), "");
  }
}

TEST_F(QuimbKillTest, LaterMessagesMoveDownWithTheirUids) {
  MSG* a = Make(3);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(To(a, 1), "m2");
  EXPECT_EQ(To(a, 2), "m3");
  EXPECT_EQ(a->api->MsgnToUid(a, 1), 2u);
  EXPECT_EQ(a->api->MsgnToUid(a, 2), 3u);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.msg_head, frames_[1]);
  EXPECT_EQ(RawFrame(Sqd(), frames_[1]).prev_ofs, 0u);
  const auto idx = RawIndex(Sqi());
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[2].frame_ofs, 0u);
  EXPECT_EQ(idx[2].uid, 0u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbKillTest, KillingTheLastMessageMovesTheTail) {
  MSG* a = Make(3);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  Close(a);
  EXPECT_EQ(RawBaseHeader(Sqd()).msg_tail, frames_[1]);
  EXPECT_EQ(RawFrame(Sqd(), frames_[1]).next_ofs, 0u);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbKillTest, FreedFramesQueueInKillOrder) {
  MSG* a = Make(4);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);  // m3
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);  // m1
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  const std::string sqd = Sqd();
  const QuimbBaseHeader h = RawBaseHeader(sqd);
  EXPECT_EQ(h.free_head, frames_[2]);
  EXPECT_EQ(h.free_tail, frames_[0]);
  EXPECT_EQ(RawFrame(sqd, frames_[2]).next_ofs, frames_[0]);
  EXPECT_EQ(RawFrame(sqd, frames_[0]).prev_ofs, frames_[2]);
  EXPECT_EQ(RawFrame(sqd, frames_[0]).next_ofs, 0u);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbKillTest, NumbersWithoutAMessageAreRefusedUnchanged) {
  MSG* a = Make(0);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->KillMsg(a, 1), -1) << "empty area";
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  Close(a);
  a = Make(2);
  const auto before = SnapshotFiles(dir_.path());
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    for (dword n : {0u, 3u, 99u, 0xFFFFFFFFu}) {
      msgbaseerr = ERR_NONE;
      EXPECT_EQ(a->api->KillMsg(a, n), -1) << n;
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << n;
      EXPECT_EQ(a->num_msg, 2u);
    }
    if (locked) {
      ASSERT_EQ(a->api->Unlock(a), 0);
    }
  }
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

TEST_F(QuimbKillTest, TheCurrentPositionFollowsTheKill) {
  MSG* a = Make(4);
  ASSERT_EQ(To(a, 3), "m3");
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  EXPECT_EQ(a->cur_msg, 2u);
  EXPECT_EQ(To(a, 3), "m4") << "the message that followed the killed one";

  ASSERT_EQ(To(a, 1), "m1");
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(a->cur_msg, 0u) << "before the first message";
  EXPECT_EQ(To(a, 1), "m2");

  ASSERT_EQ(To(a, 2), "m4");
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);  // below the current one
  EXPECT_EQ(a->cur_msg, 1u);
  EXPECT_EQ(To(a, MSGN_CURRENT), "m4");
  Close(a);
}

TEST_F(QuimbKillTest, ScanningUpwardsSeesTheRenumberedMessages) {
  MSG* a = Make(6);
  ASSERT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(To(a, 4), "m4");
  ASSERT_EQ(a->api->KillMsg(a, 4), 0);
  EXPECT_EQ(To(a, 4), "m5") << "the follower carries the number now";
  EXPECT_EQ(To(a, 5), "m6");
  EXPECT_EQ(a->high_msg, 5u);
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbKillTest, HighWaterIsAUidAndSurvivesKills) {
  MSG* a = Make(3);
  ASSERT_EQ(a->api->SetHighWater(a, 2), 0);
  EXPECT_EQ(a->high_water, 2u);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(a->high_water, 2u);
  EXPECT_EQ(a->api->GetHighWater(a), 1u) << "m2 is number 1 now";
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 0u) << "nothing at or below it";
  Close(a);
  EXPECT_EQ(RawBaseHeader(Sqd()).hwm_uid, 2u);
}

TEST_F(QuimbKillTest, AFrameThatIsNotAMessageIsNotKilled) {
  MSG* a = Make(3);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  Close(a);
  // Entry 2 (message 2) now names the free frame of m3.
  PatchU32(path_ + ".sqi", 12, frames_[2]);
  const auto before = SnapshotFiles(dir_.path());
  a = Open(AREAMODE_EXISTING);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->KillMsg(a, 2), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  PatchU32(path_ + ".sqi", 12, 100);  // inside the base header
  EXPECT_EQ(a->api->KillMsg(a, 2), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  PatchU32(path_ + ".sqi", 12, frames_[2]);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before) << "nothing written";
}

// Links at odds with the index, as a crash or damage leaves them: the kill
// joins the neighbours the index names and the chain comes out whole.  A
// neighbour that holds no message refuses the kill, unchanged.
TEST_F(QuimbKillTest, LinksThatDisagreeAreMendedFromTheIndex) {
  struct Case {
    const char* what;
    int frame;  // whose header is patched (index into frames_)
    std::size_t field;
    int value;  // index into frames_, or -1 for 0
    word refused;
  } cases[] = {
      {"prev names a frame further back", 2, 8, 0, 0},
      {"next skips a message", 2, 4, -1, 0},
      {"the neighbour does not link back", 1, 4, 3, 0},
      {"the next neighbour does not link back", 3, 8, 0, 0},
      {"the next neighbour is no frame", 3, 0, -1, ERR_BAD_FILE},
      {"the next neighbour is a free frame", 3, 24, -2, ERR_BAD_CHAIN},
  };
  for (const Case& c : cases) {
    for (bool locked : {false, true}) {
      Close(Make(4));
      PatchU32(path_ + ".sqd", frames_[c.frame] + c.field,
               c.value == -2 ? SQ_FRAME_FREE
               : c.value < 0 ? 0
                             : frames_[c.value]);
      const auto before = SnapshotFiles(dir_.path());
      MSG* a = Open(AREAMODE_EXISTING);
      if (locked) {
        ASSERT_EQ(a->api->Lock(a), 0);
      }
      msgbaseerr = ERR_NONE;
      if (c.refused) {
        EXPECT_EQ(a->api->KillMsg(a, 3), -1) << c.what;
        EXPECT_EQ(msgbaseerr, c.refused) << c.what;
        EXPECT_EQ(a->num_msg, 4u);
        EXPECT_EQ(MSGDISCARDAREA(a), 0);
        EXPECT_EQ(SnapshotFiles(dir_.path()), before) << c.what;
        continue;
      }
      EXPECT_EQ(a->api->KillMsg(a, 3), 0) << c.what;
      Close(a);
      EXPECT_EQ(QuimbCheck(path_), "") << c.what << (locked ? ", locked" : "");
      a = Open(AREAMODE_EXISTING);
      EXPECT_EQ(To(a, 2), "m2") << c.what;
      EXPECT_EQ(To(a, 3), "m4") << c.what;
      Close(a);
    }
  }
}

// With the head pointer of the header damaged, message 1 is still found
// through the index, and killing it mends the head.
TEST_F(QuimbKillTest, ADamagedHeadHidesNoMessage) {
  Close(Make(3));
  PatchU32(path_ + ".sqd", base::kMsgHead, 0xFFFFFF00u);
  MSG* a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(To(a, 1), "m1");
  EXPECT_EQ(To(a, 2), "m2");
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
  a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(To(a, 1), "m2");
  EXPECT_EQ(To(a, 2), "m3");
  Close(a);
}

TEST_F(QuimbKillTest, ABrokenFreeChainTailIsNotWrittenThrough) {
  MSG* a = Make(3);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);  // free chain: frame of m1
  Close(a);
  // The header's free tail names m2's frame, a message.
  PatchU32(path_ + ".sqd", base::kFreeTail, frames_[1]);
  const QuimbFrameHeader m2 = RawFrame(Sqd(), frames_[1]);
  a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);  // m3
  EXPECT_EQ(To(a, 1), "m2");
  Close(a);
  const QuimbFrameHeader after = RawFrame(Sqd(), frames_[1]);
  EXPECT_EQ(after.frame_kind, SQ_FRAME_MESSAGE);
  EXPECT_EQ(after.next_ofs, 0u) << "only the unlink touched it";
  EXPECT_EQ(after.prev_ofs, m2.prev_ofs);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.free_head, frames_[2]) << "a fresh chain of the killed frame";
  EXPECT_EQ(h.free_tail, frames_[2]);
}

// Under the lock the index goes to disk only at Unlock, so a killed frame
// joins the free chain only then: a process that dies in between must not
// leave a frame that is free while the index on disk still names it.
TEST_F(QuimbKillTest, UnderTheLockAFrameIsFreedOnceTheIndexIsWrittenBack) {
  Close(Make(3));
  const std::string sqi = Sqi();
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  EXPECT_EQ(Sqi(), sqi);
  EXPECT_EQ(RawFrame(Sqd(), frames_[1]).frame_kind, SQ_FRAME_MESSAGE) << "not yet free";
  EXPECT_EQ(RawBaseHeader(Sqd()).free_head, 0u);
  ASSERT_EQ(a->api->Unlock(a), 0);
  const QuimbFrameHeader f = RawFrame(Sqd(), frames_[1]);
  EXPECT_EQ(f.frame_kind, SQ_FRAME_FREE);
  EXPECT_EQ(f.next_ofs, 0u);
  EXPECT_EQ(f.prev_ofs, 0u);
  EXPECT_EQ(RawBaseHeader(Sqd()).free_head, frames_[1]);
  EXPECT_EQ(RawBaseHeader(Sqd()).free_tail, frames_[1]);
  EXPECT_EQ(Sqi(), sqi.substr(0, 12) + sqi.substr(24) + std::string(12, '\0'));
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");

  // Killed under the lock, then the process is gone: the message stays
  // where the index names it, and no new message takes its frame.
  a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(To(a, 1), "m1");
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "t"), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("newer"), "", "t"), 0);
  Close(a);
  for (const QuimbIndexEntry& e : RawIndex(Sqi())) {
    if (e.uid > 3) {
      EXPECT_NE(e.frame_ofs, frames_[0]);
    }
  }
  a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(To(a, 1), "m1");
  EXPECT_EQ(To(a, 3), "new");
  EXPECT_EQ(To(a, 4), "newer");
  Close(a);
}

// Kills under the lock take their entries out of the in-memory index in
// any order, read and post in between: the area comes out numbered as the
// same kills made one at a time without the lock leave it (only the new
// message's frame differs: unlocked, it reuses a killed one).
TEST_F(QuimbKillTest, ABatchOfKillsInAnyOrderNumbersAsSingleKillsDo) {
  const std::vector<dword> kills = {9, 3, 4, 9, 1};  // down, up, up, down
  auto run = [&](bool locked) {
    MSG* a = Make(12);
    if (locked) {
      EXPECT_EQ(a->api->Lock(a), 0);
    }
    for (std::size_t i = 0; i < kills.size(); ++i) {
      EXPECT_EQ(a->api->KillMsg(a, kills[i]), 0) << i;
      if (i == 2) {
        EXPECT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "t"), 0);
      }
    }
    EXPECT_EQ(To(a, 2), "m4");
    EXPECT_EQ(To(a, 8), "new");
    if (locked) {
      EXPECT_EQ(a->api->Unlock(a), 0);
    }
    std::string seen;
    for (dword n = 1; n <= a->high_msg; ++n) seen += To(a, n) + " ";
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), "");
    for (const QuimbIndexEntry& e : RawIndex(Sqi()))
      seen += std::to_string(e.uid) + (e.frame_ofs ? "," : "-");
    return seen;
  };
  const std::string single = run(false);
  EXPECT_EQ(run(true), single);
  EXPECT_EQ(single.substr(0, single.find("new") + 3), "m2 m4 m6 m7 m8 m10 m11 new");
}

TEST_F(QuimbKillTest, FailuresOfAnUnlockedKill) {
  MSG* a = Make(3);
  const auto before = SnapshotFiles(dir_.path());
  // Index load: no memory.
  faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(a->api->KillMsg(a, 2), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
  faults::Reset();
  // The header, then the index, then the frame cannot be read.
  for (int nth = 1; nth <= 3; ++nth) {
    faults::Arm(Call::kRead, static_cast<unsigned>(nth));
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(a->api->KillMsg(a, 2), -1) << nth;
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << nth;
    faults::Reset();
  }
  EXPECT_EQ(a->num_msg, 3u);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
  // The lock is given back after each failure.
  MSG* b = Open(AREAMODE_EXISTING);
  EXPECT_EQ(b->api->Lock(b), 0);
  EXPECT_EQ(MSGDISCARDAREA(b), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

}  // namespace
