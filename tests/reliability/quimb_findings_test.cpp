// Faults found in the Quimb driver by fuzzing, fault sweeps and damaged
// bases, each as the smallest case that shows it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using namespace testing::layout::quimb_base;
using testing::layout::quimb_frame::kPrev;

class QuimbFinding : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    base_ = dir_ / "base";
    RemoveTree(sqd());
    RemoveTree(sqi());
    MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    for (std::uint32_t tag = 1; tag <= 4; ++tag) ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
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

  // Runs op on a fresh base once for every call of `kind` it makes, that
  // call failing (or coming back short); then check(result) with the faults
  // off and the area closed.
  void EachCall(faults::Call kind, faults::Mode mode, bool lock, const std::function<int(MSG*)>& op,
                const std::function<void(int)>& check,
                const std::function<void(MSG*)>& prepare = nullptr) {
    for (std::uint64_t nth = 0, calls = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of kind " +
                   std::to_string(static_cast<int>(kind)) +
                   (mode == faults::Mode::kShort ? " (short)" : ""));
      SetUp();
      MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
      ASSERT_NE(area, nullptr);
      if (lock) {
        ASSERT_EQ(area->api->Lock(area), 0);
      }
      if (prepare) prepare(area);
      faults::Reset();
      if (nth) faults::Arm(kind, nth, mode);
      const int rc = op(area);
      if (!nth) calls = faults::Count(kind);
      faults::Reset();
      if (area->id == AREA_HANDLE_ID && area->api->CloseArea(area) != 0) {
        MSGDISCARDAREA(area);
      }
      if (nth) check(rc);
    }
  }

  // Replaces message `number` with the letter; the WriteMsg result.
  static int Replace(MSG* area, dword number, const Letter& l) {
    MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, number);
    if (!m) return -1;
    XMSG h = HeaderOf(l);
    std::string ctrl = l.ctrl, text = l.text;
    const int rc =
        area->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), text.size(),
                            text.size(), ctrl.size() + 1, reinterpret_cast<byte*>(ctrl.data()));
    const word err = msgbaseerr;
    area->api->CloseMsg(m);
    msgbaseerr = err;
    return rc;
  }

  void SetCounts(std::uint32_t n) {
    PatchU32(sqd(), kMsgCount, n);
    PatchU32(sqd(), kTopMsgn, n);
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
TEST_F(QuimbFinding, CountsPastTheIndexDoNotStretchIt) {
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
TEST_F(QuimbFinding, CountsBelowTheIndexLoseNoMessage) {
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
TEST_F(QuimbFinding, FileEndPastTheFileDoesNotStretchIt) {
  PatchU32(sqd(), kFileEnd, 0xF0000000u);
  const std::int64_t before = FileSize(sqd());
  PostOne(MakeLetter(11), false);
  EXPECT_LE(FileSize(sqd()), before + 4096);
}

TEST_F(QuimbFinding, FileEndBeforeTheLastFrameOverwritesNothing) {
  PatchU32(sqd(), kFileEnd, frames_[1]);
  PostOne(MakeLetter(12), false);
  ExpectLetters({1, 2, 3, 4});
}

// Q4: a kill unlinked through a back link that its neighbour contradicts:
// the chain became a loop and message 1 led to the freed frame.
TEST_F(QuimbFinding, KillWithAContradictingBackLinkLosesNothing) {
  PatchU32(sqd(), frames_[1] + kPrev, frames_[3]);  // 2 <- 4 instead of 1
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
TEST_F(QuimbFinding, HeadPastTheEndHidesNoMessage) {
  PatchU32(sqd(), kMsgHead, 0xFFFFFF00u);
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
TEST_F(QuimbFinding, FrameHeaderSizeOtherThan28IsRefused) {
  for (std::uint16_t size : {27, 29, 0xFFFF}) {
    SCOPED_TRACE(size);
    PatchU16(sqd(), kFrameHeaderSize, size);
    EXPECT_EQ(MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
}

// Q7: a creation whose first header write failed left a .sqd without a
// header that neither AREAMODE_EXISTING nor AREAMODE_CREATE_IF_MISSING
// would open again.
TEST_F(QuimbFinding, FailedCreationLeavesNoStump) {
  const std::string fresh = dir_ / "fresh";
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kFail, 5, true);
  MSG* area = MSGOPENAREA(fresh.c_str(), AREAMODE_CREATE_IF_MISSING, AREA_QUIMB);
  faults::Reset();
  ASSERT_EQ(area, nullptr);
  area = MSGOPENAREA(fresh.c_str(), AREAMODE_CREATE_IF_MISSING, AREA_QUIMB);
  ASSERT_NE(area, nullptr) << MSGERRTEXT(msgbaseerr);
  EXPECT_EQ(area->num_msg, 0u);
  area->api->CloseArea(area);
}

// Q8: when the lookup of the message to replace failed (a read error, no
// memory), the write added a new message instead, and reported success:
// the message to be replaced stayed, beside its replacement.
TEST_F(QuimbFinding, ReplacementThatCannotFindItsMessageFails) {
  for (faults::Call kind : {faults::Call::kRead, faults::Call::kAlloc}) {
    EachCall(
        kind, faults::Mode::kFail, false, [](MSG* a) { return Replace(a, 3, MakeLetter(203)); },
        [&](int rc) {
          if (rc == 0) {
            ExpectLetters({1, 2, 203, 4});
            return;
          }
          // A failed replacement leaves the message or its new copy,
          // never both.
          std::vector<Seen> seen;
          ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
          int copies = 0;
          for (const Seen& s : seen)
            copies += Intact(s, MakeLetter(3)) || Intact(s, MakeLetter(203));
          EXPECT_LE(copies, 1);
        });
  }
}

// Q10: Unlock, and CloseArea through it, returned 0 when the index could
// not be written back: the kill and the new message made under the lock
// were lost (the index still named the freed frame) with success reported.
TEST_F(QuimbFinding, UnlockReportsAFailedIndexWriteBack) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "CloseArea" : "Unlock");
    SetUp();
    MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->api->Lock(area), 0);
    ASSERT_EQ(area->api->KillMsg(area, 2), 0);
    faults::Reset();
    // Every write-back fails, retries included.
    faults::Arm(faults::Call::kWrite, 1, faults::Mode::kFail, 5, true);
    const int rc = close ? area->api->CloseArea(area) : area->api->Unlock(area);
    faults::Reset();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    if (rc != 0 && area->api->CloseArea(area) != 0) {
      MSGDISCARDAREA(area);
    }
  }
}

// Q11: a base-header write that came back short was not reported: the
// write (or kill) returned 0 over a torn header, whose later merges then
// miscounted the base, and in a purge lost the new message.
TEST_F(QuimbFinding, ShortBaseHeaderWriteIsReported) {
  EachCall(
      faults::Call::kWrite, faults::Mode::kShort, false,
      [](MSG* a) { return Post(a, MakeLetter(9)); },
      [&](int rc) {
        if (rc != 0) return;
        ExpectLetters({1, 2, 3, 4, 9});
        for (const std::string& p : CheckArea(base_, AREA_QUIMB))
          ADD_FAILURE() << "success, yet: " << p;
      });
}

// Q12: a replacement stored the index entry and the links before the
// message itself: when a later write failed, the number led to the reused
// free frame's old contents (a killed message came back) or the chain
// lost the messages behind the replaced one.
TEST_F(QuimbFinding, FailedReplacementKeepsOneCopy) {
  for (faults::Mode mode : {faults::Mode::kFail, faults::Mode::kShort}) {
    EachCall(
        faults::Call::kWrite, mode, false,
        // Message 3 (letter 4) is replaced by letter 203, which fits
        // into the frame letter 2 left free.
        [](MSG* a) { return Replace(a, 3, MakeLetter(203, 40)); },
        [&](int) {
          std::vector<Seen> seen;
          ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
          Expectation expect;
          expect.must[1] = MakeLetter(1);
          expect.must[3] = MakeLetter(3);
          expect.may[4] = MakeLetter(4);
          expect.may[203] = MakeLetter(203, 40);
          for (const std::string& d : Compare(seen, expect)) ADD_FAILURE() << d;
        },
        [](MSG* a) { ASSERT_EQ(a->api->KillMsg(a, 2), 0); });
  }
}

// Q13: a short read of the control information was not reported: the
// caller's buffer kept its old bytes, without a terminator, under a
// successful result.
TEST_F(QuimbFinding, ShortControlReadIsAnError) {
  MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, 2);
  ASSERT_NE(m, nullptr);
  const dword len = area->api->GetCtrlLen(m);
  std::vector<byte> ctrl(len, 0x55);
  faults::Reset();
  faults::Arm(faults::Call::kRead, 1, faults::Mode::kShort);
  const dword rc = area->api->ReadMsg(m, nullptr, 0, 0, nullptr, len, ctrl.data());
  faults::Reset();
  if (rc != 0xFFFFFFFFu)
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrl.data()), len - 1), MakeLetter(2).ctrl);
  else
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  area->api->CloseMsg(m);
  area->api->CloseArea(area);
}

