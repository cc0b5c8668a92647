// Reads under the lock come from large blocks of the data file: what they
// serve must be exactly what the file holds, whatever order the chain
// takes through it and whatever the library itself writes meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using purlex::faults::Call;
using purlex::faults::Mode;

class QuimbLockedReadTest : public QuimbTest {
 protected:
  // Every message of the area, read whole, as "to|ctrl|text" lines.
  static std::vector<std::string> ReadEvery(MSG* a) {
    std::vector<std::string> out;
    for (dword n = 1; n <= a->high_msg; ++n) {
      QuimbMessage m;
      if (!QuimbRead(a, n, &m)) {
        out.push_back("message " + std::to_string(n) + ": error " + std::to_string(msgbaseerr));
        continue;
      }
      out.push_back(std::string(reinterpret_cast<const char*>(m.header.to)) + "|" + m.ctrl + "|" +
                    m.text);
    }
    return out;
  }

  static int Replace(MSG* a, dword n, const std::string& to, const std::string& text) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, n);
    if (!m) return -2;
    XMSG h = QuimbHeader(to.c_str());
    std::string body = text;
    const int rc = a->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(body.data()), body.size(),
                                    body.size(), 0, nullptr);
    a->api->CloseMsg(m);
    return rc;
  }
};

// Frees reused out of order, a message moved to the end, one larger than
// a block: the chain jumps back and forth through the file, and a locked
// scan reads what an unlocked one reads.
TEST_F(QuimbLockedReadTest, AChainOutOfFileOrderReadsAsUnlocked) {
  MSG* a = Open(AREAMODE_CREATE);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(QuimbAdd(a, QuimbHeader(("to" + std::to_string(i)).c_str()),
                       "\x01MSGID: " + std::to_string(i), std::string(50 + i * 37, 'a' + i % 26)),
              0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("big"), "", std::string(100000, 'B')), 0);
  for (dword n : {3u, 10u, 17u}) ASSERT_EQ(a->api->KillMsg(a, n), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("into a free frame"), "", "short"), 0);
  ASSERT_EQ(Replace(a, 2, "moved to the end", std::string(3000, 'm')), 0);
  Close(a);

  a = Open(AREAMODE_EXISTING);
  const std::vector<std::string> unlocked = ReadEvery(a);
  ASSERT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(ReadEvery(a), unlocked);
  // Backwards, every step a jump back in the file.
  std::vector<std::string> backwards;
  for (dword n = a->high_msg; n >= 1; --n) {
    QuimbMessage m;
    ASSERT_TRUE(QuimbRead(a, n, &m));
    backwards.insert(backwards.begin(), std::string(reinterpret_cast<const char*>(m.header.to)) +
                                            "|" + m.ctrl + "|" + m.text);
  }
  EXPECT_EQ(backwards, unlocked);
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
}

// A walk down a base of many blocks (a purge's, from the highest number
// down), stepping up to the message behind now and then as a kill does:
// the blocks read below, and growing, serve what the file holds.
TEST_F(QuimbLockedReadTest, AWalkDownTheFileReadsAsUnlocked) {
  MSG* a = Open(AREAMODE_CREATE);
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(QuimbAdd(a, QuimbHeader(("to" + std::to_string(i)).c_str()), "",
                       std::string(700 + i * 13 % 900, 'a' + i % 26)),
              0);
  Close(a);
  a = Open(AREAMODE_EXISTING);
  const std::vector<std::string> unlocked = ReadEvery(a);
  ASSERT_EQ(a->api->Lock(a), 0);
  for (dword n = a->high_msg; n >= 1; --n) {
    for (const dword k : {n, n % 7 == 0 && n < a->high_msg ? n + 1 : n}) {
      QuimbMessage m;
      ASSERT_TRUE(QuimbRead(a, k, &m)) << k;
      EXPECT_EQ(
          std::string(reinterpret_cast<const char*>(m.header.to)) + "|" + m.ctrl + "|" + m.text,
          unlocked[k - 1])
          << k;
    }
  }
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
}

