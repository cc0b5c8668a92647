// Renumber of a *.MSG area: the exact files of an area with gaps and reply
// links, renumbered; a run cut short at every step, then run again; a
// file another program stores meanwhile is never replaced; Quimb refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/sdm_fixture.h"

namespace purlex::testing {
namespace {

constexpr char kMarkUser[] = "-=|\xffZavaruDuvo\xff|=-";

struct File {
  const char* name;
  SdmFields f;
  const char* body;
};

SdmFields Msg(const char* subject, std::uint16_t reply_to, std::uint16_t next_reply) {
  SdmFields f;
  f.subject = subject;
  f.reply_to = reply_to;
  f.next_reply = next_reply;
  return f;
}

SdmFields Mark(std::uint16_t hwm) {
  SdmFields f;
  f.from = f.to = kMarkUser;
  f.subject = "High wadda' mark";
  f.attr = 0x010D;
  f.reply_to = hwm;
  return f;
}

class SdmRenumberTest : public SdmAreaTest {
 protected:
  // An echo area: the mark (at 7), then 3, 5, 8 and 9 with their links;
  // 9 replies to 4, which is gone.
  void SetUp() override {
    SdmAreaTest::SetUp();
    for (const File& f : Before()) Put(f.name, f.f, f.body);
  }
  static std::vector<File> Before() {
    return {{"1.msg", Mark(7), "NOECHO\r"},
            {"3.msg", Msg("three", 0, 8), "\x01MSGID: 1\rthird\r"},
            {"5.msg", Msg("five", 3, 0), "fifth\r"},
            {"8.msg", Msg("eight", 3, 9), "eighth\r"},
            {"9.msg", Msg("nine", 4, 0), "ninth\r"}};
  }
  static std::vector<File> After() {
    return {{"1.msg", Mark(3), "NOECHO\r"},
            {"2.msg", Msg("three", 0, 4), "\x01MSGID: 1\rthird\r"},
            {"3.msg", Msg("five", 2, 0), "fifth\r"},
            {"4.msg", Msg("eight", 2, 5), "eighth\r"},
            {"5.msg", Msg("nine", 0, 0), "ninth\r"}};
  }
  void ExpectAfter() {
    for (const File& f : After()) EXPECT_EQ(Get(f.name), SdmHeaderImage(f.f) + f.body) << f.name;
    EXPECT_FALSE(Exists("8.msg"));
    EXPECT_FALSE(Exists("9.msg"));
    EXPECT_FALSE(Exists("purlex-renumber.plan"));
  }
  sword Run(dword flags = 0, MSGMAINTRESULT* r = nullptr) {
    MSGMAINTOPTS o{};
    o.flags = flags;
    return MSGRENUMBERAREA(Dir().c_str(), AREA_SDM | AREA_ECHO, &o, nullptr, nullptr, r);
  }
};

TEST_F(SdmRenumberTest, MovesNumbersLinksAndTheMark) {
  MSGMAINTRESULT r;
  ASSERT_EQ(Run(MAINT_DRY_RUN, &r), 0);
  for (const File& f : Before()) EXPECT_EQ(Get(f.name), SdmHeaderImage(f.f) + f.body);
  ASSERT_EQ(Run(0, &r), 0);
  ExpectAfter();
  EXPECT_EQ(r.kept, 5u);
  EXPECT_EQ(r.mended, 4u);
  EXPECT_TRUE(reliability::CheckArea(Dir(), AREA_SDM | AREA_ECHO).empty());
  ASSERT_EQ(Run(0, &r), 0);  // nothing left to do
  EXPECT_EQ(r.mended, 0u);
  ExpectAfter();
}

// A run dies at its nth write, or at its nth open, rename or removal:
// every message is under exactly one name, and the next run finishes.
TEST_F(SdmRenumberTest, ARunCutShortIsFinishedByTheNext) {
  const std::string tmpl = dir_ / "template";
  reliability::CopyArea(Dir(), tmpl, AREA_SDM);
  faults::Reset();
  ASSERT_EQ(Run(), 0);
  const std::uint64_t writes = faults::Count(faults::Call::kWrite);
  const std::uint64_t opens = faults::Count(faults::Call::kOpen);
  std::multiset<std::string> bodies;
  for (const File& f : Before()) bodies.insert(f.body);
  for (const auto& [call, count] :
       {std::pair{faults::Call::kWrite, writes}, std::pair{faults::Call::kOpen, opens}}) {
    for (std::uint64_t nth = 1; nth <= count; ++nth) {
      for (const auto& name : reliability::ListDir(Dir())) std::remove((dir_ / name).c_str());
      reliability::CopyArea(tmpl, Dir(), AREA_SDM);
      faults::Reset();
      faults::Arm(call, nth, faults::Mode::kFail, 5, true);
      Run();
      faults::Reset();
      std::multiset<std::string> seen;
      for (const auto& name : reliability::ListDir(Dir()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".msg")
          seen.insert(Get(name).substr(190));
      EXPECT_EQ(seen, bodies) << "cut short at call " << nth;
      ASSERT_EQ(Run(), 0) << "cut short at call " << nth;
      ExpectAfter();
    }
  }
}

// A run that died with its plan committed leaves the rest to the next; if
// meanwhile another program stored a message under a number the plan
// gives away, that file is never replaced: the message that was to take
// its name keeps its own.
TEST_F(SdmRenumberTest, NeverReplacesAFileStoredMeanwhile) {
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 2, faults::Mode::kFail, 5, true);  // after the plan
  EXPECT_EQ(Run(), -1);
  faults::Reset();
  ASSERT_TRUE(Exists("purlex-renumber.plan"));
  Put("4.msg", Msg("posted meanwhile", 0, 0), "new\r");
  MSGMAINTRESULT r;
  EXPECT_EQ(Run(0, &r), -1);
  EXPECT_EQ(r.damage_left, 1u);
  EXPECT_EQ(Get("4.msg"), SdmHeaderImage(Msg("posted meanwhile", 0, 0)) + "new\r");
  EXPECT_EQ(Get("8.msg").substr(190), "eighth\r");
  EXPECT_EQ(Get("5.msg").substr(190), "ninth\r");
  EXPECT_FALSE(Exists("9.msg"));
  // Once the other program has stopped, a run takes the rest in.
  ASSERT_EQ(Run(0, &r), 0);
  EXPECT_EQ(Get("6.msg").substr(190), "eighth\r");
}

TEST(Renumber, QuimbRefusesWithAClearMessage) {
  reliability::StartLibrary();
  TempDir dir;
  const std::string path = dir / "q";
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  std::string said;
  MSGMAINTOPTS o{};
  o.report = [](void* ctx, int, const char*, const char* text) {
    *static_cast<std::string*>(ctx) += text;
  };
  o.report_ctx = &said;
  EXPECT_EQ(MSGRENUMBERAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_UNSUPPORTED);
  EXPECT_NE(said.find("1 to n"), std::string::npos) << said;
}

}  // namespace
}  // namespace purlex::testing
