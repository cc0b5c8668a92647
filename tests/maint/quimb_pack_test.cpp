// Pack of a Quimb base: the exact bytes of a packed base, the journal's
// promise (a program that kept the files open sees the new base), and the
// refusals that leave a base alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/quimb/quimb_maint.h"
#include "msgbase/xmsg_codec.h"
#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::testing {
namespace {

using namespace purlex::quimb;

std::string LeU16(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// A frame as pack writes it: no slack, links to its neighbours.
std::string Frame(std::uint32_t next, std::uint32_t prev, const std::string& data,
                  std::uint32_t ctrl_size) {
  const auto size = static_cast<std::uint32_t>(data.size());
  return LeU32(SQ_FRAME_SIGNATURE) + LeU32(next) + LeU32(prev) + LeU32(size) + LeU32(size) +
         LeU32(ctrl_size) + LeU16(SQ_FRAME_MESSAGE) + LeU16(0) + data;
}

class QuimbPackTest : public QuimbTest {
 protected:
  void SetUp() override {
    QuimbTest::SetUp();
    MSG* a = Open();
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("Anna", ATTR_PRIVATE), "\x01MSGID: 1:2/3 1", "first\r"), 0);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bert"), "", std::string(300, 'b')), 0);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("Carl"), "", "third\r"), 0);
    ASSERT_EQ(QuimbAdd(a, QuimbHeader("Dora", ATTR_RECEIVED), "\x01PID: x", "fourth\r"), 0);
    ASSERT_EQ(a->api->SetHighWater(a, 4), 0);
    QUIMBSETMAXMSG(a, 50, 2, 7);
    ASSERT_EQ(a->api->KillMsg(a, 2), 0);  // Bert: a free frame
    ASSERT_EQ(a->api->KillMsg(a, 2), 0);  // Carl: taken off the free chain below
    Close(a);
    // Carl's frame becomes space no chain reaches: the free chain holds
    // Bert's frame alone.
    const QuimbBaseHeader h = RawBaseHeader(Sqd());
    const std::uint32_t bert = h.free_head;
    ASSERT_NE(bert, h.free_tail);
    PatchU32(path_ + ".sqd", 116, bert);    // free_tail
    PatchU32(path_ + ".sqd", bert + 4, 0);  // its next_ofs
  }
};

TEST_F(QuimbPackTest, WritesTheHandWorkedBytes) {
  const std::string sqd = Sqd(), sqi = Sqi();
  const std::vector<QuimbIndexEntry> old = RawIndex(sqi);
  const QuimbBaseHeader before = RawBaseHeader(sqd);
  ASSERT_EQ(before.msg_count, 2u);
  auto data = [&](const QuimbIndexEntry& e) {
    const QuimbFrameHeader f = RawFrame(sqd, e.frame_ofs);
    return std::pair{sqd.substr(e.frame_ofs + SQ_FRAME_HEADER_SIZE, f.used_size), f.ctrl_size};
  };
  const auto [anna, anna_ctrl] = data(old[0]);
  const auto [dora, dora_ctrl] = data(old[1]);
  ASSERT_EQ(anna.substr(XMSG_SIZE), std::string("\x01MSGID: 1:2/3 1\0first\r", 22));
  ASSERT_EQ(dora.substr(XMSG_SIZE), std::string("\x01PID: x\0fourth\r", 15));

  MSGMAINTRESULT r;
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, &r), 0);

  const std::uint32_t second = 256 + 28 + static_cast<std::uint32_t>(anna.size());
  const std::uint32_t end = second + 28 + static_cast<std::uint32_t>(dora.size());
  std::string header = LeU16(256) + LeU16(0) + LeU32(2) + LeU32(2) + LeU32(2) /* protect */ +
                       LeU32(old[1].uid) /* the mark: Dora */ + LeU32(5) /* next_uid */ +
                       sqd.substr(24, 80) + LeU32(256) + LeU32(second) + LeU32(0) + LeU32(0) +
                       LeU32(end) + LeU32(50) + LeU16(7) + LeU16(28);
  header += std::string(256 - header.size(), '\0');
  const std::string expect_sqd =
      header + Frame(second, 0, anna, anna_ctrl) + Frame(0, 256, dora, dora_ctrl);
  const std::string expect_sqi = LeU32(256) + LeU32(old[0].uid) + LeU32(old[0].to_hash) +
                                 LeU32(second) + LeU32(old[1].uid) + LeU32(old[1].to_hash);
  EXPECT_EQ(Sqd(), expect_sqd);
  EXPECT_EQ(Sqi(), expect_sqi);
  EXPECT_EQ(r.kept, 2u);
  EXPECT_EQ(r.bytes_before, sqd.size() + sqi.size());
  EXPECT_EQ(r.bytes_after, expect_sqd.size() + expect_sqi.size());
  EXPECT_FALSE(reliability::FileExists(path_ + ".sqd-journal"));
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbPackTest, DryRunChangesNothing) {
  const std::string sqd = Sqd(), sqi = Sqi();
  MSGMAINTOPTS o{};
  o.flags = MAINT_DRY_RUN;
  MSGMAINTRESULT r;
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), 0);
  EXPECT_EQ(Sqd(), sqd);
  EXPECT_EQ(Sqi(), sqi);
  EXPECT_LT(r.bytes_after, r.bytes_before);
}

