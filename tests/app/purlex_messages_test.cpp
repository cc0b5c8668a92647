// What purlex and msgarea make of messages that are there but cannot be
// read, of the mark message, and of stored bytes that could drive a
// terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

const std::string kZap = "0x0005";  // private and received

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The area and type go in front of the caller's options, giving "post AREA TYPE options". The
// helper has to return void because ASSERT_EQ leaves it with a plain return; that ends the helper,
// not the test calling it.
void Post(const std::string& area, const std::string& type, std::vector<std::string> options) {
  options.insert(options.begin(), {"post", area, type});
  const RunResult r = Msgarea(options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A Quimb base of three private and received messages whose second frame
// has lost its signature.
std::string DamagedBase(const TempDir& dir) {
  const std::string base = dir / "base";
  EXPECT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  for (const char* to : {"User 1", "User 2", "User 3"})
    Post(base, "quimb", {"--attr", kZap, "--to", to});
  const std::string sqi = ReadFile(base + ".sqi");
  // Three messages make 36 bytes of index, 12 for each, so the record of message 2 starts at byte
  // 12.
  EXPECT_EQ(sqi.size(), 36u);
  std::size_t frame = 0;
  // The frame offset is the record's first four bytes, low byte first, so the loop starts at the
  // highest: bytes 00 01 00 00 give 0x100. Without the cast a byte of 0x80 or more could be
  // sign-extended and spoil the offset.
  for (int i = 3; i >= 0; --i) frame = frame << 8 | static_cast<unsigned char>(sqi[12 + i]);
  std::string sqd = ReadFile(base + ".sqd");
  // Four bytes are replaced by four zero bytes, so the file keeps its length and the other offsets
  // in the index still hold.
  sqd.replace(frame, 4, 4, '\0');
  WriteFile(base + ".sqd", sqd);
  return base;
}

TEST(UnreadableMessages, AreReportedSkippedAndMakeTheRunFail) {
  TempDir dir;
  const std::string base = DamagedBase(dir);
  const std::string reason = "a file of the area cannot be used or is damaged";
  // The dry run has to come first: it must leave the files as they were, while the -q run really
  // kills. Both must report message 2, reach the end of the scan and still exit with 2.
  for (const char* dry : {"-n", "-q"}) {
    const auto before = SnapshotFiles(dir.path());
    const RunResult r = RunProgram(PURLEX_BIN, {dry, base, "quimb"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Has(r.out, "  Cannot open Msg # 2: " + reason + "; skipped\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n\nDone!\n")) << "the scan goes on to the end";
    if (std::string(dry) == "-n") {
      EXPECT_EQ(SnapshotFiles(dir.path()), before);
    }
  }

  // These run after the real kill run, so they also show that the damaged message was left in
  // place under its number and is still reported, not silently dropped.
  const RunResult list = Msgarea({"list", base, "quimb"});
  EXPECT_EQ(list.status, 2);
  EXPECT_TRUE(Has(list.err, "message 2: " + reason)) << list.err;
  const RunResult show = Msgarea({"show", base, "quimb", "2"});
  EXPECT_EQ(show.status, 2);
  EXPECT_TRUE(Has(show.err, reason)) << show.err;
}

// Runs program as an ordinary user when we are root (whom permissions do
// not stop); the files must then be open to others.
RunResult RunUnprivileged(const std::string& program, const std::vector<std::string>& args) {
  if (geteuid() != 0) return RunProgram(program, args);
  // HOME stays ours otherwise, and the configuration under it is not his.
  std::vector<std::string> all{"--reuid=65534", "--regid=65534",     "--clear-groups",
                               "/usr/bin/env",  "HOME=/nonexistent", program};
  // The arguments go after the program's path, so they reach the program itself: setpriv starts
  // env, env sets HOME, and env then starts the program.
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/setpriv", all);
}

// RunUnprivileged needs a program's path, so tests that change user call msgarea through this and
// not through Msgarea().
std::string Tool(const char* name) { return std::string(PURLEX_TOOLS_DIR) + "/" + name; }

TEST(Permissions, SdmErrorsSaySoAndReadingNeedsNoWriteAccess) {
  // Root passes the permission checks this test relies on, so without setpriv to give up that
  // right there is nothing to test.
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  // The other user must be able to pass through the temporary directory; otherwise every access
  // below would fail there and not at the file under test.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string area = dir / "area";
  ASSERT_EQ(Msgarea({"create", area, "*.msg"}).status, 0);
  for (const char* to : {"User 1", "User 2", "User 3"})
    Post(area, "*.msg", {"--attr", kZap, "--to", to});
  // Readable by all but message 2, writable by nobody but its owner.
  ASSERT_EQ(chmod(area.c_str(), 0755), 0);
  for (const char* f : {"1.msg", "3.msg"}) ASSERT_EQ(chmod((area + "/" + f).c_str(), 0644), 0);
  // With mode 0 the file still stands in the directory, so message 2 keeps its number but cannot
  // be opened.
  ASSERT_EQ(chmod((area + "/2.msg").c_str(), 0), 0);
  // Taken after the last chmod, so that the comparison at the end sees just what the commands did.
  const auto before = SnapshotFiles(dir.path());

  const RunResult dry = RunUnprivileged(PURLEX_BIN, {"-n", area, "*.msg"});
  EXPECT_EQ(dry.status, 2) << dry.out;
  EXPECT_TRUE(Has(dry.out, "  Cannot open Msg # 2: permission denied; skipped\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "  Found Msg # 3 to: User 3\tWould zap\n")) << dry.out;

  const RunResult list = RunUnprivileged(Tool("msgarea"), {"list", area, "*.msg"});
  EXPECT_EQ(list.status, 2);
  // One line each for messages 1 and 3; message 2 appears on the error stream, and its failure
  // alone makes the status 2.
  EXPECT_EQ(Lines(list.out).size(), 2u) << list.out;
  EXPECT_TRUE(Has(list.err, "message 2: permission denied")) << list.err;
  const RunResult show = RunUnprivileged(Tool("msgarea"), {"show", area, "*.msg", "2"});
  EXPECT_TRUE(Has(show.err, "permission denied")) << show.err;
  // What only reads works on an area the user may not write.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"show", area, "*.msg", "3"}, {"hwm", area, "*.msg"}})
    EXPECT_EQ(RunUnprivileged(Tool("msgarea"), words).status, 0) << words[0];

  // Writing commands fail with the reason, not "no such message".
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"kill", area, "*.msg", "3"}, {"post", area, "*.msg"}}) {
    const RunResult r = RunUnprivileged(Tool("msgarea"), words);
    EXPECT_EQ(r.status, 2) << words[0];
    EXPECT_TRUE(Has(r.err, "permission denied")) << words[0] << ": " << r.err;
  }
  // The area still opens without write access, so the refusal shows up message by message on
  // standard output. The Quimb test below expects it on the error stream instead.
  const RunResult zap = RunUnprivileged(PURLEX_BIN, {"-q", area, "*.msg"});
  EXPECT_EQ(zap.status, 2);
  EXPECT_TRUE(Has(zap.out, "  Cannot kill Msg # 1: permission denied\n")) << zap.out;
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
}

TEST(Permissions, QuimbBaseTheUserMayReadButNotWrite) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string base = dir / "base";
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  for (const char* to : {"User 1", "User 2"}) Post(base, "quimb", {"--attr", kZap, "--to", to});
  // Both files of the base stay readable to others, so whatever fails below fails for want of
  // write access.
  for (const char* ext : {".sqd", ".sqi"}) ASSERT_EQ(chmod((base + ext).c_str(), 0644), 0);
  const auto before = SnapshotFiles(dir.path());

  const RunResult dry = RunUnprivileged(PURLEX_BIN, {"-n", base, "quimb"});
  // Unlike the *.msg case, no message here is unreadable, so a dry run without write access is a
  // full success with status 0.
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_TRUE(Has(dry.out, "  Found Msg # 2 to: User 2\tWould zap\n")) << dry.out;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"list", base, "quimb"},
                                                {"show", base, "quimb", "1"},
                                                {"hwm", base, "quimb"},
                                                {"check", base, "quimb"}}) {
    const RunResult r = RunUnprivileged(Tool("msgarea"), words);
    EXPECT_EQ(r.status, 0) << words[0] << ": " << r.err;
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"post", base, "quimb"}, {"kill", base, "quimb", "1"}}) {
    const RunResult r = RunUnprivileged(Tool("msgarea"), words);
    EXPECT_NE(r.status, 0) << words[0];
    EXPECT_TRUE(Has(r.err, "permission denied")) << words[0] << ": " << r.err;
  }
  const RunResult zap = RunUnprivileged(PURLEX_BIN, {"-q", base, "quimb"});
  EXPECT_NE(zap.status, 0);
  EXPECT_TRUE(Has(zap.err, "permission denied")) << zap.err;
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
}

