// Purge's kills of a JAM base all at once leave the very bytes that
// killing the same messages one by one under the lock leaves (the base
// header's counts included), over a table of layouts; a write that fails
// part way tells of that failure, counts what went, and leaves a base the
// check finds sound.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::testing {
namespace {

using reliability::MakeLetter;

constexpr dword kChosen = ATTR_PRIVATE | ATTR_RECEIVED;
constexpr const char* kFiles[] = {".jhr", ".jdt", ".jdx", ".jlr"};

struct Layout {
  const char* name;
  std::uint32_t letters;
  std::set<std::uint32_t> killed;  // before the purge
  std::set<std::uint32_t> purged;  // private and received: the purge takes them
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

const Layout kLayouts[] = {
    {"runs_and_both_ends", 12, {}, {1, 2, 3, 5, 7, 8, 12}},
    {"beside_deleted_headers", 10, {4, 9}, {3, 5, 8, 10}},
    {"only_the_last", 4, {}, {4}},
    {"every_message", 5, {2}, {1, 3, 4, 5}},
};

class JamKillSet : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    reliability::StartLibrary();
    const Layout& l = GetParam();
    tmpl_ = dir_ / "template";
    ASSERT_EQ(reliability::MakePurgeArea(tmpl_, AREA_JAM, l.letters, l.killed, l.purged), 0);
  }

  std::string Fresh() {
    const std::string path = dir_ / "area";
    reliability::CopyArea(tmpl_, path, AREA_JAM);
    return path;
  }

  // The purge's kills one by one under the lock, from the highest number
  // down, as a scan that kills as it goes makes them.
  void OneByOne(const std::string& path) {
    MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_JAM);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->api->Lock(a), 0);
    for (dword n = a->high_msg; n >= 1; --n) {
      MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, n);
      if (!m) continue;
      XMSG h;
      ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), MSGBASE_FAILED);
      a->api->CloseMsg(m);
      if ((h.attr & kChosen) == kChosen) {
        ASSERT_EQ(a->api->KillMsg(a, n), 0);
      }
    }
    ASSERT_EQ(a->api->CloseArea(a), 0);
  }

  static sword Purge(const std::string& path, MSGMAINTRESULT* r) {
    MSGMAINTOPTS o{};
    o.filters = PURGE_RECEIVED_PRIVATE;
    return MSGPURGEAREA(path.c_str(), AREA_JAM, &o, nullptr, nullptr, r);
  }

  TempDir dir_;
  std::string tmpl_;
};

TEST_P(JamKillSet, LeavesTheBytesTheKillsOneByOneLeave) {
  std::string path = Fresh();
  ASSERT_NO_FATAL_FAILURE(OneByOne(path));
  std::vector<std::string> alone;
  for (const char* ext : kFiles) alone.push_back(ReadFile(path + ext));

  path = Fresh();
  MSGMAINTRESULT r;
  ASSERT_EQ(Purge(path, &r), 0) << MSGERRTEXT(msgbaseerr);
  EXPECT_EQ(r.killed, GetParam().purged.size());
  for (std::size_t i = 0; i < alone.size(); ++i)
    EXPECT_TRUE(ReadFile(path + kFiles[i]) == alone[i]) << "the " << kFiles[i] << " differs";
  EXPECT_TRUE(reliability::CheckArea(path, AREA_JAM).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, JamKillSet, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return i.param.name; });

// The third header's write fails: that failure is the purge's, the two
// that went are counted, and the base header counts them too.
TEST(JamKillSetFailure, TellsOfTheFailedWriteAndCountsWhatWent) {
  reliability::StartLibrary();
  TempDir dir;
  const std::string path = dir / "area";
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_JAM);
  ASSERT_NE(a, nullptr);
  for (std::uint32_t tag = 1; tag <= 6; ++tag)
    ASSERT_EQ(reliability::Post(a, MakeLetter(tag, 40, tag == 3 ? 0 : kChosen)), 0);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  MSGMAINTOPTS o{};
  o.filters = PURGE_RECEIVED_PRIVATE;
  MSGMAINTRESULT r;
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 3, faults::Mode::kShort);
  EXPECT_EQ(MSGPURGEAREA(path.c_str(), AREA_JAM, &o, nullptr, nullptr, &r), -1);
  const word err = msgbaseerr;
  faults::Reset();
  EXPECT_EQ(err, ERR_NO_DISK_SPACE);
  EXPECT_EQ(r.killed, 2u);
  MSG* after = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->num_msg, 4u);
  ASSERT_EQ(after->api->CloseArea(after), 0);
  EXPECT_TRUE(reliability::CheckArea(path, AREA_JAM).empty());
}

}  // namespace
}  // namespace purlex::testing
