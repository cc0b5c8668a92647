// Writing Quimb messages: the bytes of new, appended and replaced
// messages, frame reuse and merging, the purge by message limit, errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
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

byte* B(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

using QuimbWriteTest = QuimbTest;

TEST_F(QuimbWriteTest, FirstMessageBytes) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob", ATTR_PRIVATE), "\x01MSGID: 1:1/1 1", "Hello\r"), 0);
  Close(a);
  const std::string sqd = Sqd();
  // 238 + 16 + 6 = 260 (0x104) data bytes in a frame at 0x100.
  const std::string frame = "\x53\x44\xAE\xAF" + LeU32(0) + LeU32(0) + LeU32(0x104) + LeU32(0x104) +
                            LeU32(16) + std::string(4, '\0');
  ASSERT_EQ(sqd.size(), 0x220u);
  EXPECT_EQ(sqd.substr(0x100, 28), frame);
  EXPECT_EQ(sqd.substr(0x11C, 11), std::string("\x01\0\0\0Sender\0", 11)) << "attr, then from";
  EXPECT_EQ(sqd.substr(0x11C + 40, 4), std::string("Bob\0", 4)) << "to";
  EXPECT_EQ(sqd.substr(0x20A, 16), std::string("\x01MSGID: 1:1/1 1\0", 16));
  EXPECT_EQ(sqd.substr(0x21A), "Hello\r");
  // frame 0x100, uid 1, QUIMBHASH("Bob") = 0x6952
  EXPECT_EQ(Sqi(), LeU32(0x100) + LeU32(1) + LeU32(0x6952));

  const QuimbBaseHeader h = RawBaseHeader(sqd);
  EXPECT_EQ(h.msg_count, 1u);
  EXPECT_EQ(h.top_msgn, 1u);
  EXPECT_EQ(h.next_uid, 2u);
  EXPECT_EQ(h.msg_head, 0x100u);
  EXPECT_EQ(h.msg_tail, 0x100u);
  EXPECT_EQ(h.free_head, 0u);
  EXPECT_EQ(h.file_end, 0x220u);
  EXPECT_EQ(sqd.substr(0x84, 124), std::string(124, '\0'));
}

TEST_F(QuimbWriteTest, ReceivedBitMarksTheIndexHash) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("", ATTR_RECEIVED), "", "x"), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("ABC", ATTR_RECEIVED | ATTR_PRIVATE), "", "x"), 0);
  Close(a);
  const auto idx = RawIndex(Sqi());
  EXPECT_EQ(idx[0].to_hash, 0x80000000u);
  EXPECT_EQ(idx[1].to_hash, 0x80000000u | 26499u);
}

TEST_F(QuimbWriteTest, ControlIsStoredToItsNulAndNoFurther) {
  MSG* a = Open();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("Bob");
  std::string ctrl =
      "\x01"
      "ABCDEFGHI";  // ten characters
  ctrl.resize(100, '\0');
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 100, B(ctrl)), 0);
  EXPECT_EQ(a->api->GetCtrlLen(m), 11u);
  a->api->CloseMsg(m);
  Close(a);
  const QuimbFrameHeader f = RawFrame(Sqd(), 0x100);
  EXPECT_EQ(f.ctrl_size, 11u);
  EXPECT_EQ(f.used_size, 238u + 11);
}

TEST_F(QuimbWriteTest, AppendsStopAtTheDeclaredLength) {
  MSG* a = Open();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("Bob");
  std::string first(40, 'a'), more(80, 'b');
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(first), 40, 100, 0, nullptr), 0);
  ASSERT_EQ(a->api->WriteMsg(m, 1, nullptr, B(more), 80, 0, 0, nullptr), 0);
  EXPECT_EQ(m->bytes_written, 100u);
  a->api->CloseMsg(m);
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 1, &got));
  EXPECT_EQ(got.text, std::string(40, 'a') + std::string(60, 'b'));
  Close(a);
  EXPECT_EQ(Sqd().size(), 0x100u + 28 + 238 + 100) << "nothing beyond the extent";
}

