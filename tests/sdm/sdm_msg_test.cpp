// *.MSG messages: opening by number and neighbour, new numbers, reading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/sdm/sdm_internal.h"
#include "support/faults.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::faults::Arm;
using purlex::faults::Call;
using purlex::faults::Count;
using purlex::faults::Mode;
using purlex::sdm::Sdm;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using Numbers = std::vector<word>;

// Returned on failure by the calls that give a length, position or number. Zero can't serve there,
// because reading no text is a success that returns 0.
const dword kFail = 0xFFFFFFFFu;

// Reads up to the first NUL, so it suits only buffers known to be terminated. A control buffer
// that was too small has no NUL and must be compared by an explicit length.
std::string Str(const byte* p) { return reinterpret_cast<const char*>(p); }

using SdmOpenMsg = SdmAreaTest;

// The cursor need not stand on a listed message: from the gap at 2, next gives 3 and previous
// gives 1. Neighbours are compared at full width: previous from 70000 gives 40000, while 70000 cut
// to 16 bits would be 4464 and give 10.
TEST_F(SdmOpenMsg, NeighboursFollowTheList) {
  for (const char* n : {"1.msg", "3.msg", "10.msg", "40000.msg"}) Put(n);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  struct Case {
    dword cur;
    dword which;
    dword opened;  // 0: fails with ERR_NO_ENTRY
  } cases[] = {
      {3, MSGN_NEXT, 10},         {3, MSGN_PREVIOUS, 1},  {10, MSGN_NEXT, 40000},
      {40000, MSGN_NEXT, 0},      {1, MSGN_PREVIOUS, 0},  {0, MSGN_NEXT, 1},
      {2, MSGN_NEXT, 3},          {2, MSGN_PREVIOUS, 1},  {70000, MSGN_PREVIOUS, 40000},
      {40000, MSGN_PREVIOUS, 10}, {10, MSGN_CURRENT, 10}, {7, MSGN_CURRENT, 0},
  };
  for (const auto& c : cases) {
    // Set by hand to reach cursors that no successful open leaves behind, such as 0, the gap at 2,
    // or 70000.
    a->cur_msg = c.cur;
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, c.which);
    if (c.opened == 0) {
      EXPECT_EQ(m, nullptr) << c.cur << " " << c.which;
      EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
      continue;
    }
    ASSERT_NE(m, nullptr) << c.cur << " " << c.which;
    EXPECT_EQ(a->cur_msg, c.opened);
    XMSG x;
    // No text is asked for, so success returns 0 and the check can only be against kFail.
    EXPECT_NE(a->api->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), kFail);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
  }
}

