// Purge's kills of a Quimb base all at once leave the very bytes that
// killing the same messages one by one under the lock leaves, from the
// highest number down: a table of layouts (runs of adjacent kills, the
// first and the last message, a live message between two runs, a free
// chain empty or not), and damage the batch leaves to the kills one by
// one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::testing {
namespace {

using reliability::Letter;
using reliability::MakeLetter;

constexpr dword kChosen = ATTR_PRIVATE | ATTR_RECEIVED;

struct Layout {
  const char* name;
  std::uint32_t letters;
  std::set<std::uint32_t> freed;   // killed before: frames on the free chain
  std::set<std::uint32_t> purged;  // private and received: the purge takes them
  void (*damage)(const std::string& path) = nullptr;
};

// Message 4's index entry names message 5's frame.
void SharedFrame(const std::string& path) {
  PatchU32(path + ".sqi", 3 * 12, GetU32At(path + ".sqi", 4 * 12));
}

// Message 3's frame made free while the chain and the index still hold
// it: the scan stops there, and nothing is killed.
void FreedNeighbour(const std::string& path) {
  const std::uint32_t ofs = GetU32At(path + ".sqi", 2 * 12);
  PatchU16(path + ".sqd", ofs + 24, 1);
}

// What a writer that died before it counted its message leaves: the last
// message linked behind the tail and indexed, the header a message short.
void UncountedLast(const std::string& path) {
  const std::uint32_t count = GetU32At(path + ".sqd", 0x04);
  PatchU32(path + ".sqd", 0x04, count - 1);
  PatchU32(path + ".sqd", 0x08, count - 1);
  PatchU32(path + ".sqd", 0x6C, GetU32At(path + ".sqi", (count - 2) * 12));
}

const Layout kLayouts[] = {
    {"runs_and_both_ends", 12, {}, {1, 2, 3, 5, 7, 8, 12}},
    {"onto_a_free_chain", 12, {4, 9}, {1, 2, 6, 7, 8, 12}},
    {"between_two_runs", 9, {}, {2, 4, 6, 8}},
    {"one_in_the_middle", 5, {2}, {4}},
    {"only_the_last", 4, {}, {4}},
    {"every_message", 5, {}, {1, 2, 3, 4, 5}},
    {"every_message_onto_a_free_chain", 6, {3}, {1, 2, 4, 5, 6}},
    {"a_frame_the_index_names_twice", 8, {}, {5, 7}, SharedFrame},
    {"a_neighbour_already_free", 8, {}, {2, 6}, FreedNeighbour},
    {"the_last_behind_an_uncounted_one", 6, {}, {2, 5}, UncountedLast},
};

class QuimbKillSet : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    reliability::StartLibrary();
    const Layout& l = GetParam();
    tmpl_ = dir_ / "template";
    ASSERT_EQ(reliability::MakePurgeArea(tmpl_, AREA_QUIMB, l.letters, l.freed, l.purged), 0);
    if (l.damage) {
      ASSERT_NO_FATAL_FAILURE(l.damage(tmpl_));
    }
  }

  // The kills one by one, as purge made them before it made them at once
  // (after a scan of every message; one that fails kills nothing).
  // *killed: how many it made.
  int OneByOne(const std::string& path, dword* killed) {
    MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    if (!a || a->api->Lock(a) != 0) return -1;
    std::vector<dword> chosen;
    int rc = 0;
    for (dword n = a->high_msg; n >= 1 && rc == 0; --n) {
      MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, n);
      XMSG h;
      rc = m && a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) != MSGBASE_FAILED ? 0 : -1;
      if (rc == 0 && (h.attr & kChosen) == kChosen) chosen.insert(chosen.begin(), n);
      if (m) a->api->CloseMsg(m);
    }
    if (rc != 0) chosen.clear();
    *killed = 0;
    for (auto n = chosen.rbegin(); n != chosen.rend() && rc == 0; ++n)
      if ((rc = a->api->KillMsg(a, *n)) == 0) ++*killed;
    const word err = msgbaseerr;
    if (a->api->CloseArea(a) != 0) {
      MSGDISCARDAREA(a);
      return -1;
    }
    msgbaseerr = err;
    return rc;
  }

  TempDir dir_;
  std::string tmpl_;
};

TEST_P(QuimbKillSet, LeavesTheBytesTheKillsOneByOneLeave) {
  const std::string path = dir_ / "area";
  reliability::CopyArea(tmpl_, path, AREA_QUIMB);
  dword alone_killed = 0;
  const int alone_rc = OneByOne(path, &alone_killed);
  const word alone_err = msgbaseerr;
  const std::string alone_sqd = ReadFile(path + ".sqd"), alone_sqi = ReadFile(path + ".sqi");

  reliability::CopyArea(tmpl_, path, AREA_QUIMB);
  MSGMAINTOPTS o{};
  o.filters = PURGE_RECEIVED_PRIVATE;
  MSGMAINTRESULT r;
  const sword rc = MSGPURGEAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r);
  EXPECT_EQ(rc, alone_rc);
  if (rc != 0) {
    EXPECT_EQ(msgbaseerr, alone_err);
  }
  EXPECT_EQ(r.killed, alone_killed);
  EXPECT_TRUE(ReadFile(path + ".sqd") == alone_sqd) << "the .sqd differs";
  EXPECT_TRUE(ReadFile(path + ".sqi") == alone_sqi) << "the .sqi differs";
  if (!GetParam().damage) {
    EXPECT_EQ(QuimbCheck(path), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuimbKillSet, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return i.param.name; });

// Another holder of the lock: the purge waits, then refuses, changing
// nothing.
TEST(QuimbKillSetLock, WaitsForTheLockThenRefusesChangingNothing) {
  reliability::StartLibrary();
  TempDir dir;
  const std::string path = dir / "area";
  MSG* holder = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(holder, nullptr);
  for (std::uint32_t tag = 1; tag <= 3; ++tag)
    ASSERT_EQ(reliability::Post(holder, MakeLetter(tag, 0, kChosen)), 0);
  ASSERT_EQ(holder->api->Lock(holder), 0);
  const std::string sqd = ReadFile(path + ".sqd"), sqi = ReadFile(path + ".sqi");
  MSGMAINTOPTS o{};
  o.filters = PURGE_RECEIVED_PRIVATE;
  o.lock_wait_seconds = 1;
  MSGMAINTRESULT r;
  EXPECT_EQ(MSGPURGEAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  EXPECT_EQ(r.locked, 0);
  EXPECT_EQ(r.killed, 0u);
  EXPECT_TRUE(ReadFile(path + ".sqd") == sqd);
  EXPECT_TRUE(ReadFile(path + ".sqi") == sqi);
  holder->api->Unlock(holder);
  ASSERT_EQ(holder->api->CloseArea(holder), 0);
}

}  // namespace
}  // namespace purlex::testing