TEST_F(QuimbWriteTest, CloseReachesTheEndOfAShortWrittenExtent) {
  MSG* a = Open();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("Bob");
  std::string first(40, 'a');
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(first), 40, 100, 0, nullptr), 0);
  EXPECT_EQ(Sqd().size(), 0x100u + 28 + 238 + 40);
  a->api->CloseMsg(m);
  const std::string sqd = Sqd();
  ASSERT_EQ(sqd.size(), 0x100u + 28 + 238 + 100);
  EXPECT_EQ(sqd.back(), '\0');
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbWriteTest, AFailedRewriteLeavesTheHandleOnItsOldFrame) {
  MSG* a = Open();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("Bob");
  std::string ten(10, 'a'), five(5, 'b');
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(ten), 10, 10, 0, nullptr), 0);
  const std::string behind(2000, 'B');
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", behind), 0);
  // Written again as a longer message; its text write (after the header
  // merge and the XMSG) fails.
  faults::Arm(Call::kWrite, 3);
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(five), 5, 1000, 0, nullptr), -1);
  faults::Reset();
  a->api->CloseMsg(m);  // pads nothing outside the first frame
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 2, &got));
  EXPECT_TRUE(got.text == behind) << "the message behind it was written into";
  Close(a);
}

TEST_F(QuimbWriteTest, WritesThroughAnExistingHandleOnlyRewriteTheHeader) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "\x01K", "original"), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 1);
  ASSERT_NE(m, nullptr);
  XMSG x = QuimbHeader("Carol", ATTR_RECEIVED);
  std::string text = "NEWTEXT", ctrl = "\x01Z";
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(text), 7, 7, 3, B(ctrl)), 0);
  XMSG back;
  ASSERT_EQ(a->api->ReadMsg(m, &back, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(back.to), "Carol");
  a->api->CloseMsg(m);
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 1, &got));
  EXPECT_EQ(got.text, "original");
  EXPECT_EQ(got.ctrl, "\x01K");
  // Same frame and uid; QUIMBHASH("Carol") = 0x69895C, and the received bit.
  EXPECT_EQ(Sqi(), LeU32(0x100) + LeU32(1) + LeU32(0x8069895Cu));
  EXPECT_EQ(a->num_msg, 1u);
  Close(a);
}

// The index hash follows a header rewritten in place, however the message
// was reached and wherever kills have moved its entry since it was opened.
TEST_F(QuimbWriteTest, AHeaderRewrittenInPlaceRehashesItsIndexEntry) {
  struct Case {
    const char* what;
    bool locked;
    dword open;       // the number opened; 2 is reached along the link from 1
    bool kill_first;  // message 1 is killed between open and write
  } cases[] = {
      {"unlocked, by number", false, 3, false},
      {"unlocked, along the link", false, 2, false},
      {"unlocked, renumbered by a kill", false, 3, true},
      {"locked, along the link", true, 2, false},
      {"locked, renumbered by a kill", true, 3, true},
  };
  for (const Case& c : cases) {
    MSG* a = Open(AREAMODE_CREATE);
    for (const char* to : {"Al", "Bo", "Cy"}) ASSERT_EQ(QuimbAdd(a, QuimbHeader(to), "", "x"), 0);
    const std::string before = Sqi();
    if (c.locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    if (c.open == 2) {
      MSGH* first = a->api->OpenMsg(a, MSGMODE_READ, 1);
      ASSERT_NE(first, nullptr);
      a->api->CloseMsg(first);
    }
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, c.open);
    ASSERT_NE(m, nullptr) << c.what;
    if (c.kill_first) {
      ASSERT_EQ(a->api->KillMsg(a, 1), 0) << c.what;
    }
    XMSG x = QuimbHeader("Carol", ATTR_RECEIVED);
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0) << c.what;
    a->api->CloseMsg(m);
    Close(a);
    // The entry keeps its frame and uid: only its hash changes.
    std::string expect =
        before.substr(0, 12 * (c.open - 1) + 8) + LeU32(0x8069895Cu) + before.substr(12 * c.open);
    if (c.kill_first) expect = expect.substr(12) + std::string(12, '\0');
    EXPECT_EQ(Sqi(), expect) << c.what;
    EXPECT_EQ(QuimbCheck(path_), "") << c.what;
    EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr), 0) << c.what;
  }
}

