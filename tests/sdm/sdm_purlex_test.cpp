// purlex on a *.MSG area: exactly the private, received messages go.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/testlib/app_run.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::testing::RunProgram;
using purlex::testing::SdmFields;
using purlex::testing::SdmHeaderImage;
using purlex::testing::SnapshotFiles;
using purlex::testing::TempDir;
using purlex::testing::WriteFile;

// In attr, 0x0001 is private and 0x0004 is received. The other bits are free to be set.
std::string Message(word attr, const std::string& to, const std::string& body = "Text\r") {
  SdmFields f;
  f.to = to;
  f.attr = attr;
  return SdmHeaderImage(f) + body;
}

// Fills a directory with messages on both sides of each rule, then keeps a snapshot of names and
// bytes. Tests compare the directory after a run with that snapshot less the files expected to go,
// so a survivor that was rewritten fails as well as one that vanished.
class PurlexOnSdm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forty lines make 1030 bytes of kludges ahead of the body.
    std::string long_block;
    for (int i = 0; i < 40; ++i)
      long_block += "\x01PATH: 250/" + std::to_string(i) + " 251/1 252/1\r";
    // A message goes only when both bits of 0x0005 are set, whatever else is: 0x0185 & 0x0005 is
    // 0x0005, so 7 goes, while 0x0001 and 0x0004 alone stay. The last three *.msg names carry
    // 0x0005 too and must survive, because they are not plain numbers; 070 is not taken for 70.
    const std::map<std::string, std::string> files = {
        {"1.msg", Message(0x0001, "Private only")},
        {"2.msg", Message(0x0005, "Gone two")},
        {"5.msg", Message(0x0004, "Received only")},
        {"7.msg", Message(0x0185, "Gone seven",
                          "\x01INTL 1:1/1 2:250/10\r\x01"
                          "FMPT 3\rHi\r")},
        {"8.msg", Message(0x0000, "Long kludges", long_block + "Body\r")},
        {"12.MSG", Message(0x0005, "Gone twelve")},
        {"13.msg", std::string(100, '\x05')},  // too short to hold a header
        {"14.msg", Message(0x0005, "Gone fourteen", "")},
        {"32768.msg", Message(0x0000, "High kept")},
        {"40000.msg", Message(0x0005, "Gone forty thousand")},
        {"65535.msg", Message(0x0105, "Gone top")},
        {"notes.msg", Message(0x0005, "Not a number")},
        {"20abc.msg", Message(0x0005, "Not a number either")},
        {"070.msg", Message(0x0005, "Leading zero")},
        {"readme.txt", "read me\n"},
    };
    for (const auto& [name, bytes] : files) WriteFile(dir_ / name, bytes);
    before_ = SnapshotFiles(dir_.path());
  }

  // Keeps the order of the snapshot, which matters because the vectors are compared element by
  // element.
  std::vector<std::pair<std::string, std::string>> Without(std::set<std::string> gone) const {
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& f : before_)
      if (!gone.count(f.first)) left.push_back(f);
    return left;
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> before_;
};

TEST_F(PurlexOnSdm, ZapsExactlyThePrivateReceivedMessages) {
  const auto r = RunProgram(PURLEX_BIN, {dir_.path(), "*.msg"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(SnapshotFiles(dir_.path()),
            Without({"2.msg", "7.msg", "12.MSG", "14.msg", "40000.msg", "65535.msg"}));
  for (const char* line :
       {"  Found Msg # 2 to: Gone two\tZapping\n", "  Found Msg # 12 to: Gone twelve\tZapping\n",
        "  Found Msg # 40000 to: Gone forty thousand\tZapping\n",
        "  Found Msg # 65535 to: Gone top\tZapping\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // The tab is what follows the name in a "Found" line, so this looks for a report of the message
  // and not for its name alone.
  EXPECT_EQ(r.out.find("Private only\t"), std::string::npos);
  EXPECT_EQ(r.out.find("Msg # 13 "), std::string::npos) << "a short file is no message";
  // 65535 is the highest number there can be, and the walk must stop on it.
  EXPECT_EQ(r.out.find("Scanning Msg: 65536"), std::string::npos);
  EXPECT_NE(r.out.find("Scanning Msg: 3\r"), std::string::npos) << "gaps are walked too";
  EXPECT_NE(r.out.find("\n\nDone!\n"), std::string::npos);

  // The pattern is accepted in upper case too, and a second run finds nothing more to zap.
  const auto again = RunProgram(PURLEX_BIN, {dir_.path(), "*.MSG"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("Zapping"), std::string::npos);
}

TEST_F(PurlexOnSdm, ADryRunChangesNothing) {
  const auto r = RunProgram(PURLEX_BIN, {"--dry-run", dir_.path(), "*.msg"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Found Msg # 12 to: Gone twelve\tWould zap\n"), std::string::npos);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before_);
}

// Beside another tosser (fixtures/make_crashmail.sh): its mark message is
// never judged, and a kill below the mark lowers it, in our form.
TEST(PurlexBesideATosser, LeavesItsMarkAndLowersIt) {
  // The fixtures are found from the path this source was compiled under, so that path must still
  // lead to the source tree when the test runs.
  const std::string here = __FILE__;
  const std::string fixtures = here.substr(0, here.rfind('/')) + "/fixtures/crashmail/";
  const struct {
    const char* area;
    const char* type;
    const char* zapped;
  } cases[] = {{"echo", "129", "2.msg"}, {"netmail", "*.msg", "3.msg"}};
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* n : {"1.msg", "2.msg", "3.msg"}) {
      const std::string bytes = purlex::testing::ReadFile(fixtures + c.area + "/" + n);
      // A file the fixture does not have reads as empty and is not made in the copy, so the areas
      // may hold different sets of messages.
      if (!bytes.empty()) WriteFile(dir / n, bytes);
    }
    std::string zap = purlex::testing::ReadFile(dir / c.zapped);
    // Offset 186 is the low byte of the attribute word in a *.MSG header. The high byte keeps what
    // the tosser wrote.
    zap[186] = 0x05;  // private, received
    WriteFile(dir / c.zapped, zap);
    // The mark is the reply field of message 1, at offset 184. It is taken before the run, which
    // rewrites that file.
    const word mark = purlex::testing::U16At(purlex::testing::ReadFile(dir / "1.msg"), 184);

    const auto r = RunProgram(PURLEX_BIN, {dir.path(), c.type});
    EXPECT_EQ(r.status, 0) << c.area << r.out << r.err;
    EXPECT_EQ(r.out.find("Msg # 1 "), std::string::npos) << c.area << r.out;
    const std::string one = purlex::testing::ReadFile(dir / "1.msg");
    // Asserted, not just expected, so that the field at 184 is read only from a file long enough
    // to hold it.
    ASSERT_EQ(one.size(), 367u) << c.area << ": rewritten in our form";
    EXPECT_EQ(purlex::testing::U16At(one, 184), mark - 1) << c.area;
    EXPECT_TRUE(purlex::testing::ReadFile(dir / c.zapped).empty()) << c.area;
  }
}

}  // namespace