TEST_F(SdmOpenMsg, UnlistedNumbersFailWithoutTouchingTheDisk) {
  Put("1.msg");
  Put("3.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // The scan made by opening the area has its own system calls. Clearing the counters after it
  // leaves only those of the failed opens to be counted.
  purlex::faults::Reset();
  for (dword n : {0u, 2u, 4u, 70000u}) {
    for (word mode : {MSGMODE_READ, MSGMODE_WRITE, MSGMODE_READWRITE}) {
      EXPECT_EQ(a->api->OpenMsg(a, mode, n), nullptr);
      EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
    }
  }
  EXPECT_EQ(purlex::faults::SystemCalls(), 0u);
  EXPECT_EQ(a->api->OpenMsg(nullptr, MSGMODE_READ, 1), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
}

// The spelling found by the area's scan has to be kept with the number. Trying 12.msg first and
// then 12.MSG would show here as two opens on a file system that tells case apart.
TEST_F(SdmOpenMsg, UpperCaseNamesOpenWithOneSystemCall) {
  Put("12.MSG");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  purlex::faults::Reset();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 12);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Count(Call::kOpen), 1u);
  EXPECT_EQ(Count(Call::kDirSearch), 0u) << "no directory search per message";
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

TEST_F(SdmOpenMsg, NewNumbersFollowTheHighestAndSkipOneInEchoAreas) {
  for (word type : {word(AREA_SDM), word(AREA_SDM | AREA_ECHO)}) {
    purlex::testing::TempDir d;
    MSG* a = MSGOPENAREA(d.path().c_str(), AREAMODE_EXISTING, type);
    ASSERT_NE(a, nullptr);
    // Number 1 is left free for the mark message in an echo area, so the first new message there
    // is 2. The mark does not count as a message: after 2 and 3 are made, num_msg is 3 - 2 + 1 =
    // 2.
    const dword first = (type & AREA_ECHO) ? 2 : 1;
    for (dword want : {first, first + 1}) {
      MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(a->cur_msg, want);
      EXPECT_EQ(a->high_msg, want);
      EXPECT_EQ(a->num_msg, want - first + 1);
      EXPECT_EQ(a->api->CloseMsg(m), 0);
      EXPECT_EQ(access((d / (std::to_string(want) + ".msg")).c_str(), F_OK), 0);
    }
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
  }
}

// The list knows only 10, so 11 is the first candidate. Both 11 and 12 turn out to be taken, and
// the new message becomes 13. The rescan on the way adds 11 to the list, because it holds a whole
// header, but leaves out 12.
TEST_F(SdmOpenMsg, NewNumberNeverTakesAFileAnotherProgramMade) {
  Put("10.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  Put("11.MSG");                                // a whole message, in upper case
  PutRaw("12.msg", "being written elsewhere");  // not a header yet
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 13u);
  EXPECT_EQ(Listed(a), (Numbers{10, 11, 13})) << "12 is too short to end the area";
  EXPECT_EQ(a->high_msg, 13u);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, 12), nullptr) << "no header yet";
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_EQ(Listed(a), (Numbers{10, 11, 13}));
  EXPECT_EQ(Get("12.msg"), "being written elsewhere");
  EXPECT_EQ(Get("11.MSG").size(), 190u);
  // Creating 11.msg would succeed beside 11.MSG where case matters, and one number would then have
  // two files.
  EXPECT_FALSE(Exists("11.msg"));
}

TEST_F(SdmOpenMsg, ARescanThatFindsNoMemoryKeepsTheList) {
  Put("10.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  Put("11.msg");
  // The second allocation of the create is the one that fails. The list must be replaced only once
  // the new one is complete, so 10 stays listed and 11 is not yet known.
  Arm(Call::kAlloc, 2, Mode::kFail, ENOMEM);  // after the handle: the rescan's list
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 0), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
  // Shows that the injected failure was really reached. It has to be asked before the reset, which
  // clears what is armed.
  EXPECT_FALSE(purlex::faults::Pending());
  purlex::faults::Reset();
  EXPECT_EQ(Listed(a), (Numbers{10}));
  EXPECT_EQ(a->num_msg, 1u);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 10);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

// Other programs may keep taking the next numbers: a poster tries every
// number that is left before it gives up.
TEST_F(SdmOpenMsg, NewNumberTriesEveryNumberLeft) {
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Set by hand so that the area need not hold 65000 files. The numbers left are 65001 to 65535,
  // which makes 535 tries.
  a->high_msg = 65000;
  Arm(Call::kOpen, 1, Mode::kFail, EEXIST, /*sticky=*/true);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 0), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_DISK_SPACE) << "no number is left";
  EXPECT_EQ(Count(Call::kOpen), 535u) << "each number above 65000 tried once";
  purlex::faults::Reset();
  // This fault hits one open only. If the poster went on to the next number, that open would
  // succeed and return a handle, so the null result shows that any error but "exists" ends the
  // search at once.
  Arm(Call::kOpen, 1, Mode::kFail, EACCES);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 0), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS) << "a folder we may not write";
  Arm(Call::kOpen, 1, Mode::kFail, EIO);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 0), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  purlex::faults::Reset();
  a->high_msg = 65535;
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 0), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_DISK_SPACE);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(Count(Call::kOpen), 0u) << "nothing tried";
}