// A process that dies between two writes (every write from some point on
// lost) leaves links, index and header at odds; the next post mends them
// and leaves a sound base, the dead writer's message there only when its
// index entry had reached the disk.  (A frame freed by a dead process
// whose header never named it stays unused.)
TEST_F(QuimbWriteTest, WhatADyingWriterLeavesIsMendedByTheNextPost) {
  MSG* a = Open();
  for (const char* to : {"m1", "m2", "m3"})
    ASSERT_EQ(QuimbAdd(a, QuimbHeader(to), "\x01K", "x"), 0);
  Close(a);
  const std::string sqd = Sqd(), sqi = Sqi();
  auto post = [](MSG* m) { return QuimbAdd(m, QuimbHeader("dead"), "\x01K", "text"); };
  auto locked_kill = [](MSG* m) {
    return m->api->Lock(m) == 0 && m->api->KillMsg(m, 3) == 0 && m->api->Unlock(m) == 0 ? 0 : -1;
  };
  struct Case {
    const char* what;
    std::function<int(MSG*)> op;
    int writes_left;  // the last ones of the operation, lost
    std::vector<std::string> after;
    const char* check;
    std::function<int(MSG*)> before_next = nullptr;  // on the base the dying op left
  } cases[] = {
      {"frame written, not linked", post, 3, {"m1", "m2", "m3", "next"}, ""},
      {"linked, not indexed", post, 2, {"m1", "m2", "m3", "next"}, ""},
      {"indexed, not counted", post, 1, {"m1", "m2", "m3", "dead", "next"}, ""},
      {"indexed, not counted, then the last counted one killed under the lock",
       post,
       1,
       {"m1", "m2", "dead", "next"},
       "",
       locked_kill},
      {"indexed, not counted, then the last counted one killed",
       post,
       1,
       {"m1", "m2", "dead", "next"},
       "",
       [](MSG* m) { return m->api->KillMsg(m, 3); }},
      {"a kill under the lock, its header not written back",
       locked_kill,
       1,
       {"m1", "m2", "next"},
       "frames on the chains and frames in the file differ; "},
  };
  for (const Case& c : cases) {
    WriteFile(path_ + ".sqd", sqd);
    WriteFile(path_ + ".sqi", sqi);
    a = Open(AREAMODE_EXISTING);
    faults::Reset();
    ASSERT_EQ(c.op(a), 0);
    const std::uint64_t writes = faults::Count(Call::kWrite);
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
    WriteFile(path_ + ".sqd", sqd);
    WriteFile(path_ + ".sqi", sqi);
    a = Open(AREAMODE_EXISTING);
    faults::Reset();
    faults::Arm(Call::kWrite, writes - c.writes_left + 1, faults::Mode::kFail, EIO, true);
    c.op(a);
    faults::Reset();
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
    if (c.before_next) {
      a = Open(AREAMODE_EXISTING);
      EXPECT_EQ(c.before_next(a), 0) << c.what;
      Close(a);
    }

    a = Open(AREAMODE_EXISTING);
    EXPECT_EQ(QuimbAdd(a, QuimbHeader("next"), "\x01K", "x"), 0) << c.what;
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), c.check) << c.what;
    a = Open(AREAMODE_EXISTING);
    std::vector<std::string> names;
    for (dword n = 1; n <= a->num_msg; ++n) {
      QuimbMessage m;
      names.push_back(QuimbRead(a, n, &m) ? reinterpret_cast<char*>(m.header.to) : "?");
    }
    EXPECT_EQ(names, c.after) << c.what;
    Close(a);
  }
}

TEST_F(QuimbWriteTest, AHeaderForAMessageKilledSinceItsOpenIsRefused) {
  MSG* a = Open();
  for (const char* to : {"Al", "Bo"}) ASSERT_EQ(QuimbAdd(a, QuimbHeader(to), "", "x"), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 2);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  const auto files = SnapshotFiles(dir_.path());
  XMSG x = QuimbHeader("Carol");
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(SnapshotFiles(dir_.path()), files) << "nothing written into the freed frame";
  a->api->CloseMsg(m);
  Close(a);
}

