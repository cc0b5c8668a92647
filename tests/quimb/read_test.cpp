// Opening Quimb messages by number and along the links, reading them, and
// refusing what a damaged base would make us misread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;
namespace faults = purlex::faults;
using faults::Call;

// Checks reading of a small stored base through the area's function table. Each test starts from
// three messages written through one area handle and read through a second one, so nothing is
// current yet. Most checks go through Who, which opens, reads and closes one message and folds the
// outcome into a string, or hold a handle open to test partial reads. Damage is written straight
// into the files, and Reopen discards the area so that a later open starts from the patched bytes.
// Tests that count or fail system calls arm the fault counters just before the call they examine.
class QuimbReadTest : public QuimbTest {
 protected:
  // Three messages: "one", "two", "three"; with control information.
  void SetUp() override {
    QuimbTest::SetUp();
    MSG* a = Open();
    ASSERT_NE(a, nullptr);
    const char* names[] = {"one", "two", "three"};
    for (const char* n : names)
      ASSERT_EQ(
          QuimbAdd(a, QuimbHeader(n), std::string("\x01MSGID: ") + n, std::string("Text of ") + n),
          0);
    Close(a);
    area_ = Open(AREAMODE_EXISTING);
    ASSERT_NE(area_, nullptr);
    api_ = area_->api;
  }
  void TearDown() override {
    // Null when a test has closed the area itself; discarding it again would use a handle that is
    // gone.
    if (area_) {
      EXPECT_EQ(MSGDISCARDAREA(area_), 0);
    }
    QuimbTest::TearDown();
  }
  // The addressee of the message opened under n (closed again), or an
  // error text.
  std::string Who(dword n) {
    // A failed open and a failed read give different prefixes, so a test can tell at which step
    // damage was noticed. The handle is closed before the read's result is judged, so neither
    // outcome leaves a message open to block closing the area.
    MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, n);
    if (!m) return "error " + std::to_string(msgbaseerr);
    XMSG x;
    const dword r = api_->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
    api_->CloseMsg(m);
    if (r == 0xFFFFFFFFu) return "read error " + std::to_string(msgbaseerr);
    return reinterpret_cast<char*>(x.to);
  }
  void Reopen() {
    // A failed ASSERT here leaves only Reopen, not the test that called it.
    ASSERT_EQ(MSGDISCARDAREA(area_), 0);
    area_ = Open(AREAMODE_EXISTING);
    ASSERT_NE(area_, nullptr);
    api_ = area_->api;
  }
  // Read from the index file on each call, so it reports a patched entry as patched. Message
  // numbers start at 1 and entries at 0, hence n - 1.
  std::uint32_t FrameOf(dword n) { return RawIndex(Sqi()).at(n - 1).frame_ofs; }

  MSG* area_ = nullptr;
  const struct _apifuncs* api_ = nullptr;
};

TEST_F(QuimbReadTest, WalksForwardAndStopsAtTheEnd) {
  // The second round starts with message 3 current, left by the first, so its Who(1) is a jump by
  // number where the first round's was a step forward.
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_EQ(api_->Lock(area_), 0);
    }
    EXPECT_EQ(Who(1), "one");
    EXPECT_EQ(Who(2), "two");
    EXPECT_EQ(Who(3), "three");
    EXPECT_EQ(area_->cur_msg, 3u);
    EXPECT_EQ(Who(4), "error 5") << "no next frame";
    // A failed step past the end leaves the position on the last message, unlike the step back
    // before the first, which moves it to 0.
    EXPECT_EQ(area_->cur_msg, 3u);
    EXPECT_EQ(Who(1), "one") << "by number, through the index";
    EXPECT_EQ(Who(3), "three");
    EXPECT_EQ(Who(MSGN_PREVIOUS), "two");
    EXPECT_EQ(Who(MSGN_CURRENT), "two");
    EXPECT_EQ(Who(MSGN_NEXT), "three");
    if (locked) {
      ASSERT_EQ(api_->Unlock(area_), 0);
    }
  }
}

