// The configuration file: what it holds, where it is found, and every kind
// of error, which names the file and the line and stops both programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cli/area_type.h"
#include "cli/config.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/tools_run.h"

namespace {

using cli::Config;
using cli::DefaultZone;
using cli::ParseConfig;
using purlex::testing::Msgarea;
using purlex::testing::ReadFile;
using purlex::testing::RunProgram;
using purlex::testing::RunResult;
using purlex::testing::TempDir;
using purlex::testing::WriteFile;

TEST(Config, ReadsAddressAndAreas) {
  // The text mixes tabs, a carriage return, quotes and comments. A # inside quotes belongs to the
  // word, as in "my areas/#1". Within quotes a backslash keeps the next character, so the last
  // path reads as a quote, q and one backslash.
  const std::string text =
      "# the system\n"
      "  address 2:250/10.3   # our point\n"
      "\n"
      "area NETMAIL /var/spool/fido/netmail *.msg\n"
      "area\tdev\tdev/base\tQUIMB # comment after\n"
      "area \"sp ace\" \"my areas/#1\" 129\r\n"
      "area local \"\\\"q\\\\\" 130\n";
  Config c;
  std::string error;
  // The file name serves for more than messages: a relative path is taken from the file's
  // directory, so dev/base becomes /etc/fido/dev/base, while the absolute path of NETMAIL stays as
  // it is.
  ASSERT_TRUE(ParseConfig(text, "/etc/fido/purlex.conf", &c, &error)) << error;
  ASSERT_TRUE(c.address);
  EXPECT_EQ(c.address->zone, 2);
  EXPECT_EQ(c.address->net, 250);
  EXPECT_EQ(c.address->node, 10);
  EXPECT_EQ(c.address->point, 3);
  struct Want {
    const char* name;
    const char* path;
    word type;
    int line;
  } want[] = {{"NETMAIL", "/var/spool/fido/netmail", AREA_SDM, 4},
              {"dev", "/etc/fido/dev/base", AREA_QUIMB, 5},
              {"sp ace", "/etc/fido/my areas/#1", 129, 6},
              {"local", "/etc/fido/\"q\\", 130, 7}};
  ASSERT_EQ(c.areas.size(), std::size(want));
  for (std::size_t i = 0; i < c.areas.size(); ++i) {
    EXPECT_EQ(c.areas[i].name, want[i].name);
    EXPECT_EQ(c.areas[i].path, want[i].path);
    EXPECT_EQ(c.areas[i].type, want[i].type) << want[i].name;
    EXPECT_EQ(c.areas[i].line, want[i].line);
  }
  // FindArea returns a pointer into c.areas, not a copy, so it holds only while that vector is
  // unchanged. Names must match in case, although the type word QUIMB need not.
  EXPECT_EQ(c.FindArea("dev"), &c.areas[1]);
  EXPECT_EQ(c.FindArea("DEV"), nullptr);
}

// Types are checked more strictly here than on the command line, where 70000 wraps to 4464 and
// trailing text after a number is ignored: 70000, 2x and 3 are all errors. A repeated area or
// address is reported at the second line, not the first.
TEST(Config, EachKindOfErrorNamesFileLineAndWhat) {
  const std::string kTypes = " (the types are " + cli::TypeWordsHelp() + ")";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"address 2:250/10\nroute 1 2\n", "f.conf:2: unknown keyword route"},
      {"area a x quimb\n#\narea a y quimb\n", "f.conf:3: area a given twice"},
      {"address 2:250\n", "f.conf:1: not an address zone:net/node[.point] (zone 1 or more): 2:250"},
      {"address 0:250/10\n",
       "f.conf:1: not an address zone:net/node[.point] (zone 1 or more): "
       "0:250/10"},
      {"address 1:1/1\naddress 2:2/2\n", "f.conf:2: address given twice"},
      {"address\n", "f.conf:1: address takes one address, zone:net/node[.point]"},
      {"area a x\n", "f.conf:1: area takes a name, a path and a type: area NAME PATH TYPE"},
      {"area a x quimb extra\n",
       "f.conf:1: area takes a name, a path and a type: area NAME PATH TYPE"},
      {"area a \"x quimb\n", "f.conf:1: a quoted word has no closing \""},
      {"area a x mbox\n", "f.conf:1: area a: unknown area type mbox" + kTypes},
      {"area a x 70000\n", "f.conf:1: area a: unknown area type 70000" + kTypes},
      {"area a x 2x\n", "f.conf:1: area a: unknown area type 2x" + kTypes},
      {"area a x 3\n", "f.conf:1: area a: unknown area type 3" + kTypes},
      {"area \"\" x quimb\n", "f.conf:1: area: an empty name or path"},
  };
  for (const auto& c : cases) {
    // A fresh Config for each case, so that an address or area from one text cannot count as a
    // duplicate in the next.
    Config config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, "f.conf", &config, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Config, DefaultZoneIsCommandLineThenAddressThenOne) {
  Config none;
  EXPECT_EQ(DefaultZone(none, std::nullopt), 1);
  EXPECT_EQ(DefaultZone(none, word{3}), 3);
  Config zone2;
  zone2.address = NETADDR{2, 250, 10, 0};
  EXPECT_EQ(DefaultZone(zone2, std::nullopt), 2);
  EXPECT_EQ(DefaultZone(zone2, word{3}), 3);
}