TEST_F(QuimbWriteTest, ReplacementKeepsNumberAndUidInANewFrame) {
  MSG* a = Open();
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(QuimbAdd(a, QuimbHeader(t), "", t), 0);
  const auto before = RawIndex(Sqi());
  const std::uint32_t old_end = RawBaseHeader(Sqd()).file_end;
  // Message 1 current: the replaced message is its next.
  MSGH* cur = a->api->OpenMsg(a, MSGMODE_READ, 1);
  a->api->CloseMsg(cur);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 2);
  ASSERT_NE(m, nullptr);
  XMSG x = QuimbHeader("TWO");
  std::string text = "replaced";
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(text), 8, 8, 0, nullptr), 0);
  a->api->CloseMsg(m);
  EXPECT_EQ(a->num_msg, 3u);

  const auto idx = RawIndex(Sqi());
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[1].uid, before[1].uid);
  EXPECT_EQ(idx[1].frame_ofs, old_end) << "not into its own old frame";
  EXPECT_EQ(idx[1].to_hash, QUIMBHASH(reinterpret_cast<const byte*>("TWO")));
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 2, &got)) << "through the current message's next link";
  EXPECT_EQ(got.text, "replaced");
  Close(a);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.free_head, before[1].frame_ofs);
  EXPECT_EQ(h.free_tail, before[1].frame_ofs);
  EXPECT_EQ(h.next_uid, 5u) << "the replacement used up a UID";
  EXPECT_EQ(RawFrame(Sqd(), before[1].frame_ofs).frame_kind, SQ_FRAME_FREE);
  EXPECT_EQ(QuimbCheck(path_), "");
}

// Three messages of 10 text bytes (248-byte frames back to back); the
// first two killed, so the free chain is F1 -> F2 with F2 right behind F1.
TEST_F(QuimbWriteTest, FreeFramesAreReusedFirstFitAndMergedForward) {
  struct Case {
    std::uint32_t text;
    std::uint32_t want_ofs;
    std::uint32_t want_data;
    std::uint32_t want_free_head;
  } cases[] = {
      {10, 256, 248, 532},           // exact fit: F1 itself
      {5, 256, 248, 532},            // smaller: F1 whole, never split
      {11, 256, 248 + 28 + 248, 0},  // F1 too small by one: F1+F2 merged
      {600, 808 + 276, 838, 256},    // nothing fits: the end of the file
  };
  for (const Case& c : cases) {
    MSG* a = Open(AREAMODE_CREATE);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", std::string(10, 'a' + i)), 0);
    ASSERT_EQ(a->api->KillMsg(a, 1), 0);
    ASSERT_EQ(a->api->KillMsg(a, 1), 0);
    ASSERT_EQ(RawBaseHeader(Sqd()).free_head, 256u);
    ASSERT_EQ(RawBaseHeader(Sqd()).free_tail, 532u);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("new"), "", std::string(c.text, 'n')), 0);
    Close(a);
    const auto idx = RawIndex(Sqi());
    ASSERT_GE(idx.size(), 2u);
    EXPECT_EQ(idx[1].frame_ofs, c.want_ofs) << c.text;
    const QuimbFrameHeader f = RawFrame(Sqd(), c.want_ofs);
    EXPECT_EQ(f.data_size, c.want_data) << c.text;
    EXPECT_EQ(f.used_size, 238 + c.text) << c.text;
    EXPECT_EQ(f.prev_ofs, 808u) << c.text;
    EXPECT_EQ(RawBaseHeader(Sqd()).free_head, c.want_free_head) << c.text;
    EXPECT_EQ(QuimbCheck(path_), "") << c.text;
    MSG* r = Open(AREAMODE_EXISTING);
    QuimbMessage got;
    ASSERT_TRUE(QuimbRead(r, 2, &got));
    EXPECT_EQ(got.text, std::string(c.text, 'n'));
    Close(r);
  }
}

TEST_F(QuimbWriteTest, AFrameFromTheMiddleOfTheFreeChainIsCutOut) {
  MSG* a = Open();
  const int sizes[] = {1, 5, 10, 5, 1, 5};
  for (int n : sizes) ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", std::string(n, 'a' + n)), 0);
  const auto frames = RawIndex(Sqi());
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);  // 1 byte
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);  // 10 bytes (was 3)
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);  // 1 byte (was 5)
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("new"), "", std::string(10, 'n')), 0);
  Close(a);
  EXPECT_EQ(RawIndex(Sqi()).at(3).frame_ofs, frames[2].frame_ofs);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.free_head, frames[0].frame_ofs);
  EXPECT_EQ(h.free_tail, frames[4].frame_ofs);
  EXPECT_EQ(RawFrame(Sqd(), frames[0].frame_ofs).next_ofs, frames[4].frame_ofs);
  EXPECT_EQ(QuimbCheck(path_), "");
}

