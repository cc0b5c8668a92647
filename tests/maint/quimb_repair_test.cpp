// Repair of Quimb bases over a table of damage (every kind the check
// reports): afterwards the check is clean, every message the damage did
// not touch reads back byte for byte, and the originals are kept aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/tools_run.h"

namespace purlex::testing {
namespace {

using namespace purlex::reliability;
using quimb::QuimbIndexEntry;

// The base: letters 1..5 posted, 3 killed (its frame free).
struct Layout {
  std::string sqd, sqi;
  std::vector<QuimbIndexEntry> index;  // letters 1, 2, 4, 5
  std::uint32_t free_frame;
};

struct Damage {
  const char* name;
  std::function<void(const std::string& path, const Layout& l)> apply;
  std::vector<std::uint32_t> lost;  // letters the damage itself destroys
  bool anew = false;                // the frames cannot stay: the base is written anew
};

const std::vector<Damage>& Table() {
  static const std::vector<Damage> table = {
      {"index_deleted", [](auto& p, auto&) { std::remove((p + ".sqi").c_str()); }, {}},
      {"index_entry_empty", [](auto& p, auto&) { PatchU32(p + ".sqi", 12, 0); }, {}},
      {"index_names_the_free_frame",
       [](auto& p, auto& l) { PatchU32(p + ".sqi", 12, l.free_frame); },
       {}},
      {"uid_repeated", [](auto& p, auto& l) { PatchU32(p + ".sqi", 16, l.index[0].uid); }, {}},
      {"to_hash_wrong", [](auto& p, auto&) { PatchU32(p + ".sqi", 20, 7); }, {}},
      {"entry_beyond_count", [](auto& p, auto&) { PatchU32(p + ".sqi", 48, 256); }, {}},
      {"chain_broken",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.index[1].frame_ofs + 4, 77); },
       {}},
      {"back_link_wrong",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.index[2].frame_ofs + 8, 256); },
       {}},
      {"free_chain_loop",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.free_frame + 4, l.free_frame); },
       {}},
      {"frame_kind_unknown",
       [](auto& p, auto& l) { PatchU16(p + ".sqd", l.free_frame + 24, 5); },
       {}},
      {"counts_differ", [](auto& p, auto&) { PatchU32(p + ".sqd", 4, 9); }, {}},
      {"heads_and_tails", [](auto& p, auto&) { PatchU32(p + ".sqd", 104, 0); }, {}},
      {"file_end_past_the_file", [](auto& p, auto&) { PatchU32(p + ".sqd", 120, 999999); }, {}},
      {"next_uid_zero", [](auto& p, auto&) { PatchU32(p + ".sqd", 20, 0); }, {}},
      {"header_sizes", [](auto& p, auto&) { PatchU16(p + ".sqd", 0, 300); }, {}},
      {"signature_gone",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.index[1].frame_ofs, 0x01020304); },
       {2}},
      {"data_size_swallows_the_rest",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.index[1].frame_ofs + 12, 0x00F00000); },
       {}},
      {"sizes_contradict",
       [](auto& p, auto& l) { PatchU32(p + ".sqd", l.index[0].frame_ofs + 16, 10); },
       {1}},
      {"data_file_cut_short",
       [](auto& p, auto& l) { TruncateFile(p + ".sqd", l.index[3].frame_ofs + 100); },
       {5}},
      {"header_cut_off", [](auto& p, auto&) { TruncateFile(p + ".sqd", 100); }, {1, 2, 4, 5}},
      // A signature 8 bytes into the first frame, whose own is gone: too
      // few bytes before it for a free frame's header.
      {"signature_inside_the_first_frame",
       [](auto& p, auto&) {
         PatchU32(p + ".sqd", 256, 0x01020304);
         PatchU32(p + ".sqd", 264, 0xAFAE4453);
       },
       {1},
       true},
  };
  return table;
}

class QuimbRepair : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    StartLibrary();
    path_ = dir_ / "base";
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 1; tag <= 5; ++tag) ASSERT_EQ(Post(a, MakeLetter(tag, tag * 40)), 0);
    ASSERT_EQ(a->api->KillMsg(a, 3), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    layout_.sqd = ReadFile(path_ + ".sqd");
    layout_.sqi = ReadFile(path_ + ".sqi");
    layout_.index = RawIndex(layout_.sqi);
    layout_.free_frame = RawBaseHeader(layout_.sqd).free_head;
    ASSERT_NE(layout_.free_frame, 0u);
  }

  TempDir dir_;
  std::string path_;
  Layout layout_;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