TEST(MarkMessage, IsNeverJudgedNorListedAndAKillBelowLowersIt) {
  TempDir dir;
  // An echo area whose mark message is ours (attribute 0x010D has both
  // bits), and an area where another tosser's mark, by its subject and
  // empty text, stands in message 1 with both bits set.
  const std::string echo = dir / "echo", other = dir / "other";
  // 129 is 0x81: the *.msg type 1 with the bit 0x80 added.
  ASSERT_EQ(Msgarea({"create", echo, "129"}).status, 0);
  // These mails must not take number 1, which belongs to the mark; the first one is expected as
  // message 2 below.
  for (int i = 0; i < 3; ++i) Post(echo, "129", {"--attr", kZap});
  ASSERT_EQ(Msgarea({"hwm", echo, "129", "3"}).status, 0);
  ASSERT_EQ(Msgarea({"create", other, "*.msg"}).status, 0);
  // The mark is recognised by its content here, since this area was created with the plain *.msg
  // type. Its attributes are those of a message to be killed, so judging it by them alone would
  // delete it.
  Post(other, "*.msg", {"--attr", kZap, "--subj", "HIGHWATER MARK", "--from", "Tosser"});
  Post(other, "*.msg", {"--attr", kZap});

  for (const auto& [area, type] : {std::pair{echo, "129"}, std::pair{other, "*.msg"}}) {
    const std::string mark = ReadFile(area + "/1.msg");
    const RunResult list = Msgarea({"list", area, type});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_FALSE(list.out.starts_with("1\t")) << "the mark is not mail: " << list.out;

    const RunResult r = RunProgram(PURLEX_BIN, {area, type});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Has(r.out, "Found Msg # 1 ")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning Msg: 1\r")) << "the number is walked all the same";
    EXPECT_TRUE(Has(r.out, "  Found Msg # 2 to: All\tZapping\n")) << r.out;
    // Every real mail had both bits and is now gone, and the mark is not listed, so the list is
    // empty.
    EXPECT_EQ(Msgarea({"list", area, type}).out, "");
    // Only the foreign mark must stay byte for byte. In the echo area the kills lower our own mark
    // from 3 to 1, so its file may change.
    if (area == other) {
      EXPECT_EQ(ReadFile(area + "/1.msg"), mark);
    }
  }
  EXPECT_EQ(Msgarea({"hwm", echo, "129"}).out, "1\n") << "kills below the mark lower it";
  EXPECT_EQ(Msgarea({"check", echo, "129"}).status, 0);
}