// A damaged free chain is followed only while it can be trusted; the
// message then goes to the end of the file and harms no other.
TEST_F(QuimbWriteTest, DamagedFreeChainsEndTheSearch) {
  // Four messages of 248-byte frames at 256, 532, 808, 1084; m3 and m1
  // killed: free chain 808 -> 256.  The new message fits none of them.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } cases[] = {
      {"a link back to the head", 256 + 4, 808},
      {"a head that names a message frame", 0x70, 532},
      {"a link past the file", 808 + 4, 0x7FFFFF00u},
      {"a frame sized past file_end", 808 + 12, 0x10000u},
  };
  for (const Case& c : cases) {
    MSG* a = Open(AREAMODE_CREATE);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", std::string(10, 'a' + i)), 0);
    ASSERT_EQ(a->api->KillMsg(a, 3), 0);
    ASSERT_EQ(a->api->KillMsg(a, 1), 0);
    Close(a);
    ASSERT_EQ(RawBaseHeader(Sqd()).free_head, 808u);
    PatchU32(path_ + ".sqd", c.at, c.value);
    a = Open(AREAMODE_EXISTING);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("new"), "", std::string(600, 'n')), 0) << c.what;
    EXPECT_EQ(RawIndex(Sqi()).at(2).frame_ofs, 1360u) << c.what << ": at the end of the file";
    QuimbMessage got;
    ASSERT_TRUE(QuimbRead(a, 1, &got)) << c.what;
    EXPECT_EQ(got.text, std::string(10, 'b')) << c.what;
    ASSERT_TRUE(QuimbRead(a, 2, &got)) << c.what;
    EXPECT_EQ(got.text, std::string(10, 'd')) << c.what;
    ASSERT_TRUE(QuimbRead(a, 3, &got)) << c.what;
    EXPECT_EQ(got.text, std::string(600, 'n')) << c.what;
    Close(a);
  }
}

// file_end that disagrees with the index and the file: a new message would
// overwrite a stored one or stretch a file; it is refused.  (Counts past
// the index are mended instead: see the damaged-header reliability tests.)
TEST_F(QuimbWriteTest, HeadersThatDisagreeWithTheFilesRefuseNewMessages) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } cases[] = {
      {"file_end far past the file", 0x78, 0xF0000000u},
      {"file_end on a stored frame", 0x78, 532},
      {"file_end inside the base header", 0x78, 16},
  };
  for (const Case& c : cases) {
    for (bool locked : {false, true}) {
      MSG* a = Open(AREAMODE_CREATE);
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", std::string(10, 'a' + i)), 0);
      Close(a);
      PatchU32(path_ + ".sqd", c.at, c.value);
      const auto before = SnapshotFiles(dir_.path());
      a = Open(AREAMODE_EXISTING);
      if (locked) {
        ASSERT_EQ(a->api->Lock(a), 0);
      }
      msgbaseerr = ERR_NONE;
      EXPECT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "text"), -1) << c.what << locked;
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << c.what << locked;
      EXPECT_EQ(MSGDISCARDAREA(a), 0);
      const auto after = SnapshotFiles(dir_.path());
      EXPECT_EQ(after, before) << c.what << locked;
    }
  }
}