TEST_P(QuimbRepair, LeavesASoundBaseAndEveryUntouchedMessage) {
  const Damage& d = GetParam();
  d.apply(path_, layout_);
  const std::string damaged_sqd = ReadFile(path_ + ".sqd");
  ASSERT_FALSE(CheckArea(path_, AREA_QUIMB).empty()) << "the damage must be one check reports";

  MSGMAINTOPTS o{};
  o.flags = MAINT_DRY_RUN;
  MSGMAINTRESULT r;
  ASSERT_EQ(MSGREPAIRAREA(path_.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), 0);
  EXPECT_TRUE(ReadFile(path_ + ".sqd") == damaged_sqd) << "the dry run wrote";
  EXPECT_FALSE(FileExists(path_ + ".sqd.bak")) << "the dry run made a copy";

  const RunResult run = Msgarea({"repair", path_, "quimb"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& left : CheckArea(path_, AREA_QUIMB)) ADD_FAILURE() << left;
  Expectation e;
  for (std::uint32_t tag : {1u, 2u, 4u, 5u}) e.must[tag] = MakeLetter(tag, tag * 40);
  for (std::uint32_t tag : d.lost) {
    e.may[tag] = e.must[tag];
    e.must.erase(tag);
  }
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_QUIMB, &seen));
  for (const std::string& diff : Compare(seen, e)) ADD_FAILURE() << diff;
  EXPECT_TRUE(ReadFile(path_ + ".sqd.bak") == damaged_sqd);
  EXPECT_NE(run.out.find("sqd.bak"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("written anew") != std::string::npos, d.anew) << run.out;
  // The frames stay where they stood: the index names the same offsets.
  std::vector<std::uint32_t> now;
  for (const QuimbIndexEntry& x : RawIndex(ReadFile(path_ + ".sqi"))) now.push_back(x.frame_ofs);
  const std::uint32_t letters[] = {1, 2, 4, 5};
  for (std::size_t i = 0; i < 4; ++i)
    if (!d.anew && e.must.count(letters[i])) {
      EXPECT_NE(std::find(now.begin(), now.end(), layout_.index[i].frame_ofs), now.end())
          << "letter " << letters[i] << " moved from " << layout_.index[i].frame_ofs;
    }

  // A second run finds nothing to do.
  const std::string sqd = ReadFile(path_ + ".sqd");
  EXPECT_EQ(MSGREPAIRAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, &r), 0);
  EXPECT_TRUE(ReadFile(path_ + ".sqd") == sqd) << "the second repair changed the base";
}

INSTANTIATE_TEST_SUITE_P(Damages, QuimbRepair, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Damage>& i) { return i.param.name; });

// A sound base of letters 1 to 3 at path.
void ThreeLetters(const std::string& path) {
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(a, nullptr);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(Post(a, MakeLetter(tag)), 0);
  ASSERT_EQ(a->api->CloseArea(a), 0);
}

// A backup that cannot be written whole goes: under the backup's name a
// part copy would pass for the original.  The base is left as it was.
TEST(QuimbRepairFailing, ABackupNotWrittenWholeIsNotLeft) {
  StartLibrary();
  TempDir dir;
  const std::string path = dir / "base";
  ASSERT_NO_FATAL_FAILURE(ThreeLetters(path));
  PatchU32(path + ".sqi", 20, 7);  // a wrong hash: repair has work
  const std::string sqd = ReadFile(path + ".sqd"), sqi = ReadFile(path + ".sqi");
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kFail, 5, true);
  const sword rc = MSGREPAIRAREA(path.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr);
  const word err = msgbaseerr;
  faults::Reset();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ERR_BAD_FILE);
  EXPECT_FALSE(FileExists(path + ".sqd.bak"));
  EXPECT_FALSE(FileExists(path + ".sqd-journal"));
  EXPECT_TRUE(ReadFile(path + ".sqd") == sqd);
  EXPECT_TRUE(ReadFile(path + ".sqi") == sqi);
}

// A sound message no index entry names is found again under a new UID
// above every UID the base has given.
TEST(QuimbRepairUids, ARecoveredMessageGetsANewUidAboveAll) {
  StartLibrary();
  TempDir dir;
  const std::string path = dir / "base";
  ASSERT_NO_FATAL_FAILURE(ThreeLetters(path));
  PatchU32(path + ".sqi", 0, 0);  // letter 1 is named by no entry
  MSGMAINTRESULT r;
  ASSERT_EQ(MSGREPAIRAREA(path.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.recovered, 1u);
  EXPECT_EQ(r.kept, 3u);
  const std::vector<QuimbIndexEntry> index = RawIndex(ReadFile(path + ".sqi"));
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].uid, 2u);
  EXPECT_EQ(index[1].uid, 3u);
  EXPECT_EQ(index[2].uid, 4u);
  EXPECT_EQ(RawBaseHeader(ReadFile(path + ".sqd")).next_uid, 5u);
}

}  // namespace
}  // namespace purlex::testing