TEST_F(QuimbReadTest, StepsBeforeTheFirstMessage) {
  EXPECT_EQ(Who(MSGN_CURRENT), "error 5") << "nothing current after open";
  EXPECT_EQ(Who(1), "one");
  EXPECT_EQ(Who(MSGN_PREVIOUS), "error 5");
  // The open failed but the position still moved from 1 to 0, which is why the next step forward
  // finds message 1 and not message 2.
  EXPECT_EQ(area_->cur_msg, 0u) << "back before the first message";
  EXPECT_EQ(Who(MSGN_NEXT), "one");
  EXPECT_EQ(Who(0), "error 5");
}

TEST_F(QuimbReadTest, CreateModeChecksTheNumberAndTouchesNoFile) {
  const auto before = SnapshotFiles(dir_.path());
  // Counting starts here, so the zero checked below covers the refused opens as well as the
  // accepted one.
  faults::Reset();
  // Three messages exist, so 4 names nothing to replace; 0 below asks for a new message.
  EXPECT_EQ(api_->OpenMsg(area_, MSGMODE_CREATE, 4), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_EQ(api_->OpenMsg(area_, MSGMODE_CREATE, MSGN_NEXT), nullptr);
  MSGH* m = api_->OpenMsg(area_, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(faults::SystemCalls(), 0u);
  EXPECT_EQ(area_->cur_msg, 0u);
  XMSG x;
  byte text[10];
  // Cleared so that the code checked after the read must have been set by that read.
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(api_->ReadMsg(m, &x, 0, 0, text, 0, nullptr), 0xFFFFFFFFu) << "nothing to read back";
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  EXPECT_EQ(api_->WriteMsg(m, 1, nullptr, text, 5, 0, 0, nullptr), -1) << "append before any write";
  EXPECT_EQ(faults::SystemCalls(), 0u);
  EXPECT_EQ(api_->CloseMsg(m), 0);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

TEST_F(QuimbReadTest, ReadsHeaderControlAndTextInAnyCombination) {
  MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 2);
  ASSERT_NE(m, nullptr);
  const std::string text = "Text of two";
  EXPECT_EQ(api_->GetTextLen(m), text.size());
  // One byte for \x01, seven for "MSGID: ", three for "two" and the NUL: 12.
  EXPECT_EQ(api_->GetCtrlLen(m), 12u) << "with its NUL";

  XMSG x;
  std::memset(&x, 0, sizeof x);
  // 77 lies beyond the 11 bytes of text; the position is kept as given, not clamped.
  api_->SetCurPos(m, 77);
  EXPECT_EQ(api_->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(x.to), "two");
  EXPECT_EQ(api_->GetCurPos(m), 77u) << "a header alone leaves the position";

  char buf[64] = {};
  // With a buffer, a length of 0 asks for all the text from the offset on, here 11 bytes.
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, reinterpret_cast<byte*>(buf), 0, nullptr), text.size());
  EXPECT_EQ(std::string(buf), text);
  EXPECT_EQ(api_->GetCurPos(m), text.size());

  char ctrl[16];
  std::memset(ctrl, 'Z', sizeof ctrl);
  std::memset(buf, 0, sizeof buf);
  // Offset 5 in "Text of two" is the 'o', so three bytes give "of " and the position becomes 5 + 3
  // = 8. The 'Z' fill shows where the control copy stopped.
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 5, 3, reinterpret_cast<byte*>(buf), 5,
                          reinterpret_cast<byte*>(ctrl)),
            3u);
  EXPECT_EQ(std::string(ctrl, 6), "\x01MSGIZ") << "five bytes, no NUL added";
  EXPECT_EQ(std::string(buf), "of ");
  EXPECT_EQ(api_->GetCurPos(m), 8u);

  // An offset at the end (11) or past it (99) yields 0 bytes and not the error value.
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 11, 0, reinterpret_cast<byte*>(buf), 0, nullptr), 0u);
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 99, 0, reinterpret_cast<byte*>(buf), 0, nullptr), 0u);

  // Room for 16 bytes but only 12 are stored; the stored NUL is among them, so the result can be
  // compared as a string.
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, nullptr, sizeof ctrl, reinterpret_cast<byte*>(ctrl)),
            0u);
  EXPECT_STREQ(ctrl, "\x01MSGID: two");
  api_->CloseMsg(m);
}

