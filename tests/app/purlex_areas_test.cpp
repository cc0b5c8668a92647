// purlex over the configured areas: each run alone, failures reported and
// passed over, cron mode's summary lines and streams, the log.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "purlex/msgbase.h"
#include "support/platform.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::Lines;
using purlex::testing::Msgarea;
using purlex::testing::ReadFile;
using purlex::testing::RunProgram;
using purlex::testing::RunResult;
using purlex::testing::SnapshotFiles;
using purlex::testing::TempDir;
using purlex::testing::WriteFile;

class PurlexAreas : public ::testing::Test {
 protected:
  void SetUp() override {
    // netmail: *.MSG, 2 of 3 to zap; echo: Quimb, 1 of 2; held: Quimb,
    // locked by another program; gone: not there at all.
    Make("netmail", "*.msg", {5, 0, 5});
    // The order of the attributes is the order of the message numbers: here message 2 is the one
    // to zap.
    Make("echo", "quimb", {0, 5});
    Make("held", "quimb", {5});
    WriteFile(conf_,
              "address 2:250/10\n"
              "area netmail netmail *.msg\n"
              "area echo echo quimb\n"
              "area held held quimb\n"
              "area gone gone quimb\n");
  }
  void Make(const std::string& name, const std::string& type, std::initializer_list<int> attrs) {
    // A failed ASSERT leaves only this function, so SetUp goes on with the next area; the failure
    // is still recorded.
    ASSERT_EQ(Msgarea({"create", dir_ / name, type}).status, 0);
    for (const int attr : attrs)
      ASSERT_EQ(Msgarea({"post", dir_ / name, type, "--attr", std::to_string(attr)}).status, 0);
  }
  RunResult Purlex(std::vector<std::string> args) {
    // The configuration and -w go in front, so that a test's own words keep their order after
    // them.
    args.insert(args.begin(), {"--config", conf_, "-w", "0"});
    return RunProgram(PURLEX_BIN, args);
  }
  std::size_t Count(const std::string& name, const std::string& type) {
    return Lines(Msgarea({"list", dir_ / name, type}).out).size();
  }

  // Must stay declared before conf_, whose initializer uses it: members are built in declaration
  // order.
  TempDir dir_;
  std::string conf_ = dir_ / "purlex.conf";
};

TEST_F(PurlexAreas, CronRunsEveryAreaAndReportsEachOnOneLine) {
  // An exclusive lock needs a descriptor open for writing. The lock belongs to this open file, so
  // it stands against the program run below until Close drops it.
  const int fd = purlex::sys::Open((dir_ / "held.sqd").c_str(), purlex::sys::kReadWrite);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(purlex::sys::LockRange(fd, 0, 1), 0);
  // Reading the locked file through another descriptor leaves the lock in place; a POSIX record
  // lock would be lost when that descriptor closed.
  const auto held_before = ReadFile(dir_ / "held.sqd") + ReadFile(dir_ / "held.sqi");

  const std::string log = dir_ / "purlex.log";
  WriteFile(log, "an earlier line\n");
  const RunResult r = Purlex({"--all", "--cron", "--log", log});
  purlex::sys::Close(fd);

  EXPECT_EQ(r.status, 1);
  const std::string held_why =
      "cannot lock area `" + (dir_ / "held") + "': area is locked by another program";
  const std::string gone_why =
      "cannot open area `" + (dir_ / "gone") + "' (type 2): no such area or message";
  const std::string summary =
      "netmail: 3 scanned, 2 zapped\n"
      "echo: 2 scanned, 1 zapped\n"
      "held: failed: " +
      held_why +
      "\n"
      "gone: failed: " +
      gone_why + "\n";
  EXPECT_EQ(r.out, summary);
  // A failure shows on both streams: the summary on stdout keeps one line per area, while stderr
  // gets only the two that failed.
  EXPECT_EQ(r.err, "purlex: held: " + held_why + "\npurlex: gone: " + gone_why + "\n");

  EXPECT_EQ(Count("netmail", "*.msg"), 1u);
  EXPECT_EQ(Count("echo", "quimb"), 1u);
  EXPECT_EQ(ReadFile(dir_ / "held.sqd") + ReadFile(dir_ / "held.sqi"), held_before);

  // The log: what was there, then each summary line after a local time stamp.
  const auto lines = Lines(ReadFile(log));
  const auto want = Lines(summary);
  ASSERT_EQ(lines.size(), 1 + want.size());
  EXPECT_EQ(lines[0], "an earlier line");
  // The stamp ends in a blank and is 26 characters long, and what follows it must equal the
  // summary line exactly. regex_search would match anywhere, hence the check of position 0.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )");
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i + 1], m, stamp)) << lines[i + 1];
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(lines[i + 1].substr(m.length(0)), want[i]);
  }
}

