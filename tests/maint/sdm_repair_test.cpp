// Repair of *.MSG areas over a table of damage: afterwards the check is
// clean, every message the damage did not touch is byte for byte as it
// was, and what went aside is in bad/, never deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "purlex/msgbase.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/sdm_fixture.h"
#include "tests/testlib/tools_run.h"

namespace purlex::testing {
namespace {

// The \xff escapes stop where they should because Z and | are no hex digits; a character from 0-9
// or a-f right after one would be read as part of the escape.
constexpr char kMarkUser[] = "-=|\xffZavaruDuvo\xff|=-";

// The mark is an ordinary message whose reply_to field carries the high-water number, so
// MarkFields(3) says that message 3 is the highest read.
SdmFields MarkFields(std::uint16_t hwm) {
  SdmFields f;
  f.from = f.to = kMarkUser;
  f.subject = "High wadda' mark";
  f.attr = 0x010D;
  f.reply_to = hwm;
  return f;
}

// One row of the damage table. apply writes straight into the area directory, behind the library's
// back, after SetUp has stored the three messages. gone lifts the byte comparison for 1.msg and
// 3.msg; 2.msg is compared in each case, so no damage may alter it.
struct Damage {
  const char* name;
  std::function<void(const std::string& dir)> apply;
  std::vector<std::string> aside;  // what must be in bad/ afterwards
  std::vector<std::string> gone;   // messages the damage itself changed
};

class SdmRepairTest : public SdmAreaTest, public ::testing::WithParamInterface<Damage> {
 protected:
  void SetUp() override {
    SdmAreaTest::SetUp();
    Put("1.msg", MarkFields(3), "NOECHO\r");
    Put("2.msg", SdmFields{}, "second\r");
    Put("3.msg", SdmFields{}, "\x01MSGID: 2:250/10 3\rthird\r");
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Damage; without it a failure would print the parameter as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const std::vector<Damage> kDamages = {
    {"too_short",
     [](const std::string& d) { WriteFile(d + "/7.msg", std::string(100, 'x')); },
     {"7.msg"},
     {}},
    {"leading_zero",
     [](const std::string& d) { WriteFile(d + "/012.msg", SdmHeaderImage(SdmFields{}) + "z\r"); },
     {"012.msg"},
     {}},
    {"number_too_big",
     [](const std::string& d) { WriteFile(d + "/70000.msg", SdmHeaderImage(SdmFields{}) + "z\r"); },
     {"70000.msg"},
     {}},
    {"two_files_of_one_number",
     [](const std::string& d) { WriteFile(d + "/2.MSG", SdmHeaderImage(SdmFields{}) + "dup\r"); },
     {"2.MSG"},
     {}},
    {"mark_damaged",
     [](const std::string& d) {
       // Sender, addressee and number stay those of a good mark; subject and attributes alone are
       // spoiled, so the file is still half recognisable as one.
       SdmFields f = MarkFields(3);
       f.subject = "garbage";
       f.attr = 0;
       WriteFile(d + "/1.msg", SdmHeaderImage(f) + "NOECHO\r");
     },
     {"1.msg"},
     {"1.msg"}},
    {"names_run_past_their_fields",
     [](const std::string& d) {
       // Overwrites the first 36 bytes with as many N's, so the length and everything behind them
       // stay put, but no terminating zero is left in that stretch.
       std::string bytes = ReadFile(d + "/3.msg");
       bytes.replace(0, 36, std::string(36, 'N'));
       WriteFile(d + "/3.msg", bytes);
     },
     {"3.msg"},
     {"3.msg"}},
};

TEST_P(SdmRepairTest, MendsOrSetsAsideAndKeepsTheRest) {
  const std::string before1 = Get("1.msg"), before2 = Get("2.msg"), before3 = Get("3.msg");
  GetParam().apply(Dir());
  // The check has to see the damage first; otherwise a clean result after the repair would prove
  // nothing.
  ASSERT_FALSE(reliability::CheckArea(Dir(), AREA_SDM).empty());
  // The dry run comes before the real one, on the same damaged area, and must not even create
  // bad/.
  const RunResult dry = Msgarea({"repair", Dir(), "*.msg", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_FALSE(Exists("bad"));

  const RunResult run = Msgarea({"repair", Dir(), "*.msg"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& left : reliability::CheckArea(Dir(), AREA_SDM)) ADD_FAILURE() << left;
  for (const std::string& name : GetParam().aside) EXPECT_TRUE(Exists("bad/" + name)) << name;
  const auto& gone = GetParam().gone;
  auto untouched = [&](const std::string& n) {
    return std::find(gone.begin(), gone.end(), n) == gone.end();
  };
  if (untouched("1.msg")) {
    EXPECT_EQ(Get("1.msg"), before1);
  }
  // Compared without asking gone, even for the case that adds 2.MSG: the file with the lower-case
  // name has to win.
  EXPECT_EQ(Get("2.msg"), before2);
  if (untouched("3.msg")) {
    EXPECT_EQ(Get("3.msg"), before3);
  }
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 3u);
  Close(a);
}

// The damage's name becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damages, SdmRepairTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return i.param.name; });

// A date that is no date cannot be mended: the repair says so line by
// line and ends with status 3, the message as it was.
TEST_F(SdmAreaTest, DamageRepairCannotMendIsReported) {
  SdmFields f;
  f.date = "yesterday";
  Put("4.msg", f, "odd\r");
  const std::string before = Get("4.msg");
  const RunResult run = Msgarea({"repair", Dir(), "*.msg"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("damage left: 4.msg"), std::string::npos) << run.out;
  EXPECT_EQ(Get("4.msg"), before);
}

}  // namespace
}  // namespace purlex::testing