TEST_F(QuimbReadTest, HeaderStringsComeBackTerminatedAndClean) {
  const std::uint32_t f = FrameOf(1);
  // The XMSG follows the 28-byte frame header. Inside it, from starts at 4, to at 40 and subj at
  // 76; the first two are 36 bytes long, subj 72.
  const std::size_t xmsg = f + 28;
  PatchFile(path_ + ".sqd", xmsg + 40, std::string(36, 'T'));                 // to: no NUL
  PatchFile(path_ + ".sqd", xmsg + 4, std::string("a\tb\x01\xe9\0\x02", 7));  // from
  // subj: control bytes all along, the last ones in its final bytes.
  std::string subj(72, 'S');
  // 1 + i % 31 stays within 1 to 31, so no NUL is planted that would end the subject early.
  for (std::size_t i = 2; i < subj.size(); i += 7) subj[i] = static_cast<char>(1 + i % 0x1F);
  subj[70] = '\x1b';
  PatchFile(path_ + ".sqd", xmsg + 76, subj);
  MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  XMSG x;
  ASSERT_EQ(api_->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(x.to)), std::string(35, 'T'));
  EXPECT_STREQ(reinterpret_cast<char*>(x.from), "a b \xe9");
  EXPECT_EQ(x.from[6], 0x02) << "bytes behind the NUL stay as stored";
  // Only 71 of the 72 bytes can survive, since the last one must become the NUL. Byte 70, the
  // planted \x1b, is thus the last that has to be blanked.
  std::string clean = subj.substr(0, 71);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(x.subj), 71), clean);
  EXPECT_EQ(x.subj[71], 0);
  api_->CloseMsg(m);
}

TEST_F(QuimbReadTest, LinksMustLeadToTheMessageTheNumberNames) {
  // Message 1's next link skips message 2 and names message 3's frame.
  PatchU32(path_ + ".sqd", FrameOf(1) + 4, FrameOf(3));
  // Makes message 1 current, so that opening 2 is a step forward, where the bad link could be
  // followed.
  EXPECT_EQ(Who(1), "one");
  EXPECT_EQ(Who(2), "two") << "unlocked too, the index names the frame for 2";
  Reopen();
  ASSERT_EQ(api_->Lock(area_), 0);
  EXPECT_EQ(Who(1), "one");
  EXPECT_EQ(Who(2), "two") << "under the lock the index names the frame for 2";
  EXPECT_EQ(area_->cur_msg, 2u);
  EXPECT_EQ(Who(3), "three");
  EXPECT_EQ(Who(MSGN_PREVIOUS), "two");
  ASSERT_EQ(api_->Unlock(area_), 0);
}

