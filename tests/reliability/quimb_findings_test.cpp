// Faults found in the Quimb driver by fuzzing, fault sweeps and damaged
// bases, each as the smallest case that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

constexpr std::size_t kMsgCount = 4, kTopMsgn = 8, kMsgHead = 104,
                      kFileEnd = 120, kFrameHeaderSize = 130, kPrev = 8;

class QuimbFinding : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    base_ = dir_ / "base";
    RemoveTree(sqd());
    RemoveTree(sqi());
    MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    for (std::uint32_t tag = 1; tag <= 4; ++tag)
      ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
    for (std::uint32_t i = 0; i < 4; ++i) frames_[i] = GetU32At(sqi(), i * 12);
  }

  std::string sqd() const { return base_ + ".sqd"; }
  std::string sqi() const { return base_ + ".sqi"; }

  // The letters read back through the library, intact, and nothing else.
  void ExpectLetters(const std::vector<std::uint32_t>& tags) {
    std::vector<Seen> seen;
    ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
    Expectation expect;
    for (std::uint32_t t : tags) expect.must[t] = MakeLetter(t);
    for (const std::string& d : Compare(seen, expect)) ADD_FAILURE() << d;
  }

  void SetCounts(std::uint32_t n) {
    PutU32At(sqd(), kMsgCount, n);
    PutU32At(sqd(), kTopMsgn, n);
  }

  // Posts a letter on an unlocked (or locked) area; its result.
  int PostOne(const Letter& l, bool lock) {
    MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    if (!area) return -2;
    if (lock) {
      EXPECT_EQ(area->api->Lock(area), 0);
    }
    const int rc = Post(area, l);
    EXPECT_EQ(area->api->CloseArea(area), 0);
    return rc;
  }

  std::vector<Seen> Contents() {
    std::vector<Seen> seen;
    EXPECT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
    return seen;
  }

  TempDir dir_;
  std::string base_;
  std::uint32_t frames_[4] = {};
};

// Q1: a header whose counts run past the index made an unlocked write
// store the new entry at count x 12, far past the end of the .sqi: a
// sparse gap of empty entries (up to 48 GiB) that no message fills.
TEST_F(QuimbFinding, DISABLED_CountsPastTheIndexDoNotStretchIt) {
  SetCounts(1000000);
  const std::int64_t before = FileSize(sqi());
  if (PostOne(MakeLetter(9), false) != 0) {
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
  EXPECT_LE(FileSize(sqi()), before + 12);
}

// Q2: a header whose counts lie below the index made a new message take
// the index slot of a stored one: that message dropped out of the index
// and the new one could not be reached either.
TEST_F(QuimbFinding, DISABLED_CountsBelowTheIndexLoseNoMessage) {
  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "locked" : "unlocked");
    SetUp();
    SetCounts(2);
    const Letter l = MakeLetter(10);
    const bool posted = PostOne(l, lock) == 0;
    if (!posted) {
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    }
    // The stored letters stay where the index has them.
    for (std::uint32_t tag = 1; tag <= 4; ++tag)
      EXPECT_EQ(GetU32At(sqi(), (tag - 1) * 12), frames_[tag - 1]) << tag;
    if (posted) {
      std::vector<Seen> seen;
      ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
      bool found = false;
      for (const Seen& s : seen) found = found || Intact(s, l);
      EXPECT_TRUE(found) << "the write returned 0 but the letter is lost";
    }
  }
}

// Q3: the new frame goes at file_end whatever the file's length: past the
// end it makes a sparse file of gigabytes, before the end it overwrites
// stored messages.
TEST_F(QuimbFinding, DISABLED_FileEndPastTheFileDoesNotStretchIt) {
  PutU32At(sqd(), kFileEnd, 0xF0000000u);
  const std::int64_t before = FileSize(sqd());
  PostOne(MakeLetter(11), false);
  EXPECT_LE(FileSize(sqd()), before + 4096);
}

TEST_F(QuimbFinding, DISABLED_FileEndBeforeTheLastFrameOverwritesNothing) {
  PutU32At(sqd(), kFileEnd, frames_[1]);
  PostOne(MakeLetter(12), false);
  ExpectLetters({1, 2, 3, 4});
}

// Q4: a kill unlinked through a back link that its neighbour contradicts:
// the chain became a loop and message 1 led to the freed frame.
TEST_F(QuimbFinding, DISABLED_KillWithAContradictingBackLinkLosesNothing) {
  PutU32At(sqd(), frames_[1] + kPrev, frames_[3]);  // 2 <- 4 instead of 1
  MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->Lock(area), 0);
  const bool killed = area->api->KillMsg(area, 2) == 0;
  if (!killed) {
    EXPECT_EQ(msgbaseerr, ERR_BAD_CHAIN);
  }
  ASSERT_EQ(area->api->CloseArea(area), 0);
  if (killed)
    ExpectLetters({1, 3, 4});
  else
    ExpectLetters({1, 2, 3, 4});
}

// Q5: with msg_head damaged, message 1 never opens, and killing it moves
// the next message into the unreadable number.
TEST_F(QuimbFinding, DISABLED_HeadPastTheEndHidesNoMessage) {
  PutU32At(sqd(), kMsgHead, 0xFFFFFF00u);
  MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->Lock(area), 0);
  const bool killed = area->api->KillMsg(area, 1) == 0;
  ASSERT_EQ(area->api->CloseArea(area), 0);
  if (killed)
    ExpectLetters({2, 3, 4});
  else
    ExpectLetters({1, 2, 3, 4});
}

// Q6: a frame header size other than the 28 bytes this library writes
// placed every data area elsewhere: headers and texts read from the wrong
// bytes, and each new message cost a 64 KiB gap.
TEST_F(QuimbFinding, DISABLED_FrameHeaderSizeOtherThan28IsRefused) {
  for (std::uint16_t size : {27, 29, 0xFFFF}) {
    SCOPED_TRACE(size);
    PutU16At(sqd(), kFrameHeaderSize, size);
    EXPECT_EQ(MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB),
              nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
}

}  // namespace
}  // namespace purlex::reliability