// A *.MSG message without INTL: the zones the library gives it are the
// default zone, which `show` prints.
class ConfigRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Msgarea({"create", area_, "*.msg"}).status, 0);
    // No test here expects zone 7, so if the INTL line survived the edit below, Zone() would give
    // 7 and the tests would fail.
    ASSERT_EQ(Msgarea({"post", area_, "*.msg", "--orig", "7:250/10", "--dest", "7:250/20"}).status,
              0);
    // Take the INTL line out, as a message written in the default zone has none.
    std::string bytes = ReadFile(area_ + "/1.msg");
    const std::size_t intl = bytes.find("\x01INTL");
    ASSERT_NE(intl, std::string::npos);
    // The count runs from the \x01 up to and including the carriage return: with the line at 190
    // and its end at 215 it is 215 + 1 - 190 = 26 bytes.
    bytes.erase(intl, bytes.find('\r', intl) + 1 - intl);
    WriteFile(area_ + "/1.msg", bytes);
    mkdir(home_.path().c_str(), 0700);
  }
  // Runs show on message 1 and returns the zone as text. The label searched for is 16 characters
  // long, and one character is taken after it, so tests must use zones of one digit. If the
  // command fails or the label is missing, the status and error text come back instead and appear
  // in the failed comparison.
  std::string Zone(const std::vector<std::string>& options, const std::vector<std::string>& env) {
    std::vector<std::string> args{"show", area_, "*.msg", "1"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = Msgarea(args, env);
    const std::size_t from = r.out.find("From:    Sysop, ");
    return r.status != 0 || from == std::string::npos ? "status " + std::to_string(r.status) + r.err
                                                      : r.out.substr(from + 16, 1);
  }
  void WriteHomeConfig(const std::string& text) {
    // mkdir makes one level at a time, so .config must come before .config/purlex.
    mkdir((home_.path() + "/.config").c_str(), 0700);
    mkdir((home_.path() + "/.config/purlex").c_str(), 0700);
    WriteFile(home_.path() + "/.config/purlex/purlex.conf", text);
  }

  TempDir dir_;
  TempDir home_;
  // Initialised from dir_, so it must stay declared after it.
  std::string area_ = dir_ / "area";
};

TEST_F(ConfigRun, FoundByPrecedenceAndUsedAlone) {
  const std::string env_file = dir_ / "env.conf";
  const std::string given = dir_ / "given.conf";
  WriteFile(env_file, "address 4:1/1\n");
  WriteFile(given, "address 5:1/1\n");
  WriteHomeConfig("address 3:1/1\n");
  const std::string home = "HOME=" + home_.path();
  // Each line adds a stronger source while weaker ones remain in place, and each source has its
  // own zone, so the digit tells which one was used: 3 for the home file, 4 for PURLEX_CONFIG, 5
  // for --config and 6 for --zone.
  EXPECT_EQ(Zone({}, {home}), "3");
  EXPECT_EQ(Zone({}, {home, "PURLEX_CONFIG=" + env_file}), "4");
  EXPECT_EQ(Zone({"--config", given}, {home, "PURLEX_CONFIG=" + env_file}), "5");
  EXPECT_EQ(Zone({"--zone", "6", "--config", given}, {home}), "6");
  // Not merged: a file without an address leaves zone 1, whatever the others say.
  const std::string empty = dir_ / "empty.conf";
  WriteFile(empty, "# nothing\n");
  EXPECT_EQ(Zone({"--config", empty}, {home}), "1");
}

TEST_F(ConfigRun, NoneAtAllIsZoneOne) {
  struct stat st;
  // The system-wide file could supply a zone of its own, and the test cannot hide it.
  if (stat("/etc/purlex.conf", &st) == 0) GTEST_SKIP() << "this machine has /etc/purlex.conf";
  EXPECT_EQ(Zone({}, {"HOME=" + home_.path()}), "1");
}

TEST_F(ConfigRun, AMissingOrBrokenFileStopsEveryCommand) {
  const std::string missing = dir_ / "missing.conf";
  const std::string broken = dir_ / "broken.conf";
  WriteFile(broken, "address 2:250/10\nareas x y z\n");
  const std::string before = ReadFile(area_ + "/1.msg");
  struct Case {
    std::vector<std::string> options, env;
    std::string error;
  } cases[] = {
      {{"--config", missing}, {}, missing + ": No such file or directory"},
      {{}, {"PURLEX_CONFIG=" + missing}, missing + ": No such file or directory"},
      {{"--config", broken}, {}, broken + ":2: unknown keyword areas"},
      {{}, {"PURLEX_CONFIG=" + broken}, broken + ":2: unknown keyword areas"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list{"list", area_, "*.msg"};
    list.insert(list.end(), c.options.begin(), c.options.end());
    const RunResult m = Msgarea(list, c.env);
    EXPECT_EQ(m.status, 1) << c.error;
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "msgarea: " + c.error + "\n");

    std::vector<std::string> zap(c.options);
    // The options stand before the area here but after it for msgarea above, so both positions are
    // covered.
    zap.insert(zap.end(), {area_, "*.msg"});
    const RunResult p = RunProgram(PURLEX_BIN, zap, c.env);
    EXPECT_EQ(p.status, 1) << c.error;
    EXPECT_EQ(p.err, "purlex: " + c.error + "\n");
    // The run must stop before any killing starts; the comparison after the loop confirms that the
    // message file is untouched.
    EXPECT_EQ(p.out.find("Killing"), std::string::npos) << p.out;
  }
  EXPECT_EQ(ReadFile(area_ + "/1.msg"), before);
}

}  // namespace