// Covers a number with no file (50), one with a file (3) and one whose file is in upper case (12).
// Replacing keeps the existing spelling, and the list gains only the number that was new.
TEST_F(SdmOpenMsg, GivenNumbersAreCreatedOrReplaced) {
  Put("3.msg", {}, "old body");
  Put("12.MSG", {}, "old body");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  for (dword n : {50u, 3u, 12u}) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(a->cur_msg, n);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
  }
  EXPECT_EQ(Listed(a), (Numbers{3, 12, 50}));
  EXPECT_EQ(a->high_msg, 50u);
  EXPECT_EQ(Get("3.msg"), "");
  EXPECT_EQ(Get("12.MSG"), "") << "the existing file of the number is replaced";
  EXPECT_FALSE(Exists("12.msg"));
  EXPECT_TRUE(Exists("50.msg"));

  // The current message is looked up first and gives 0, which in a create means the next free
  // number: 50 is the highest, so 51 follows.
  a->cur_msg = 0;
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, MSGN_CURRENT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 51u) << "the current message 0 asks for a new one";
  EXPECT_EQ(a->api->CloseMsg(m), 0);

  // A number that does not fit 16 bits is refused, not cut to 4464. The count stays at 4, for
  // messages 3, 12, 50 and 51.
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, 70000), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(a->num_msg, 4u);
}

TEST_F(SdmOpenMsg, FailuresLeaveTheDiskAsItWas) {
  Put("3.msg", {}, "body");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  for (dword n : {0u, 3u}) {
    // The handle must be allocated before the file is made or cut. With the order reversed, a lack
    // of memory would leave an empty 4.msg behind or destroy the body of 3.msg, whose 194 bytes
    // are a header of 190 and a body of 4.
    Arm(Call::kAlloc, 1);
    EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_CREATE, n), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
    purlex::faults::Reset();
  }
  EXPECT_EQ(Get("3.msg").size(), 194u) << "not cut";
  EXPECT_FALSE(Exists("4.msg"));
  EXPECT_EQ(Listed(a), (Numbers{3}));

  // Only a message that is not there is ERR_NO_ENTRY.
  const struct {
    word mode;
    int error;
    word code;
  } refusals[] = {
      {MSGMODE_READ, EIO, ERR_BAD_FILE},      {MSGMODE_READ, EACCES, ERR_ACCESS},
      {MSGMODE_READ, EPERM, ERR_ACCESS},      {MSGMODE_READ, ENOENT, ERR_NO_ENTRY},
      {MSGMODE_CREATE, EIO, ERR_BAD_FILE},    {MSGMODE_CREATE, EACCES, ERR_ACCESS},
      {MSGMODE_READWRITE, EROFS, ERR_ACCESS},
  };
  for (const auto& r : refusals) {
    Arm(Call::kOpen, 1, Mode::kFail, r.error);
    EXPECT_EQ(a->api->OpenMsg(a, r.mode, 3), nullptr);
    EXPECT_EQ(msgbaseerr, r.code) << r.mode << " " << r.error;
  }
  purlex::faults::Reset();
  ASSERT_EQ(unlink(PathOf("3.msg").c_str()), 0);  // gone behind our back
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, 3), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  // Covers all the failed opens above: none may stay counted as an open handle.
  EXPECT_EQ(Sdm(a)->open_count, 0);
}

using SdmRead = SdmAreaTest;

// The first kludge ends in CR LF and the second in a bare CR. Both endings are dropped from the
// control block, where the \x01 of each line is what divides them, and neither may leak into the
// text "Hello".
constexpr char kTwoKludges[] = "\x01MSGID: 1:100/2 1a2b3c4d\r\n\x01PID: x\rHello";