TEST_F(QuimbReadTest, LinksIntoFreeFramesOrBackToThemselvesAreRefused) {
  // A second handle on the same base does the kill, while area_ stays open from before it.
  MSG* w = Open(AREAMODE_EXISTING);
  ASSERT_EQ(w->api->KillMsg(w, 3), 0);  // frame of "three" is free now
  Close(w);
  const std::uint32_t freed = RawBaseHeader(Sqd()).free_head;
  PatchU32(path_ + ".sqd", FrameOf(2) + 4, freed);
  EXPECT_EQ(Who(1), "one");
  EXPECT_EQ(Who(2), "two");
  EXPECT_EQ(Who(3), "error 5") << "no message 3, whatever the link says";
  // Offset 4 of a frame header is its next link.
  PatchU32(path_ + ".sqd", FrameOf(2) + 4, FrameOf(2));
  EXPECT_EQ(Who(2), "two");
  EXPECT_EQ(Who(3), "error 5") << "next is the current frame itself";
  // An index that names the current frame again for the next number.
  PatchU32(path_ + ".sqi", 24, FrameOf(2));
  // Entries are 12 bytes, so offset 24 was the frame offset of entry 3. The error is now 6, not 5:
  // an entry is found but names the wrong frame.
  Reopen();
  EXPECT_EQ(Who(2), "two");
  EXPECT_EQ(Who(3), "error 6");

  // By number, a free frame opens but cannot be read.
  PatchU32(path_ + ".sqi", 12, freed);
  // Offset 12 is the frame offset of entry 2. After reopening nothing is current, so the open goes
  // by the index and not along a link.
  Reopen();
  MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 2);
  ASSERT_NE(m, nullptr);
  XMSG x;
  EXPECT_EQ(api_->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  api_->CloseMsg(m);
}

TEST_F(QuimbReadTest, DamagedFramesAreNotReadPastTheirBounds) {
  // Message 2 uses 238 + 12 + 11 = 261 bytes. The cases break the signature at 0, the used size at
  // 16 (65536 exceeds the frame, 100 cannot hold the 238-byte XMSG) and the control size at 20. A
  // bad signature fails the open; bad sizes fail only the read.
  struct Case {
    const char* what;
    std::size_t at;  // offset in the frame header
    std::uint32_t value;
    bool opens;
  } cases[] = {
      {"no signature", 0, 0x12345678u, false},
      {"used beyond data", 16, 0x10000u, true},
      {"control beyond used", 20, 0x7FFFFFFFu, true},
      {"used below an XMSG", 16, 100, true},
  };
  // Restored before each case, so that damage does not add up.
  const std::string good = Sqd();
  for (const Case& c : cases) {
    WriteFile(path_ + ".sqd", good);
    PatchU32(path_ + ".sqd", FrameOf(2) + c.at, c.value);
    MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 2);
    if (!c.opens) {
      EXPECT_EQ(m, nullptr) << c.what;
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << c.what;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.what;
    // Both lengths read 0, so a caller sizing a buffer from them does not get the damaged value.
    EXPECT_EQ(api_->GetTextLen(m), 0u) << c.what;
    EXPECT_EQ(api_->GetCtrlLen(m), 0u) << c.what;
    XMSG x;
    char buf[16];
    EXPECT_EQ(api_->ReadMsg(m, &x, 0, 0, reinterpret_cast<byte*>(buf), 0, nullptr), 0xFFFFFFFFu)
        << c.what;
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << c.what;
    api_->CloseMsg(m);
  }
}