// Counts below an index whose entries follow the chain behind the tail
// are what a process that died before its header write leaves: the next
// post counts those messages and goes behind them.
TEST_F(QuimbWriteTest, CountsBelowTheIndexAreMendedWhereTheChainAgrees) {
  for (bool locked : {false, true}) {
    MSG* a = Open(AREAMODE_CREATE);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", std::string(10, 'a' + i)), 0);
    Close(a);
    for (std::size_t at : {base::kMsgCount, base::kTopMsgn}) PatchU32(path_ + ".sqd", at, 2);
    PatchU32(path_ + ".sqd", base::kMsgTail, RawIndex(Sqi())[1].frame_ofs);  // msg_tail
    a = Open(AREAMODE_EXISTING);
    if (locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "text"), 0) << locked;
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), "") << locked;
    a = Open(AREAMODE_EXISTING);
    EXPECT_EQ(a->num_msg, 5u);
    QuimbMessage m;
    ASSERT_TRUE(QuimbRead(a, 4, &m));
    EXPECT_EQ(m.text, std::string(10, 'd'));
    ASSERT_TRUE(QuimbRead(a, 5, &m));
    EXPECT_STREQ(reinterpret_cast<char*>(m.header.to), "new");
    Close(a);

    // Not a frame that claims room past the file: counting it would send
    // the next frame there.
    for (std::size_t at : {base::kMsgCount, base::kTopMsgn}) PatchU32(path_ + ".sqd", at, 4);
    PatchU32(path_ + ".sqd", base::kMsgTail, RawIndex(Sqi())[3].frame_ofs);
    PatchU32(path_ + ".sqd", RawIndex(Sqi())[4].frame_ofs + 12, 0x40000000);
    const auto before = SnapshotFiles(dir_.path());
    a = Open(AREAMODE_EXISTING);
    if (locked) {
      ASSERT_EQ(a->api->Lock(a), 0);
    }
    EXPECT_EQ(QuimbAdd(a, QuimbHeader("far"), "", "text"), -1) << locked;
    EXPECT_EQ(msgbaseerr, ERR_BAD_CHAIN);
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
    EXPECT_EQ(SnapshotFiles(dir_.path()), before);
  }
}

TEST_F(QuimbWriteTest, AnExtentStillBeingFilledIsNoDamage) {
  MSG* a = Open();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("Bob");
  std::string first(40, 'a'), rest(60, 'b');
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B(first), 40, 100, 0, nullptr), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "next"), 0) << "file_end lies past the file here";
  ASSERT_EQ(a->api->WriteMsg(m, 1, nullptr, B(rest), 60, 0, 0, nullptr), 0);
  a->api->CloseMsg(m);
  QuimbMessage got;
  ASSERT_TRUE(QuimbRead(a, 1, &got));
  EXPECT_EQ(got.text, first + rest);
  ASSERT_TRUE(QuimbRead(a, 2, &got));
  EXPECT_EQ(got.text, "next");
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

// msg_limit 3 and protect_count 1: a fourth message purges message 2.
TEST_F(QuimbWriteTest, PurgeByLimitBytes) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("a"), "", "a"), 0);    // F1 256, 239 data
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("b"), "", "bb"), 0);   // F2 523, 240
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("c"), "", "ccc"), 0);  // F3 791, 241
  QUIMBSETMAXMSG(a, 3, 1, 0xFFFFFFFFu);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("d"), "", "dddd"), 0);  // F4 1060, 242
  EXPECT_EQ(a->num_msg, 3u);
  Close(a);

  const std::string sqd = Sqd();
  ASSERT_EQ(sqd.size(), 1330u);
  const QuimbBaseHeader h = RawBaseHeader(sqd);
  EXPECT_EQ(h.msg_count, 3u);
  EXPECT_EQ(h.top_msgn, 3u);
  EXPECT_EQ(h.next_uid, 5u);
  EXPECT_EQ(h.msg_head, 256u);
  EXPECT_EQ(h.msg_tail, 1060u);
  EXPECT_EQ(h.free_head, 523u);
  EXPECT_EQ(h.free_tail, 523u);
  EXPECT_EQ(h.file_end, 1330u);
  EXPECT_EQ(h.msg_limit, 3u);
  EXPECT_EQ(h.protect_count, 1u);
  auto frame = [](std::uint32_t next, std::uint32_t prev, std::uint32_t size, std::uint16_t kind) {
    return "\x53\x44\xAE\xAF" + LeU32(next) + LeU32(prev) + LeU32(size) + LeU32(size) + LeU32(0) +
           std::string{static_cast<char>(kind), 0, 0, 0};
  };
  EXPECT_EQ(sqd.substr(256, 28), frame(791, 0, 239, 0));
  EXPECT_EQ(sqd.substr(523, 28), frame(0, 0, 240, 1)) << "freed, data left in place";
  EXPECT_EQ(sqd.substr(523 + 28 + 238, 2), "bb");
  EXPECT_EQ(sqd.substr(791, 28), frame(1060, 256, 241, 0));
  EXPECT_EQ(sqd.substr(1060, 28), frame(0, 791, 242, 0));
  auto hash = [](const char* s) { return QUIMBHASH(reinterpret_cast<const byte*>(s)); };
  EXPECT_EQ(Sqi(), LeU32(256) + LeU32(1) + LeU32(hash("a")) + LeU32(791) + LeU32(3) +
                       LeU32(hash("c")) + LeU32(1060) + LeU32(4) + LeU32(hash("d")));
}