TEST_F(SdmRead, HeaderAndControlWithoutText) {
  SdmFields f;
  // A tab inside a name has to come back as a space.
  f.to = "To\tYou";
  Put("1.msg", f, kTwoKludges);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  const std::string want = "\x01MSGID: 1:100/2 1a2b3c4d\x01PID: x";
  // The length includes the closing NUL, so a buffer of this size takes the whole block
  // terminated.
  EXPECT_EQ(m->sq->api->GetCtrlLen(m), want.size() + 1);
  XMSG x;
  byte ctrl[64];
  std::memset(ctrl, '#', sizeof ctrl);
  // Clears the reads made by the open. The zero counts below then show that ReadMsg serves the
  // header and kludges from what the handle already holds.
  purlex::faults::Reset();
  EXPECT_EQ(a->api->ReadMsg(m, &x, 0, 0, nullptr, sizeof ctrl, ctrl), 0u);
  EXPECT_EQ(Count(Call::kRead), 0u) << "header and kludges came with one read";
  EXPECT_EQ(Count(Call::kSeek), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrl), want.size() + 1), want + '\0');
  EXPECT_EQ(Str(x.to), "To You");
  EXPECT_EQ(m->cur_pos, 0u);
  EXPECT_EQ(m->sq->api->GetTextLen(m), 5u);
  EXPECT_EQ(msgbaseerr, ERR_NONE);

  // Eight bytes hold just "\x01MSGID: ", with no room left for a NUL. The header pointer may be
  // null when only the control block is wanted.
  byte small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(a->api->ReadMsg(m, nullptr, 0, 0, nullptr, sizeof small, small), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 8), want.substr(0, 8))
      << "as much as fits, without a NUL";
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

TEST_F(SdmRead, TextFollowsTheKludgesWhateverTheBuffer) {
  const std::string kludge = "\x01MSGID: 1:1/1 12345\r";  // 20 bytes
  ASSERT_EQ(kludge.size(), 20u);
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('A' + i % 26);
  Put("1.msg", {}, kludge + text);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Offsets count from the start of the text, after the 20 bytes of kludge. What comes back is the
  // smaller of max and what is left: from 250 with room for 100 it is 300 - 250 = 50, and at or
  // past the end it is 0.
  struct Case {
    dword offset, max, got;
  } cases[] = {{0, 1000, 300}, {0, 100, 100}, {50, 100, 100},
               {250, 100, 50}, {300, 100, 0}, {400, 10, 0}};
  for (const auto& c : cases) {
    // Each case is the first read of its handle.
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
    ASSERT_NE(m, nullptr);
    std::vector<byte> buf(c.max, '#');
    EXPECT_EQ(a->api->ReadMsg(m, nullptr, c.offset, c.max, buf.data(), 0, nullptr), c.got)
        << c.offset << "+" << c.max;
    // The offset is held to 300 because substr throws when it starts past the end of the string,
    // as 400 would.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.got),
              text.substr(std::min<dword>(c.offset, 300), c.got));
    // The position is not pulled back to the end of the text: reading at 400 gets nothing and
    // leaves it at 400.
    EXPECT_EQ(m->cur_pos, c.offset + c.got);
    EXPECT_EQ(m->sq->api->GetTextLen(m), 300u);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
  }
}