// Programs keep the files open for days: the pack must write into those
// very files, and such a program, once it takes the lock, works on the new
// base (its new message lands behind the packed frames).
TEST_F(QuimbPackTest, AProgramHoldingTheFilesSeesTheNewBase) {
  MSG* held = Open(AREAMODE_EXISTING);
  QuimbMessage before;
  ASSERT_TRUE(QuimbRead(held, 2, &before));
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
  const std::uint32_t packed_end = RawBaseHeader(Sqd()).file_end;
  ASSERT_EQ(held->api->Lock(held), 0);
  QuimbMessage after;
  ASSERT_TRUE(QuimbRead(held, 2, &after));
  EXPECT_EQ(after.text, before.text);
  EXPECT_EQ(QuimbAdd(held, QuimbHeader("Emil"), "", "fifth\r"), 0);
  ASSERT_EQ(held->api->Unlock(held), 0);
  Close(held);
  EXPECT_EQ(QuimbCheck(path_), "");
  EXPECT_EQ(RawIndex(Sqi())[2].frame_ofs, packed_end);
  EXPECT_EQ(RawBaseHeader(Sqd()).msg_count, 3u);
}

TEST_F(QuimbPackTest, WaitsForTheLockThenRefusesChangingNothing) {
  MSG* holder = Open(AREAMODE_EXISTING);
  ASSERT_EQ(holder->api->Lock(holder), 0);
  const std::string sqd = Sqd();
  MSGMAINTOPTS o{};
  o.lock_wait_seconds = 1;
  MSGMAINTRESULT r;
  EXPECT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  EXPECT_EQ(r.locked, 0);
  EXPECT_EQ(Sqd(), sqd);
  holder->api->Unlock(holder);
  Close(holder);
}