TEST_F(PurlexAreas, NamedAreasRunInTheOrderGivenWithTheUsualOutput) {
  // echo comes first here but second in the configuration, which shows that the command line sets
  // the order.
  const RunResult r = Purlex({"-q", "--area", "echo", "--area", "netmail"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // MSGBASE_RELEASE is joined in as a string literal, so the expected banner follows the release
  // the header names.
  const std::string banner = "\nPurlex  ZavaruDuvo Message Killer, Version " MSGBASE_RELEASE
                             ".\n"
                             "Free software by the Purlex developers; no warranty.\n"
                             "Message base access through MSGBASE, the Purlex library.\n\n";
  // Numbers stay as posted: after message 1 of netmail is zapped, the next one is still found as
  // 3.
  EXPECT_EQ(r.out, banner + "Killing Messages read by twits in area " + (dir_ / "echo") + "\n" +
                       "  Found Msg # 2 to: All\tZapping\n"
                       "\nKilling Messages read by twits in area " +
                       (dir_ / "netmail") + "\n" +
                       "  Found Msg # 1 to: All\tZapping\n"
                       "  Found Msg # 3 to: All\tZapping\n"
                       "\n\nDone!\n");
  EXPECT_EQ(Count("held", "quimb"), 1u) << "not named, not run";
}

TEST_F(PurlexAreas, UsageErrorsStopBeforeAnyArea) {
  // The first case names the valid echo before the unknown area, and this snapshot must still
  // match at the end, so the names have to be checked before echo is run.
  const auto before = SnapshotFiles(dir_.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--area", "echo", "--area", "nosuch", "--cron"},
       "purlex: --area: no area nosuch in " + conf_ + "\n"},
      {{"--all", "--cron", dir_ / "echo", "quimb"},
       "purlex: --all and --area take the areas from the configuration, not <from> <type>\n"
       "format:  PURLEX  <from>      <type>\n\n"
       "example: PURLEX  \\msg\\foosq  quimb\n"},
      {{"--cron", "--zone", "0", dir_ / "echo", "quimb"},
       "purlex: --zone needs a zone number, 1 to 65535\n"},
      {{"--cron", "--all", "--log", dir_ / "no/such/dir/log"},
       "purlex: --log: cannot open " + (dir_ / "no/such/dir/log") +
           ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = Purlex(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "cron mode prints problems on stderr only";
    EXPECT_EQ(r.err, c.err);
  }
  // Run without the Purlex helper, which would put its own --config in front. /dev/null reads as
  // an empty configuration.
  const RunResult none = RunProgram(PURLEX_BIN, {"--config", "/dev/null", "--all", "--cron"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "purlex: --all: /dev/null names no area\n");
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

TEST_F(PurlexAreas, OneAreaInCronModeIsOneLine) {
  const RunResult r = Purlex({"--cron", dir_ / "echo", "quimb"});
  EXPECT_EQ(r.status, 0);
  // The area is given by path here, so the line starts with that path instead of a configured
  // name.
  EXPECT_EQ(r.out, (dir_ / "echo") + ": 2 scanned, 1 zapped\n");
  EXPECT_EQ(r.err, "");
  const RunResult dry = Purlex({"--cron", "-n", dir_ / "netmail", "*.msg"});
  EXPECT_EQ(dry.out, (dir_ / "netmail") + ": 3 scanned, 2 would be zapped\n");
  const RunResult gone = Purlex({"--cron", dir_ / "gone", "quimb"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, (dir_ / "gone") + ": failed: cannot open area `" + (dir_ / "gone") +
                          "' (type 2): no such area or message\n");
}

}  // namespace