// Q16: a kill under the lock put the frame on the free chain on disk at
// once, but its index entry went only at Unlock.  A process killed in
// between left the frame both free and indexed; the next post reused it,
// and two numbers then shared one frame (a kill of either frees the
// other's message).
TEST_F(QuimbFinding, CrashedLockedKillLeavesNoSharedFrame) {
  MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->KillMsg(area, 3), 0);  // a free chain to append to
  ASSERT_EQ(area->api->Lock(area), 0);
  ASSERT_EQ(area->api->KillMsg(area, 2), 0);
  // The process dies: nothing more reaches the disk.
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kFail, 5, true);
  MSGDISCARDAREA(area);
  faults::Reset();

  area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  // Small letters, to take the free frames: letter 3's, then letter 2's.
  ASSERT_EQ(Post(area, MakeLetter(9, 20)), 0);
  ASSERT_EQ(Post(area, MakeLetter(10, 20)), 0);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen, nullptr, true));
  Expectation expect;
  for (std::uint32_t t : {1, 4}) expect.must[t] = MakeLetter(t);
  expect.must[9] = MakeLetter(9, 20);
  expect.must[10] = MakeLetter(10, 20);
  expect.may[2] = MakeLetter(2);
  for (const std::string& d : Compare(seen, expect)) ADD_FAILURE() << d;
}