// Each line takes 31 bytes in the file, so the block is 1860 bytes and the text begins at 190 +
// 1860 = 2050. Without the 60 line ends the control block is 1800 bytes, or 1801 with its NUL.
TEST_F(SdmRead, AKludgeBlockLongerThanTheFirstChunkIsTakenWhole) {
  std::string block, want;
  for (int i = 0; i < 60; ++i) {
    const std::string line = "SEEN-BY: 250/" + std::to_string(1000 + i) + " 251/1 252/2";
    block += "\x01" + line + "\r";
    want += "\x01" + line;
  }
  ASSERT_GT(block.size(), 1500u);
  Put("1.msg", {}, block + "Body text");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  byte text[4];
  // Text is asked for first, with no control buffer. Even so the whole block has to be read, since
  // only its end tells where "Body" starts.
  EXPECT_EQ(a->api->ReadMsg(m, nullptr, 0, sizeof text, text, 0, nullptr), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "Body");
  EXPECT_EQ(m->sq->api->GetCtrlLen(m), want.size() + 1);
  EXPECT_EQ(m->sq->api->GetTextLen(m), 9u);
  std::vector<byte> ctrl(want.size() + 1);
  EXPECT_EQ(a->api->ReadMsg(m, nullptr, 0, 0, nullptr, ctrl.size(), ctrl.data()), 0u);
  EXPECT_EQ(Str(ctrl.data()), want);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

TEST_F(SdmRead, ZoneAndPointLinesCompleteTheAddressesOnEveryRead) {
  SdmFields f;
  f.dest_net = 100;
  f.dest_node = 5;
  f.orig_net = 250;
  f.orig_node = 10;
  // INTL names the destination first and the origin second; TOPT gives the destination's point and
  // FMPT the origin's. The literal is split before FMPT because F is a hex digit and would
  // otherwise be taken into the \x01 escape.
  Put("1.msg", f,
      "\x01INTL 1:100/5 3:250/10\r\x01TOPT 3\r\x01"
      "FMPT 7\r\x01PID: x\rText");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  // The second pass reads through the same handle after the address lines were taken out of the
  // control block. The zones and points must therefore be kept, or worked out again, and not be
  // lost after the first read.
  for (int pass = 0; pass < 2; ++pass) {
    XMSG x;
    byte ctrl[80];
    ASSERT_EQ(a->api->ReadMsg(m, &x, 0, 0, nullptr, sizeof ctrl, ctrl), 0u);
    EXPECT_EQ(x.dest.zone, 1) << pass;
    EXPECT_EQ(x.dest.point, 3);
    EXPECT_EQ(x.orig.zone, 3);
    EXPECT_EQ(x.orig.point, 7);
    EXPECT_EQ(Str(ctrl), "\x01PID: x") << "the lines applied are taken out";
    EXPECT_EQ(m->sq->api->GetCtrlLen(m), 8u);
  }
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

// A message with text but no kludges has a control block of just the NUL, length 1. A file that
// ends with its header has none at all, length 0.
TEST_F(SdmRead, LengthsOfShortMessages) {
  Put("1.msg", {}, "0123456789");
  Put("2.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m1 = a->api->OpenMsg(a, MSGMODE_READ, 1);
  MSGH* m2 = a->api->OpenMsg(a, MSGMODE_READ, 2);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->sq->api->GetTextLen(m1), 10u);
  EXPECT_EQ(m1->sq->api->GetCtrlLen(m1), 1u) << "an empty control block";
  EXPECT_EQ(m2->sq->api->GetTextLen(m2), 0u);
  EXPECT_EQ(m2->sq->api->GetCtrlLen(m2), 0u);
  byte buf[10];
  XMSG x;
  EXPECT_EQ(a->api->ReadMsg(m2, &x, 0, sizeof buf, buf, sizeof buf, buf), 0u);
  EXPECT_EQ(a->api->CloseMsg(m1), 0);
  EXPECT_EQ(a->api->CloseMsg(m2), 0);
}

TEST_F(SdmRead, FailedReadsAreReported) {
  Put("1.msg", {}, kTwoKludges);
  std::string block;
  for (int i = 0; i < 60; ++i) block += "\x01SEEN-BY: 250/" + std::to_string(1000 + i) + " 251/1\r";
  Put("2.msg", {}, block + "Hello");  // the kludges go on past the first read
  MSG* a = Open();
  ASSERT_NE(a, nullptr);

  // The header and first kludges are read at open.
  Arm(Call::kRead, 1);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, 1), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  purlex::faults::Reset();
  EXPECT_EQ(Listed(a), (Numbers{1, 2})) << "a failed read is no short file";
  EXPECT_EQ(Sdm(a)->open_count, 0);

  XMSG x;
  byte buf[16];
  // nth counts from the Arm call, after the open has made its own read. For message 1 the next
  // read is already the text; for message 2 the rest of the kludges comes first and the text
  // second. The header flag says whether the header is asked for as well.
  struct Case {
    dword number;
    Call call;
    std::uint64_t nth;
    bool header;
    word error;
  } cases[] = {
      {1, Call::kRead, 1, true, ERR_BAD_FILE},     // the text
      {2, Call::kRead, 1, false, ERR_BAD_FILE},    // the rest of the kludges
      {2, Call::kRead, 2, true, ERR_BAD_FILE},     // the text
      {2, Call::kAlloc, 1, false, ERR_NO_MEMORY},  // room to read the kludges
      {2, Call::kAlloc, 2, true, ERR_NO_MEMORY},   // room to keep them
  };
  for (const auto& c : cases) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, c.number);
    ASSERT_NE(m, nullptr);
    // A value that a good read here would not leave, since that ends at 5. Finding 7 afterwards
    // shows that the failed read did not move the position.
    m->cur_pos = 7;
    Arm(c.call, c.nth);
    EXPECT_EQ(a->api->ReadMsg(m, c.header ? &x : nullptr, 0, sizeof buf, buf, 0, nullptr), kFail)
        << c.number << " " << static_cast<int>(c.call) << " " << c.nth;
    EXPECT_EQ(msgbaseerr, c.error);
    EXPECT_EQ(m->cur_pos, 7u);
    purlex::faults::Reset();
    // Repeated on the same handle: a failure may not leave half-read kludges or a wrong text start
    // behind.
    EXPECT_EQ(a->api->ReadMsg(m, &x, 0, sizeof buf, buf, 0, nullptr), 5u) << "works again";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "Hello");
    EXPECT_EQ(a->api->CloseMsg(m), 0);
  }

  // A header that is not there yet: a new message before its first write.
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->api->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), kFail) << "no header";
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(a->api->ReadMsg(nullptr, &x, 0, 0, nullptr, 0, nullptr), kFail);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

