// Repair of JAM bases over a table of damage: afterwards the check is
// clean, every message the damage did not touch reads back byte for byte
// under its number, and the originals are kept aside.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/tools_run.h"

namespace purlex::reliability {
namespace {

using testing::RawU32;

struct Damage {
  const char* name;
  // Gets the base's path without extension and the index as it was before the damage, so header
  // offsets can still be looked up.
  std::function<void(const std::string& path, const std::string& jdx)> apply;
  std::vector<std::uint32_t> lost;      // letters the damage destroys
  std::vector<std::uint32_t> textless;  // letters kept with an empty text
};

// Takes the index's bytes, not its path, so a saved index answers for a base whose own is damaged
// or gone. Message 2's offset is at 1 * 8 + 4 = 12, the place two rows of the table patch.
std::uint32_t HeaderOf(const std::string& jdx, int n) {
  return RawU32(jdx, static_cast<std::size_t>(n - 1) * 8 + 4);
}

// In the .jhr, 12 from the start is the active count; within a message's header, 0 is the
// signature and 64 the text's length. The list is built at the first call, so instantiating the
// suite does not depend on the order in which file-level objects are made.
const std::vector<Damage>& Table() {
  static const std::vector<Damage> t = {
      {"index_deleted", [](auto& p, auto&) { std::remove((p + ".jdx").c_str()); }, {}, {}},
      {"index_points_outside", [](auto& p, auto&) { PatchU32(p + ".jdx", 12, 99999); }, {}, {}},
      {"index_points_at_another_header",
       [](auto& p, auto& x) { PatchU32(p + ".jdx", 12, HeaderOf(x, 1)); },
       {},
       {}},
      {"active_count_wrong", [](auto& p, auto&) { PatchU32(p + ".jhr", 12, 40); }, {}, {}},
      {"text_outside_the_jdt",
       [](auto& p, auto& x) { PatchU32(p + ".jhr", HeaderOf(x, 3) + 64, 0x00100000); },
       {},
       {3}},
      {"header_signature_gone",
       [](auto& p, auto& x) { PatchU32(p + ".jhr", HeaderOf(x, 2), 0x01020304); },
       {2},
       {}},
  };
  return t;
}

// GoogleTest finds this through the type's namespace and prints a row's name in place of its raw
// bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class JamRepair : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    StartLibrary();
    path_ = dir_ / "base";
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, AREA_JAM);
    ASSERT_NE(a, nullptr);
    // Posted in order to an empty base, so letter n is message n; the tests below use tag and
    // number as one.
    for (std::uint32_t tag = 1; tag <= 4; ++tag) ASSERT_EQ(Post(a, MakeLetter(tag)), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
  }
  TempDir dir_;
  std::string path_;
};