TEST_F(QuimbReadTest, ShortHeaderAndFailedReadsAreReported) {
  // The last frame cut inside its XMSG.
  const std::string sqd = Sqd();
  // The 28-byte frame header is whole but only 100 of the XMSG's 238 bytes remain, so the open
  // succeeds and the read fails.
  WriteFile(path_ + ".sqd", sqd.substr(0, FrameOf(3) + 28 + 100));
  EXPECT_EQ(Who(3), "read error 2");
  WriteFile(path_ + ".sqd", sqd);

  // Control information and text too long to come with the open's read.
  MSG* w = Open(AREAMODE_EXISTING);
  // 701 characters plus the NUL make the 702 bytes asked for below.
  const std::string ctrl = "\x01" + std::string(700, 'c');
  const std::string text(900, 't');
  ASSERT_EQ(QuimbAdd(w, QuimbHeader("long"), ctrl, text), 0);
  Close(w);
  Reopen();
  MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 4);
  ASSERT_NE(m, nullptr);
  std::string buf(1000, '\0');
  byte* b = reinterpret_cast<byte*>(buf.data());
  // Armed after the open, so the failure hits the read made by ReadMsg.
  faults::Arm(Call::kRead, 1);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, b, 0, nullptr), 0xFFFFFFFFu);
  for (faults::Mode mode : {faults::Mode::kFail, faults::Mode::kShort}) {
    faults::Arm(Call::kRead, 1, mode);
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, nullptr, 702, b), 0xFFFFFFFFu)
        << "a part of the control information is no success";
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
  faults::Reset();
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, nullptr, 702, b), 0u);
  EXPECT_EQ(buf.substr(0, 702), ctrl + '\0');
  // The same handle still reads correctly after the failed attempts.
  EXPECT_EQ(api_->ReadMsg(m, nullptr, 0, 0, b, 0, nullptr), text.size());
  EXPECT_EQ(buf.substr(0, text.size()), text);
  api_->CloseMsg(m);

  // Header, control information and text of a short message came with
  // the frame's read: reading them needs no further call.
  m = api_->OpenMsg(area_, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  faults::Reset();
  XMSG x;
  char small[16] = {};
  EXPECT_EQ(api_->ReadMsg(m, &x, 0, 0, b, sizeof small, reinterpret_cast<byte*>(small)), 11u);
  EXPECT_EQ(faults::SystemCalls(), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(x.to), "one");
  EXPECT_STREQ(small, "\x01MSGID: one");
  EXPECT_EQ(buf.substr(0, 11), "Text of one");

  // The closed handle is kept for the next open; a second one at the same
  // time is a new allocation, which may fail.
  api_->CloseMsg(m);
  // The first open allocates nothing, so the armed failure stays pending and strikes the second
  // open.
  faults::Arm(Call::kAlloc, 1);
  m = api_->OpenMsg(area_, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(faults::Count(Call::kAlloc), 0u);
  EXPECT_EQ(api_->OpenMsg(area_, MSGMODE_READ, 2), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
  // The failed open of message 2 did not move the position.
  EXPECT_EQ(area_->cur_msg, 1u);
  faults::Arm(Call::kRead, 1);
  EXPECT_EQ(api_->OpenMsg(area_, MSGMODE_READ, 2), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  api_->CloseMsg(m);
}

TEST_F(QuimbReadTest, NumbersWithoutAnEntryAreNoEntries) {
  EXPECT_EQ(Who(9), "error 5") << "unlocked: past the end of the index file";
  ASSERT_EQ(api_->Lock(area_), 0);
  EXPECT_EQ(Who(9), "error 5");
  ASSERT_EQ(api_->Unlock(area_), 0);
}

TEST_F(QuimbReadTest, CloseAreaRefusesWhileAMessageIsOpen) {
  MSGH* m = api_->OpenMsg(area_, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(api_->CloseArea(area_), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  EXPECT_EQ(api_->CloseMsg(m), 0);
  EXPECT_EQ(api_->CloseArea(area_), 0);
  // Keeps TearDown from discarding the area closed above.
  area_ = nullptr;
}

// Runs on the plain fixture, without the three messages, so the message added here is number 1.
TEST_F(QuimbTest, LongTextAndControlAreMovedWhole) {
  MSG* a = Open();
  // Both lengths exceed 65535, so a length cut to 16 bits would show.
  std::string text(200000, 'x'), ctrl(70000, 'c');
  // A letter every 1000 bytes, such as 'B' at 27000, makes a misplaced or repeated block visible
  // where plain 'x' would hide it.
  for (std::size_t i = 0; i < text.size(); i += 1000)
    text[i] = static_cast<char>('A' + i / 1000 % 26);
  ctrl[0] = '\x01';
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Big"), ctrl, text), 0);
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 1, &got));
  EXPECT_EQ(got.text, text);
  EXPECT_EQ(got.ctrl, ctrl);
  Close(a);
}

}  // namespace