using SdmPositions = SdmAreaTest;

TEST_F(SdmPositions, CurPosAndUids) {
  for (const char* n : {"1.msg", "3.msg", "5.msg", "40000.msg"}) Put(n);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // In this kind of area a uid is the message number itself, and 0 stands for no match. At or
  // below 70000 gives 40000; if the uid were cut to 16 bits, 4464, the answer would be 5.
  struct Case {
    dword uid;
    word match;
    dword number;
  } cases[] = {
      {4, UIDMATCH_EQUAL, 0},           {4, UIDMATCH_AT_OR_ABOVE, 5},
      {4, UIDMATCH_AT_OR_BELOW, 3},     {6, UIDMATCH_AT_OR_ABOVE, 40000},
      {40001, UIDMATCH_AT_OR_ABOVE, 0}, {3, UIDMATCH_AT_OR_BELOW, 3},
      {0, UIDMATCH_AT_OR_BELOW, 0},     {70000, UIDMATCH_AT_OR_BELOW, 40000},
      {70000, UIDMATCH_EQUAL, 0},       {40000, UIDMATCH_EQUAL, 40000},
      {4464, UIDMATCH_EQUAL, 0},
  };
  for (const auto& c : cases) {
    // A stale error is planted so that a successful lookup has to clear it.
    msgbaseerr = ERR_BAD_FILE;
    EXPECT_EQ(a->api->UidToMsgn(a, c.uid, c.match), c.number) << c.uid << "/" << c.match;
    EXPECT_EQ(msgbaseerr, c.number ? ERR_NONE : ERR_NO_ENTRY);
  }
  EXPECT_EQ(a->api->UidToMsgn(nullptr, 1, 0), kFail);
  EXPECT_EQ(a->api->MsgnToUid(a, 77), 77u) << "listed or not";
  EXPECT_EQ(a->api->MsgnToUid(nullptr, 77), kFail);

  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 3);
  ASSERT_NE(m, nullptr);
  // The message has no text, so 42 lies past its end: the position is stored without being checked
  // against the length.
  EXPECT_EQ(a->api->SetCurPos(m, 42), 0);
  EXPECT_EQ(a->api->GetCurPos(m), 42u);
  // A null handle shows only in msgbaseerr here, since the return value is 0 as on success.
  EXPECT_EQ(a->api->SetCurPos(nullptr, 1), 0);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  EXPECT_EQ(a->api->GetCurPos(nullptr), kFail);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
}

}  // namespace