TEST_F(QuimbPackTest, LeavesADamagedBaseToRepair) {
  const QuimbIndexEntry second = RawIndex(Sqi())[1];
  PatchU32(path_ + ".sqd", second.frame_ofs, 0x12345678);  // no signature
  const std::string sqd = Sqd();
  std::vector<std::string> lines;
  MSGMAINTOPTS o = reliability::DamageLinesInto(&lines);
  MSGMAINTRESULT r;
  EXPECT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(r.locked, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("message 2: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("run repair"), std::string::npos) << lines[0];
  EXPECT_EQ(Sqd(), sqd);
  EXPECT_FALSE(reliability::FileExists(path_ + ".sqd-journal"));
}

// The index and the message chain disagree: pack, which copies what the
// index names, would lose the message only the chain holds, or put the
// messages out of the chain's order.  It leaves the base to repair, which
// keeps both messages.
TEST_F(QuimbPackTest, LeavesABaseWhoseIndexAndChainDisagreeToRepair) {
  struct Damage {
    const char* name;
    std::vector<std::size_t> entries;  // what the index comes to hold
    const char* line;
  };
  const Damage damages[] = {
      {"the index leaves out the last message", {0}, "message chain: goes on past the last"},
      {"the index holds them out of order", {1, 0}, "message 1: its index entry names a frame"},
  };
  const std::string sqd0 = Sqd(), sqi0 = Sqi();
  const std::vector<QuimbIndexEntry> old = RawIndex(sqi0);
  ASSERT_GE(old.size(), 2u);  // Anna and Dora, then empty slots
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    WriteFile(path_ + ".sqd", sqd0);
    std::string sqi;
    for (std::size_t k : d.entries) {
      unsigned char raw[SQ_INDEX_ENTRY_SIZE];
      EncodeIndexEntry(old[k], raw);
      sqi.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    WriteFile(path_ + ".sqi", sqi);
    PatchU32(path_ + ".sqd", 4, static_cast<std::uint32_t>(d.entries.size()));  // msg_count
    ASSERT_EQ(RawBaseHeader(Sqd()).msg_count, d.entries.size());
    EXPECT_FALSE(reliability::CheckArea(path_, AREA_QUIMB).empty());
    const std::string sqd = Sqd();
    std::vector<std::string> lines;
    MSGMAINTOPTS o = reliability::DamageLinesInto(&lines);
    EXPECT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, &o, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(d.line), std::string::npos) << lines[0];
    EXPECT_EQ(Sqd(), sqd);
    EXPECT_EQ(Sqi(), sqi);
    EXPECT_FALSE(reliability::FileExists(path_ + ".sqd-journal"));
    ASSERT_EQ(MSGREPAIRAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(reliability::CheckArea(path_, AREA_QUIMB).empty());
    EXPECT_EQ(RawBaseHeader(Sqd()).msg_count, 2u);
    ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(RawBaseHeader(Sqd()).msg_count, 2u);
  }
}

// The index goes into the journal in runs, each behind the frames it
// names; wherever the runs end, the packed base is the same, and so is
// one packed again (its frames all left where they stand).  Messages 1
// and 2 stand where they stay: the frames' record begins after them.
TEST_F(QuimbTest, PackGivesTheSameBaseWhereverTheIndexRunsEnd) {
  MSG* a = Open();
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(
        QuimbAdd(a, QuimbHeader("Anna"), i % 2 ? "\x01PID: x" : "",
                 std::string(10 + 90 * static_cast<std::size_t>(i), static_cast<char>('a' + i))),
        0);
  ASSERT_EQ(a->api->KillMsg(a, 5), 0);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  Close(a);
  const std::string sqd = Sqd(), sqi = Sqi();
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
  const std::string packed_sqd = Sqd(), packed_sqi = Sqi();
  ASSERT_EQ(QuimbCheck(path_), "");
  ASSERT_EQ(RawBaseHeader(packed_sqd).msg_count, 5u);
  struct UsualRunAfter {
    ~UsualRunAfter() { SetIndexRun(0); }
  } usual;
  for (const auto& [run, again] : {std::pair{1u, false},
                                   {2u, false},
                                   {4u, false},
                                   {5u, false},
                                   {6u, false},
                                   {1u, true},
                                   {2u, true},
                                   {0u, true}}) {
    SCOPED_TRACE("runs of " + std::to_string(run) + (again ? ", packed again" : ""));
    WriteFile(path_ + ".sqd", again ? packed_sqd : sqd);
    WriteFile(path_ + ".sqi", again ? packed_sqi : sqi);
    SetIndexRun(run);
    std::pair<dword, dword> progress{0, 0};
    auto note = [](void* ctx, dword done, dword total) {
      *static_cast<std::pair<dword, dword>*>(ctx) = {done, total};
    };
    ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, note, &progress, nullptr), 0);
    EXPECT_EQ(Sqd(), packed_sqd);
    EXPECT_EQ(Sqi(), packed_sqi);
    EXPECT_EQ(progress, (std::pair<dword, dword>{5, 5}));
  }
}

}  // namespace
}  // namespace purlex::testing