// What the library writes while it holds the lock is what the next read
// finds: a replacement into a free frame the block already holds, a kill,
// a new message.
TEST_F(QuimbLockedReadTest, WritesDuringALockedScanAreSeen) {
  MSG* a = Open(AREAMODE_CREATE);
  for (const char* to : {"one", "two", "three", "four", "five"})
    ASSERT_EQ(QuimbAdd(a, QuimbHeader(to), "", std::string("text of ") + to), 0);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);  // a free frame amid the others
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(ReadEvery(a).size(), 4u);
  ASSERT_EQ(Replace(a, 3, "FOUR", "new"), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("six"), "", "text of six"), 0);
  EXPECT_EQ(ReadEvery(a), (std::vector<std::string>{"one||text of one", "FOUR||new",
                                                    "five||text of five", "six||text of six"}));
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

// Bytes another program writes once the lock is let go are what the next
// scan reads, under a new lock or none.
TEST_F(QuimbLockedReadTest, AScanAfterUnlockServesNothingOld) {
  MSG* a = Open(AREAMODE_CREATE);
  for (const char* to : {"one", "two"}) ASSERT_EQ(QuimbAdd(a, QuimbHeader(to), "", "aaaaaaaa"), 0);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(ReadEvery(a), (std::vector<std::string>{"one||aaaaaaaa", "two||aaaaaaaa"}));
  ASSERT_EQ(a->api->Unlock(a), 0);
  // The text of message 2, changed in place as another program would.
  const std::uint32_t frame = RawIndex(Sqi()).at(1).frame_ofs;
  PatchFile(path_ + ".sqd", frame + 28 + 238, "zzzzzzzz");
  EXPECT_EQ(ReadEvery(a), (std::vector<std::string>{"one||aaaaaaaa", "two||zzzzzzzz"}));
  ASSERT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(ReadEvery(a), (std::vector<std::string>{"one||aaaaaaaa", "two||zzzzzzzz"}));
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
}

// The heap may refuse the room for the read blocks, once (a smaller one
// will do) or from then on (frames are read where they are): a locked scan
// across many blocks still reads what an unlocked one reads, and a message
// can only fail for want of memory.
TEST_F(QuimbLockedReadTest, AHeapThatRefusesTheBlockChangesNothingRead) {
  MSG* a = Open(AREAMODE_CREATE);
  for (int i = 0; i < 200; ++i)  // some 600 KiB: blocks of every size
    ASSERT_EQ(QuimbAdd(a, QuimbHeader(("to" + std::to_string(i)).c_str()),
                       "\x01MSGID: " + std::to_string(i),
                       std::string(1000 + i * 37 % 4000, static_cast<char>('a' + i % 26))),
              0);
  Close(a);
  a = Open(AREAMODE_EXISTING);
  const std::vector<std::string> unlocked = ReadEvery(a);
  Close(a);
  const std::string no_memory = ": error " + std::to_string(ERR_NO_MEMORY);
  for (bool from_then_on : {false, true}) {
    for (std::uint64_t nth = 1; nth <= 4; ++nth) {
      a = Open(AREAMODE_EXISTING);
      ASSERT_EQ(a->api->Lock(a), 0);
      purlex::faults::Reset();
      purlex::faults::Arm(Call::kAlloc, nth, Mode::kFail, 12, from_then_on);
      const std::vector<std::string> locked = ReadEvery(a);
      purlex::faults::Reset();
      ASSERT_EQ(locked.size(), unlocked.size());
      for (std::size_t i = 0; i < locked.size(); ++i) {
        if (locked[i] == unlocked[i]) continue;
        EXPECT_NE(locked[i].find(no_memory), std::string::npos)
            << "allocation " << nth << (from_then_on ? " on" : "") << ", message " << i + 1;
      }
      ASSERT_EQ(a->api->Unlock(a), 0);
      Close(a);
    }
  }
}

}  // namespace
