// Areas written by another tosser (fixtures/make_crashmail.sh): its mark
// message, its netmail with zone and point words where we keep stamps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::testing::ReadFile;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using purlex::testing::U16At;
using purlex::testing::WriteFile;

std::string Fixture(const std::string& area) {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/crashmail/" + area;
}

class SdmTosser : public SdmAreaTest {
 protected:
  // The fixture's files, copied into the test's own area.
  void Take(const std::string& area, const std::vector<std::string>& names) {
    for (const std::string& n : names) PutRaw(n, ReadFile(Fixture(area) + "/" + n));
  }
};

void Report(void* ctx, const char* where, const char* problem) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(where) + ": " + problem);
}

std::vector<std::string> Check(const std::string& path, word type) {
  std::vector<std::string> problems;
  EXPECT_GE(MSGCHECKAREA(path.c_str(), type, Report, &problems), 0);
  return problems;
}

// Its mark message is the mark, in an echo area and in netmail alike: read,
// lowered by a kill, and written back in our form.
TEST_F(SdmTosser, ItsMarkMessageIsTheMark) {
  for (const char* area : {"echo", "netmail"}) {
    const word type = std::string(area) == "echo" ? AREA_SDM | AREA_ECHO : AREA_SDM;
    const dword mark = U16At(ReadFile(Fixture(area) + "/1.msg"), 184);
    ASSERT_GE(mark, 2u) << area;
    MSG* a = MSGOPENAREA(Fixture(area).c_str(), AREAMODE_READONLY, type);
    ASSERT_NE(a, nullptr) << area;
    EXPECT_EQ(MSGMARKNUMBER(a), 1u) << area;
    EXPECT_EQ(a->api->GetHighWater(a), mark) << area;
    EXPECT_EQ(a->api->CloseArea(a), 0);
  }
  Take("echo", {"1.msg", "2.msg"});
  MSG* a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 2u);
  EXPECT_EQ(a->api->KillMsg(a, 2), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 1u);
  Close(a);
  const std::string ours = Get("1.msg");
  EXPECT_EQ(ours.size(), 367u);
  EXPECT_EQ(ours.substr(0, 18),
            "-=|\xff"
            "ZavaruDuvo\xff|=-");
  EXPECT_EQ(U16At(ours, 184), 1);
  a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MSGMARKNUMBER(a), 1u);
  EXPECT_EQ(a->api->GetHighWater(a), 1u);
  Close(a);
}

// Its netmail keeps zone and point words at offsets 176-183: they agree
// with the address lines, so the check finds nothing wrong.  Words that
// are neither stamps nor agree are still reported.
TEST_F(SdmTosser, ZoneAndPointWordsAreNoDamage) {
  EXPECT_EQ(Check(Fixture("netmail"), AREA_SDM), std::vector<std::string>{});
  EXPECT_EQ(Check(Fixture("echo"), AREA_SDM | AREA_ECHO), std::vector<std::string>{});

  auto words = [](word a, word b, word c, word d) {
    std::string w;
    for (word v : {a, b, c, d}) w += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    return w;
  };
  const std::string intl = "\x01INTL 2:250/20 1:100/10\r\x01TOPT 7\r";
  const struct {
    const char* what;
    std::string stamps;
    std::string body;
    bool reported;
  } cases[] = {
      {"agrees with INTL and TOPT", words(2, 1, 7, 0), intl, false},
      {"zone disagrees with INTL", words(3, 1, 7, 0), intl, true},
      {"point disagrees with TOPT", words(2, 1, 8, 0), intl, true},
      {"a point without its line", words(2, 1, 7, 5), intl, true},
      {"plausible, no lines", words(2, 2, 0, 3), "text", false},
      {"zone beyond any", words(40000, 2, 0, 3), "text", true},
      {"two good stamps", words(0x2C21, 0x6000, 0x2C21, 0x6000), "text", false},
  };
  for (const auto& c : cases) {
    SdmFields f;
    f.dest_net = 250, f.dest_node = 20, f.orig_net = 100, f.orig_node = 10;
    std::string file = purlex::testing::SdmHeaderImage(f) + c.body;
    file.replace(176, 8, c.stamps);
    WriteFile(PathOf("5.msg"), file);
    const std::vector<std::string> problems = Check(Dir(), AREA_SDM);
    EXPECT_EQ(problems.empty(), !c.reported) << c.what << ": " << problems.size();
  }
}

}  // namespace