// Runs purlex with its stdout on a terminal (a pseudo-terminal of ours):
// what it wrote there.
std::string PurlexOnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  // In the child, forkpty makes the new terminal its standard input, output and error, so purlex
  // finds a terminal where RunProgram gives it a pipe.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(PURLEX_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer after the last argument. The pointers refer to strings in args,
    // which live until the exec replaces the process.
    argv.push_back(nullptr);
    execv(PURLEX_BIN, argv.data());
    // Reached only if execv fails. _exit ends the child at once, without running the test
    // program's exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  // Reading goes on until read gives 0 or an error; on Linux the master side reports an error once
  // the child has closed its end. The output must be drained before waitpid, or a child blocked on
  // a full terminal buffer would never exit.
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(master);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(TerminalOutput, ControlBytesOfTheAddresseeAreShownOnlyOnATerminal) {
  TempDir dir;
  const std::string base = dir / "base";
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  // CSI and OSC (C1, and their UTF-8 forms) and DEL in the addressee; the
  // library itself blanks the C0 controls (ESC) as it reads.
  const std::string to =
      "A\x9b"
      "2J\x9d"
      "0;x\xc2\x9b"
      "1m\x1b[5m\x7f"
      "B\xc3\xa9";
  Post(base, "quimb", {"--attr", kZap, "--to", to});

  // Both runs use -n, so the message is still there for the second one.
  const RunResult piped = RunProgram(PURLEX_BIN, {"-n", base, "quimb"});
  // The same bytes as posted, except that ESC has become a space. The literal is split after each
  // \x9b and \x9d because a hex escape takes in every hex digit that follows: "\x9b2J" would not
  // be the byte 9b and then "2J".
  const std::string read =
      "A\x9b"
      "2J\x9d"
      "0;x\xc2\x9b"
      "1m [5m\x7f"
      "B\xc3\xa9";
  EXPECT_TRUE(Has(piped.out, "  Found Msg # 1 to: " + read + "\tWould zap\n"))
      << "a pipe gets the bytes as they have always been printed";
  const std::string shown = PurlexOnTerminal({"-n", base, "quimb"});
  // Each control character becomes one question mark, also the two-byte form c2 9b, while the two
  // bytes of the accented letter pass unchanged. The expected text stops before the line end,
  // since a terminal normally turns "\n" into "\r\n".
  EXPECT_TRUE(Has(shown, "  Found Msg # 1 to: A?2J?0;x?1m [5m?B\xc3\xa9\tWould zap")) << shown;
}

}  // namespace
