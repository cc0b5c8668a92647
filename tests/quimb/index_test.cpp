// Quimb message numbering: numbers and UIDs, the high-water mark, and an
// in-memory index of any size.
#include <gtest/gtest.h>

#include <string>

#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;

using QuimbIndexTest = QuimbTest;

TEST_F(QuimbIndexTest, UidsAndNumbersConvertEitherWay) {
  MSG* a = Open();
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "t"), 0);
  // Leave the UIDs 5, 9 and 12 as messages 1 to 3.
  for (dword n = 12; n >= 1; --n) {
    // Walking down keeps the numbers still to be visited stable, because a kill renumbers only the
    // messages above it.
    const dword uid = a->api->MsgnToUid(a, n);
    if (uid != 5 && uid != 9 && uid != 12) {
      ASSERT_EQ(a->api->KillMsg(a, n), 0) << n;
    }
  }
  ASSERT_EQ(a->num_msg, 3u);
  ASSERT_EQ(a->api->MsgnToUid(a, 1), 5u);
  ASSERT_EQ(a->api->MsgnToUid(a, 2), 9u);
  ASSERT_EQ(a->api->MsgnToUid(a, 3), 12u);

  struct Case {
    // UID 10 falls between message 2 (UID 9) and message 3 (UID 12), so it has no exact match, 3
    // above and 2 below. UID 0 finds nothing for any match type, not even the first message above
    // it.
    dword uid, equal, above, below;
  } cases[] = {{9, 2, 2, 2}, {10, 0, 3, 2}, {4, 0, 1, 0}, {13, 0, 0, 3}, {0, 0, 0, 0}};
  // The second pass repeats the lookups under the lock, when the index is held in memory.
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    for (const Case& c : cases) {
      EXPECT_EQ(a->api->UidToMsgn(a, c.uid, UIDMATCH_EQUAL), c.equal) << c.uid;
      EXPECT_EQ(a->api->UidToMsgn(a, c.uid, UIDMATCH_AT_OR_ABOVE), c.above) << c.uid;
      EXPECT_EQ(a->api->UidToMsgn(a, c.uid, UIDMATCH_AT_OR_BELOW), c.below) << c.uid;
      EXPECT_EQ(a->api->UidToMsgn(a, c.uid, 7), c.equal) << "other types match exactly";
    }
    EXPECT_EQ(a->api->MsgnToUid(a, 0), 0u);
    // Cleared here so that the ERR_NO_ENTRY expected below can't be left over from an earlier
    // call.
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(a->api->MsgnToUid(a, 4), 0u) << "the zero slot left by the kills";
    if (locked) {
      EXPECT_EQ(a->api->MsgnToUid(a, 99), 0u);
      EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY) << "past the index in memory";
      ASSERT_EQ(a->api->Unlock(a), 0);
    }
  }
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbIndexTest, TrailingEmptySlotsAreAbsent) {
  MSG* a = Open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "t"), 0);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  // A kill empties the last slot but keeps the length: 3 entries of 12 bytes stay 36, while two
  // messages account for only 24. The file size therefore can't serve as the message count.
  EXPECT_EQ(Sqi().size(), 36u);
  EXPECT_LT(a->num_msg * 12, Sqi().size());
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->MsgnToUid(a, 3), 0u);
  EXPECT_EQ(msgbaseerr, ERR_NONE) << "an empty slot is no error";
  // A new message takes the first empty slot.
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("y"), "", "t"), 0);
  EXPECT_EQ(Sqi().size(), 36u);
  // The slot is reused but the UID is not: 3 went with the killed message, so the new one gets 4.
  EXPECT_EQ(a->api->MsgnToUid(a, 3), 4u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbIndexTest, HighWaterToANumberWithoutAMessageIsZero) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "t"), 0);
  ASSERT_EQ(a->api->SetHighWater(a, 1), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 1u);
  // Number 7 has no message and so no UID to store. The call still succeeds, and it replaces the
  // mark of 1 set above with 0.
  ASSERT_EQ(a->api->SetHighWater(a, 7), 0);
  EXPECT_EQ(a->high_water, 0u);
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  Close(a);
}

// The in-memory index has no 16-bit ceiling: far more than 5425 entries
// lock, grow, shrink and write back.
TEST_F(QuimbIndexTest, LargeIndexesLockAndGrow) {
  // 6000 entries of 12 bytes take 72000 bytes, more than a 16-bit size can hold.
  constexpr int kCount = 6000;
  MSG* a = Open();
  ASSERT_EQ(a->api->Lock(a), 0);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "t"), 0) << i;
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  EXPECT_EQ(Sqi().size(), kCount * 12u);
  // Reopening makes the lock load the whole index from disk instead of growing it entry by entry.
  a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(a->api->MsgnToUid(a, kCount), static_cast<dword>(kCount));
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  ASSERT_EQ(a->api->Unlock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0) << "an unlocked kill loads it too";
  EXPECT_EQ(a->num_msg, kCount - 2u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

}  // namespace