// Q17: a lock holder that died after writing back its index, before the
// header, left the header's msg_tail, file_end, next_uid and free_head
// naming the base as it was before its batch (a kill and a post: the
// count agrees).  The next post appended at the stale file_end, onto the
// dead batch's message, and was refused; the mend now takes all of them
// from the index.
TEST_F(QuimbFinding, PostMendsWhatADeadLockHolderLeft) {
  struct Case {
    const char* name;
    bool from_free_chain;  // the dead post took the free head frame
  };
  // Small letters take free frames.
  const auto letter = [](std::uint32_t t) {
    return t == 5 || t == 8 ? MakeLetter(t, 20) : MakeLetter(t);
  };
  for (const Case& c : {Case{"appended", false}, Case{"free head", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    std::vector<std::uint32_t> tags = {1, 2, 4};
    if (c.from_free_chain) {
      ASSERT_EQ(area->api->KillMsg(area, 3), 0);
      tags = {1, 4};
    }
    ASSERT_EQ(area->api->Lock(area), 0);
    ASSERT_EQ(area->api->KillMsg(area, c.from_free_chain ? 2 : 3), 0);
    ASSERT_EQ(Post(area, letter(5)), 0);
    // The index reaches the disk, then the process dies.
    faults::Reset();
    faults::Arm(faults::Call::kWrite, 2, faults::Mode::kFail, 5, true);
    area->api->Unlock(area);
    MSGDISCARDAREA(area);
    faults::Reset();
    tags.push_back(5);

    area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    for (std::uint32_t t : {6u, 7u}) {
      EXPECT_EQ(Post(area, letter(t)), 0) << "letter " << t << ": " << MSGERRTEXT(msgbaseerr);
      tags.push_back(t);
    }
    // Frees onto a chain whose recorded head and tail hold a message.
    EXPECT_EQ(area->api->KillMsg(area, 1), 0);
    tags.erase(tags.begin());
    EXPECT_EQ(Post(area, letter(8)), 0) << MSGERRTEXT(msgbaseerr);
    tags.push_back(8);
    std::set<UMSGID> uids;
    for (dword n = 1; n <= tags.size(); ++n) uids.insert(area->api->MsgnToUid(area, n));
    EXPECT_EQ(uids.size(), tags.size()) << "a uid given twice";
    ASSERT_EQ(area->api->CloseArea(area), 0);
    std::vector<Seen> seen;
    ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen));
    Expectation expect;
    for (std::uint32_t t : tags) expect.must[t] = letter(t);
    for (const std::string& d : Compare(seen, expect)) ADD_FAILURE() << d;
  }
}

// Q17, a kill: the dead lock holder's kill of the last message left the
// header's count one above the index, and a kill of the new last message
// found no neighbour behind it and was refused.
TEST_F(QuimbFinding, KillMendsACountADeadLockHolderLeft) {
  MSG* area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->Lock(area), 0);
  ASSERT_EQ(area->api->KillMsg(area, 4), 0);
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 2, faults::Mode::kFail, 5, true);
  area->api->Unlock(area);
  MSGDISCARDAREA(area);
  faults::Reset();

  area = MSGOPENAREA(base_.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->Lock(area), 0);
  EXPECT_EQ(area->api->KillMsg(area, 3), 0) << MSGERRTEXT(msgbaseerr);
  ASSERT_EQ(area->api->Unlock(area), 0);
  EXPECT_EQ(Post(area, MakeLetter(5)), 0) << MSGERRTEXT(msgbaseerr);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  ExpectLetters({1, 2, 5});
}

}  // namespace
}  // namespace purlex::reliability