TEST_P(JamRepair, LeavesASoundBaseAndEveryUntouchedMessage) {
  const Damage& d = GetParam();
  // Saved before the damage, and no row touches the .jdt, so these measure what repair had to
  // leave alone.
  const std::string jdx = ReadFile(path_ + ".jdx"), jdt = ReadFile(path_ + ".jdt");
  d.apply(path_, jdx);
  ASSERT_FALSE(CheckArea(path_, AREA_JAM).empty()) << "the damage must be one check reports";
  // Saved after the damage: the dry run must leave just this, and the .bak must hold it. A missing
  // index is a state of its own, which the dry run must not mend.
  const std::string damaged = ReadFile(path_ + ".jhr");
  const bool has_jdx = FileExists(path_ + ".jdx");
  const std::string damaged_jdx = has_jdx ? ReadFile(path_ + ".jdx") : "";

  MSGMAINTOPTS o{};
  o.flags = MAINT_DRY_RUN;
  ASSERT_EQ(MSGREPAIRAREA(path_.c_str(), AREA_JAM, &o, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(ReadFile(path_ + ".jhr") == damaged) << "the dry run wrote";
  EXPECT_EQ(FileExists(path_ + ".jdx"), has_jdx) << "the dry run wrote";
  if (has_jdx) {
    EXPECT_TRUE(ReadFile(path_ + ".jdx") == damaged_jdx) << "the dry run wrote";
  }
  EXPECT_FALSE(FileExists(path_ + ".jhr.bak")) << "the dry run made a copy";

  const testing::RunResult run = testing::Msgarea({"repair", path_, "jam"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& left : CheckArea(path_, AREA_JAM)) ADD_FAILURE() << left;
  EXPECT_TRUE(ReadFile(path_ + ".jhr.bak") == damaged);
  Expectation e;
  for (std::uint32_t tag = 1; tag <= 4; ++tag) e.must[tag] = MakeLetter(tag);
  // A destroyed letter moves from must to may, so the comparison does not demand it.
  for (std::uint32_t tag : d.lost) {
    e.may[tag] = e.must[tag];
    e.must.erase(tag);
  }
  for (std::uint32_t tag : d.textless) {
    e.must[tag].text.clear();
  }
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_JAM, &seen));
  for (const std::string& diff : Compare(seen, e)) ADD_FAILURE() << diff;
  for (const Seen& s : seen)
    if (TagOf(s.subject) > 0) {
      EXPECT_EQ(s.number, static_cast<dword>(TagOf(s.subject)));
    }
  // The headers stay where they stood, and the texts are not written.
  const std::string now = ReadFile(path_ + ".jdx");
  // Compares with the index from before the damage, so rebuilt records must lead to the old
  // headers. Lost letters are no longer in must and are not looked up.
  for (const auto& [tag, letter] : e.must)
    EXPECT_EQ(HeaderOf(now, static_cast<int>(tag)), HeaderOf(jdx, static_cast<int>(tag)))
        << "letter " << tag;
  EXPECT_TRUE(ReadFile(path_ + ".jdt") == jdt);
  EXPECT_FALSE(FileExists(path_ + ".jdt.bak")) << "a file not written needs no copy";
}

// The names become parts of test names, so each has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Damages, JamRepair, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Damage>& i) { return i.param.name; });

// Of two live headers with one number the later is kept (a grown header
// is appended); the earlier is marked deleted where it stands.
TEST_F(JamRepair, OfTwoHeadersWithOneNumberTheEarlierIsMarkedDeleted) {
  const std::string jdx = ReadFile(path_ + ".jdx");
  // Offset 48 holds the message number. Letter 4's header now claims 3 and is the later of the
  // two, so letter 4 is the one to survive, under number 3.
  PatchU32(path_ + ".jhr", HeaderOf(jdx, 4) + 48, 3);
  ASSERT_EQ(MSGREPAIRAREA(path_.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  for (const std::string& left : CheckArea(path_, AREA_JAM)) ADD_FAILURE() << left;
  // Looked up through the old index, since the new one no longer leads to this header. At 52 is
  // the attribute word, whose top bit is the deleted mark.
  EXPECT_EQ(RawU32(ReadFile(path_ + ".jhr"), HeaderOf(jdx, 3) + 52) & 0x80000000u, 0x80000000u);
  Expectation e;
  for (std::uint32_t tag : {1u, 2u, 4u}) e.must[tag] = MakeLetter(tag);
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_JAM, &seen));
  for (const std::string& diff : Compare(seen, e)) ADD_FAILURE() << diff;
  const std::string now = ReadFile(path_ + ".jdx");
  EXPECT_EQ(HeaderOf(now, 3), HeaderOf(jdx, 4));
  EXPECT_EQ(HeaderOf(now, 4), 0xFFFFFFFFu) << "number 4 has no header now";
}

// Texts that overlap cannot stay as they are: the base is written anew,
// each header with a text of its own.
TEST_F(JamRepair, OverlappingTextsHaveTheBaseWrittenAnew) {
  const std::string jdx = ReadFile(path_ + ".jdx"), jhr = ReadFile(path_ + ".jhr");
  const std::uint32_t two = HeaderOf(jdx, 2), three = HeaderOf(jdx, 3);
  // Offset and length are both copied from header 2, so 3 names exactly the same bytes and its own
  // text is left without a header.
  PatchU32(path_ + ".jhr", three + 60, RawU32(jhr, two + 60));
  PatchU32(path_ + ".jhr", three + 64, RawU32(jhr, two + 64));
  ASSERT_FALSE(CheckArea(path_, AREA_JAM).empty());
  const testing::RunResult run = testing::Msgarea({"repair", path_, "jam"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("written anew"), std::string::npos) << run.out;
  EXPECT_TRUE(FileExists(path_ + ".jdt.bak"));
  for (const std::string& left : CheckArea(path_, AREA_JAM)) ADD_FAILURE() << left;
  Expectation e;
  for (std::uint32_t tag : {1u, 2u, 4u}) e.must[tag] = MakeLetter(tag);
  // Letter 3 keeps its own header fields but reads with letter 2's text, since that is where its
  // header pointed when repair began.
  e.must[3] = MakeLetter(3);
  e.must[3].text = MakeLetter(2).text;
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_JAM, &seen));
  for (const std::string& diff : Compare(seen, e)) ADD_FAILURE() << diff;
}

}  // namespace
}  // namespace purlex::reliability