TEST_F(QuimbWriteTest, FailuresBeforeAnyByteChangeNothing) {
  MSG* a = Open();
  ASSERT_EQ(a->api->Lock(a), 0);
  // The in-memory index holds 16 entries before it must grow.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "t"), 0);
  const auto before = SnapshotFiles(dir_.path());
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  XMSG x = QuimbHeader("y");
  std::string t = "text";
  faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(t), 4, 4, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
  faults::Reset();
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(t), 4, 0xFFFFFFF0u, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_DISK_SPACE) << "offsets are 32 bits";
  a->api->CloseMsg(m);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
  EXPECT_EQ(a->num_msg, 16u);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("z"), "", "t"), 0) << "and it works once memory returns";
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbWriteTest, WriteErrorsAreReportedAndLeaveTheBaseSound) {
  // Under the lock, a first write without control information makes three
  // writes: the XMSG and the text into the frame while nothing refers to
  // it yet, then the frame header.
  struct Case {
    std::uint64_t nth;
    faults::Mode mode;
    int error;
    word want;
  } cases[] = {
      {1, faults::Mode::kFail, EIO, ERR_BAD_FILE},
      {1, faults::Mode::kShort, 0, ERR_NO_DISK_SPACE},
      {2, faults::Mode::kShort, 0, ERR_NO_DISK_SPACE},
      {2, faults::Mode::kFail, ENOSPC, ERR_NO_DISK_SPACE},
      {2, faults::Mode::kFail, EIO, ERR_BAD_FILE},
      {3, faults::Mode::kFail, EIO, ERR_BAD_FILE},
  };
  for (const Case& c : cases) {
    MSG* a = Open(AREAMODE_CREATE);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "first"), 0);
    ASSERT_EQ(a->api->Lock(a), 0);
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
    XMSG x = QuimbHeader("y");
    std::string t(100, 't');
    faults::Arm(Call::kWrite, c.nth, c.mode, c.error);
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(t), 100, 100, 0, nullptr), -1) << c.nth;
    EXPECT_EQ(msgbaseerr, c.want) << c.nth;
    EXPECT_EQ(a->num_msg, 1u) << "not counted";
    faults::Reset();
    a->api->CloseMsg(m);
    EXPECT_EQ(a->api->Unlock(a), 0);
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), "") << c.nth;
    a = Open(AREAMODE_EXISTING);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("z"), "", "after"), 0) << "the next write is not hindered";
    Close(a);
    EXPECT_EQ(QuimbCheck(path_), "") << c.nth;
  }
}

// A writer that died after its data but before its frame header leaves
// bytes past file_end; a shorter frame written over them must not leave
// the rest behind it, and later posts must still go in, also appended
// ones once the last message is killed and the tail lies further back.
TEST_F(QuimbWriteTest, LeftoversBehindAShorterFrameDoNotStopPosts) {
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("x"), "", "first"), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  XMSG x = QuimbHeader("y");
  std::string t(600, 't');
  faults::Arm(Call::kWrite, 3, faults::Mode::kFail, EIO);
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(t), 600, 600, 0, nullptr), -1);
  faults::Reset();
  a->api->CloseMsg(m);
  Close(a);
  for (dword n = 2; n <= 4; ++n) {
    a = Open(AREAMODE_EXISTING);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("z"), "", "short"), 0) << "post " << n;
    EXPECT_EQ(a->num_msg, n);
    Close(a);
  }
  a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->KillMsg(a, 4), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("w"), "", std::string(200, 'w')), 0);
  EXPECT_EQ(a->num_msg, 4u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

}  // namespace
