// msgarea end to end, on both kinds of area: every command, its output,
// its errors and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testlib/app_run.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::Columns;
using purlex::testing::IsValidJson;
using purlex::testing::Lines;
using purlex::testing::Msgarea;
using purlex::testing::ReadFile;
using purlex::testing::RunProgram;
using purlex::testing::RunResult;
using purlex::testing::SnapshotFiles;
using purlex::testing::TempDir;
using purlex::testing::WriteFile;

// Post passes this date with every message, so listings can be compared byte for byte instead of
// allowing for the current time.
const char kDate[] = "05 Dec 26  10:00:00";

// One area format to run the suite on. The type is the word msgarea gets on its command line, and
// the name becomes the suffix of the test's name.
struct Kind {
  const char* name;
  const char* type;
  // False for Jam as well as Sdm, so the expectations chosen by it treat those two alike; where
  // Jam needs its own, a test compares the type instead.
  bool quimb;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Kind's namespace.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// Each TEST_P runs once per Kind on a newly created, empty area. The helpers all go through Run,
// which reads area_ at the time of the call, so a test may point it elsewhere halfway.
class MsgareaTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // For Quimb and Jam this is a stem, not a file: the tests find base.sqd and base.sqi, or
    // area.jhr and area.jdx, by adding the extension.
    area_ = dir_ / (GetParam().quimb ? "base" : "area");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // area.
    ASSERT_EQ(Run({"create"}).status, 0);
  }

  // msgarea <command> <area> <type> <rest...>
  RunResult Run(std::vector<std::string> words) {
    // The words must hold at least the command, which is read without a check. Area and type go in
    // behind it: {"show", "1"} becomes show, area, type, 1.
    std::vector<std::string> args{words[0], area_, GetParam().type};
    args.insert(args.end(), words.begin() + 1, words.end());
    return Msgarea(args);
  }
  // Posts and returns the number printed.
  std::string Post(std::vector<std::string> options) {
    // Callers give options only; the command goes in front and the date at the end. A failed post
    // is reported but does not stop the test, so the result may then be empty. Otherwise the last
    // character, the line end, is cut: "2\n" gives "2".
    options.insert(options.begin(), "post");
    options.push_back("--date");
    options.push_back(kDate);
    const RunResult r = Run(options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  // The subject is the sixth of seven columns: number, UID, attributes, from, to, subject, date. A
  // line with too few columns yields "?", which fails the caller's comparison instead of reading
  // past the end.
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    for (const auto& line : Lines(Run({"list"}).out)) {
      const auto cols = Columns(line);
      subjects.push_back(cols.size() > 5 ? cols[5] : "?");
    }
    return subjects;
  }
  // How a posted text ends, as JSON shows it: its last line ended, and in
  // a *.MSG file the NUL other tossers write after it.
  std::string Ending() const { return GetParam().quimb ? "\\r" : "\\r\\u0000"; }
  // What `check` says of the area; empty when it passes.
  std::string Check() {
    // Returning the report rather than a bool lets a comparison with "" print what is wrong with
    // the area.
    const RunResult r = Run({"check"});
    return r.status == 0 ? "" : r.out + r.err;
  }

  TempDir dir_;
  std::string area_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MsgareaTest,
                         ::testing::Values(Kind{"Sdm", "*.msg", false},
                                           Kind{"Quimb", "quimb", true}, Kind{"Jam", "jam", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MsgareaTest, PostedMessagesAreListedInOrder) {
  EXPECT_EQ(Post({}), "1");
  EXPECT_EQ(Post({"--from", "Alice", "--to", "Bob", "--subj", "Hello there", "--attr", "0x0005"}),
            "2");
  EXPECT_EQ(Post({"--attr", "256", "--subj", "third"}), "3");
  const RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The attribute column is hexadecimal, padded to four digits, so the decimal 256 reads 0100. The
  // first message shows the defaults: Sysop, All and an empty subject, which still keeps its
  // column between two tabs.
  EXPECT_EQ(r.out, std::string("1\t1\t0000\tSysop\tAll\t\t") + kDate + "\n" +
                       "2\t2\t0005\tAlice\tBob\tHello there\t" + kDate + "\n" +
                       "3\t3\t0100\tSysop\tAll\tthird\t" + kDate + "\n");
  EXPECT_EQ(Check(), "");
}

TEST_P(MsgareaTest, EmptyAreaListsNothing) {
  const RunResult plain = Run({"list"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  const RunResult json = Run({"list", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  // An area without messages is a fixed header and an empty index: 256 and 0 bytes for Quimb here,
  // 1024 and 0 for Jam below.
  if (std::string(GetParam().type) == "quimb") {
    EXPECT_EQ(ReadFile(area_ + ".sqd").size(), 256u);
    EXPECT_EQ(ReadFile(area_ + ".sqi").size(), 0u);
  }
  if (std::string(GetParam().type) == "jam") {
    EXPECT_EQ(ReadFile(area_ + ".jhr").size(), 1024u);
    EXPECT_EQ(ReadFile(area_ + ".jdx").size(), 0u);
  }
}

TEST_P(MsgareaTest, JsonCarriesEveryFieldAsValidUtf8) {
  // The values are picked for what JSON must escape: quotes, a backslash and the control byte 07.
  // The destination has no point, so it comes back as 1:100/5.0, and the two control lines must
  // keep their order.
  Post({"--from", "Al \"Q\" \\", "--orig", "2:250/10.3", "--dest", "1:100/5", "--ctrl",
        "MSGID: 2:250/10.3 1a2b3c4d", "--ctrl", "PID: msgarea", "--text", "one\ntwo\x07"});
  const RunResult r = Run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsValidJson(r.out)) << r.out;
  for (const char* part :
       {"\"number\": 1", "\"uid\": 1", "\"attr\": 0", "\"from\": \"Al \\\"Q\\\" \\\\\"",
        "\"to\": \"All\"", "\"orig\": \"2:250/10.3\"", "\"dest\": \"1:100/5.0\"",
        "\"ctrl\": [\"MSGID: 2:250/10.3 1a2b3c4d\", \"PID: msgarea\"]"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  // list gives only the length of the text; the text itself takes show.
  EXPECT_EQ(r.out.find("\"text\""), std::string::npos);
  // "one", a CR, "two" and the byte 07 make 8 bytes, and the CR that ends the last line makes 9.
  // The NUL after it makes 10 for Sdm and Jam.
  const std::string length = GetParam().quimb ? "9" : "10";
  EXPECT_NE(r.out.find("\"text_length\": " + length), std::string::npos) << r.out;

  const RunResult show = Run({"show", "1", "--json"});
  EXPECT_TRUE(IsValidJson(show.out)) << show.out;
  EXPECT_NE(show.out.find("\"text\": \"one\\rtwo\\u0007" + Ending() + "\""), std::string::npos)
      << show.out;
}

TEST_P(MsgareaTest, JsonDecodesByTheMessagesCharset) {
  // Each case stores the same bytes as subject and text, so both must be decoded by the one CHRS
  // line. Byte 82 is é in CP437, E9 is é in LATIN-1, and both must come out as the UTF-8 pair C3
  // A9. The stray FF becomes a single U+FFFD and does not throw the whole field back to CP437.
  struct Case {
    std::vector<std::string> ctrl;
    std::string subj;   // bytes as stored
    std::string shown;  // in the JSON
  } cases[] = {
      {{}, "caf\x82", "caf\xC3\xA9"},                   // CP437 by default
      {{"CHRS: LATIN-1 2"}, "caf\xE9", "caf\xC3\xA9"},  // FTS-5003 name
      {{"CHRS: CP866 2"},
       "\x8F\xE0\xA8\xA2\xA5\xE2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {{"CHRS: UTF-8 4"}, "caf\xC3\xA9", "caf\xC3\xA9"},
      {{"CHRS: UTF-8 4"}, "bad\xFF", "bad\xEF\xBF\xBD"},    // not UTF-8 after all
      {{"CHRS: NO-SUCH-SET 2"}, "caf\x82", "caf\xC3\xA9"},  // unknown: CP437
  };
  for (const auto& c : cases) {
    std::vector<std::string> options{"--subj", c.subj, "--text", c.subj};
    for (const auto& k : c.ctrl) options.insert(options.end(), {"--ctrl", k});
    // The cases pile up in one area, so each message is shown by the number its own post printed.
    const std::string n = Post(options);
    const RunResult r = Run({"show", n, "--json"});
    EXPECT_TRUE(IsValidJson(r.out)) << r.out;
    EXPECT_NE(r.out.find("\"subj\": \"" + c.shown + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"text\": \"" + c.shown + Ending() + "\""), std::string::npos) << r.out;
    // --raw keeps the stored bytes.
    const RunResult raw = Run({"show", n, "--raw"});
    EXPECT_NE(raw.out.find("Subject: " + c.subj + "\n"), std::string::npos);
  }
}

TEST_P(MsgareaTest, ShowPrintsHeaderKludgesAndTextLines) {
  // The body mixes a CR LF, a bare LF and an unended last line, which must all come out as plain
  // lines, and ends with an escape sequence that must not reach the terminal.
  WriteFile(dir_ / "body.txt", "first line\r\nsecond\nthird\x1b[2J");
  Post({"--from", "Alice", "--to", "Bob", "--subj", "greetings", "--attr", "0x0101", "--orig",
        "1:2/3", "--dest", "1:4/5.6", "--ctrl", "MSGID: 1:2/3 abcd", "--text-file",
        dir_ / "body.txt"});
  const RunResult r = Run({"show", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 0101 is the bits 0001 and 0100, named Pvt and Local. The origin given without a point gains
  // .0, and the ESC byte prints as a question mark, leaving the harmless [2J.
  EXPECT_EQ(r.out, std::string("Message: 1 (UID 1)\n"
                               "From:    Alice, 1:2/3.0\n"
                               "To:      Bob, 1:4/5.6\n"
                               "Subject: greetings\n"
                               "Date:    ") +
                       kDate +
                       "\n"
                       "Attr:    0101 Pvt Local\n"
                       "Kludge:  MSGID: 1:2/3 abcd\n"
                       "\n"
                       "first line\nsecond\nthird?[2J\n");
  // Lines are stored with CR alone, as FidoNet texts are.
  EXPECT_NE(Run({"show", "1", "--json"})
                .out.find("\"text\": \"first line\\rsecond\\rthird\\u001b[2J" + Ending() + "\""),
            std::string::npos);
}

TEST_P(MsgareaTest, KillTakesNumbersAsTheyStoodBefore) {
  for (const char* s : {"s1", "s2", "s3", "s4", "s5"}) Post({"--subj", s});
  // Both numbers mean the listing before the command. If 4 were looked up after 2 had gone, s5
  // would be killed and s4 would stay.
  const RunResult r = Run({"kill", "2", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"s1", "s3", "s5"}));
  EXPECT_EQ(Check(), "");

  // A number with no message gives status 2 but does not undo the rest: message 1, by now s1, is
  // gone. A malformed or absent number is a usage error, status 1.
  const RunResult missing = Run({"kill", "1", "9"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("message 9"), std::string::npos) << missing.err;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"s3", "s5"}));  // 1 went all the same
  EXPECT_EQ(Run({"kill", "x"}).status, 1);
  EXPECT_EQ(Run({"kill"}).status, 1);
}

TEST_P(MsgareaTest, ReadingCommandsChangeNoByte) {
  for (const char* s : {"a", "b", "c"}) Post({"--subj", s, "--attr", "5"});
  // The kill comes first so that the reading commands also meet an area from which a message was
  // removed.
  ASSERT_EQ(Run({"kill", "2"}).status, 0);
  // Comparing whole files catches a reader that sets a flag, moves the mark or rewrites a header,
  // even where its output is right.
  const auto before = SnapshotFiles(dir_.path());
  for (const std::vector<std::string>& words : {std::vector<std::string>{"list"},
                                                {"list", "--json"},
                                                {"list", "--raw"},
                                                {"show", "1"},
                                                {"show", "1", "--json"},
                                                {"hwm"},
                                                {"check"},
                                                {"check", "--json"}})
    EXPECT_EQ(Run(words).status, 0) << words[0];
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

TEST_P(MsgareaTest, UsageErrorsExitOne) {
  // 0x1FFFFFFFF needs 33 bits, 1:2 lacks a node, and 36 or 72 characters leave no room for the
  // closing NUL in FidoNet's 36-byte name and 72-byte subject fields. A CR inside a control line
  // would end it early and start another line.
  const std::vector<std::vector<std::string>> cases = {
      {"post", "--attr", "zz"},
      {"post", "--attr", "0x1FFFFFFFF"},
      {"post", "--orig", "1:2"},
      {"post", "--dest", "1:2/3.x"},
      {"post", "--date", "today"},
      {"post", "--from", std::string(36, 'x')},
      {"post", "--subj", std::string(72, 's')},
      {"post", "--ctrl", "a\rb"},
      {"post", "--text", "a", "--text-file", "b"},
      {"post", "--text-file", dir_ / "no-such-file"},
      {"post", "--bogus"},
      {"post", "--to"},
      {"show"},
      {"show", "0"},
      {"show", "1", "2"},
      {"hwm", "x"},
      {"list", "extra"},
      {"limit"},
  };
  for (const auto& words : cases) {
    const RunResult r = Run(words);
    EXPECT_EQ(r.status, 1) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    EXPECT_FALSE(r.err.empty());
  }
  // Every bad post must be refused before it writes, or a partial message would be listed here.
  EXPECT_EQ(Run({"list"}).out, "");  // nothing was posted
}

TEST_P(MsgareaTest, MissingAreaCannotBeOpened) {
  // SetUp has already created an area, so the path is turned to one that does not exist. post is
  // among the commands and must fail too, not create it.
  area_ = dir_ / "missing";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"list"},
                                                {"show", "1"},
                                                {"post"},
                                                {"kill", "1"},
                                                {"hwm"},
                                                {"check"}}) {
    const RunResult r = Run(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
  }
}

TEST_P(MsgareaTest, ShowOfAMissingNumberFails) {
  Post({});
  const RunResult r = Run({"show", "5"});
  // The number is well formed but has no message, hence 2; show 0 is a usage error and gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("message 5"), std::string::npos);
}

TEST_P(MsgareaTest, PlainOutputFollowsTheLocale) {
  const std::string n = Post({"--subj", "caf\x82", "--text", "caf\x82"});
  // The program is started through env so that LC_ALL holds for that one process and the test's
  // own locale stays as it is.
  auto show = [&](const char* locale) {
    return RunProgram("/usr/bin/env",
                      {"LC_ALL=" + std::string(locale), std::string(PURLEX_TOOLS_DIR) + "/msgarea",
                       "show", area_, GetParam().type, n})
        .out;
  };
  EXPECT_NE(show("C.UTF-8").find("Subject: caf\xC3\xA9\n"), std::string::npos);
  const std::string ascii = show("C");
  EXPECT_NE(ascii.find("Subject: caf"), std::string::npos) << ascii;
  // The C locale has no é, and the test leaves open what replaces it so long as it is ASCII.
  // Without the cast, a signed char would make C3 negative and let it pass.
  for (const char c : ascii) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << ascii;
}

TEST(MsgareaLock, QuimbPostWaitsForTheLockAndFailsWhileReadersGoOn) {
  TempDir dir;
  const std::string base = dir / "base";
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  ASSERT_EQ(Msgarea({"post", base, "quimb"}).status, 0);
  // Another program holds the base's byte lock.
  const int fd = open((base + ".sqd").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroing sets l_start to 0 and l_pid to 0, which F_OFD_SETLK demands. With a length of 1 only
  // the first byte is locked; a length of 0 would reach to the end of the file.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  // The lock belongs to the open file description. An ordinary F_SETLK lock would be lost as soon
  // as this process opened and closed the same file elsewhere, for instance to take a snapshot.
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  const auto before = SnapshotFiles(dir.path());

  const RunResult post = Msgarea({"post", base, "quimb"});
  EXPECT_EQ(post.status, 2);
  EXPECT_NE(post.err.find("locked"), std::string::npos) << post.err;
  EXPECT_EQ(Msgarea({"list", base, "quimb"}).status, 0);
  EXPECT_EQ(Msgarea({"check", base, "quimb"}).status, 0);
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
  // Closing the descriptor releases the lock. The next post gets number 2, which shows that the
  // refused one used up none.
  close(fd);
  EXPECT_EQ(Msgarea({"post", base, "quimb"}).out, "2\n");
}

TEST(MsgareaCommandLine, HelpVersionAndUnknownCommands) {
  EXPECT_EQ(Msgarea({}).status, 1);
  const RunResult help = Msgarea({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("msgarea post <area> <type>"), std::string::npos);
  EXPECT_EQ(Msgarea({"-V"}).status, 0);
  EXPECT_EQ(Msgarea({"frobnicate", "x", "quimb"}).status, 1);
}

TEST(MsgareaCommandLine, ValuesThatDoNotFitAreRefusedChangingNothing) {
  TempDir dir;
  const std::string echo = dir / "echo", base = dir / "base";
  ASSERT_EQ(Msgarea({"create", echo, "129"}).status, 0);
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  ASSERT_EQ(Msgarea({"post", echo, "129"}).status, 0);
  const auto before = SnapshotFiles(dir.path());
  // Each value is just the kind that would be stored wrongly if cut to 16 bits: 70000 would become
  // 4464, 0x10005 would become 5 and 65536 would become 0. The other cases are unusable area
  // types, whose refusal must name a type that does work.
  struct Case {
    std::vector<std::string> args;
    const char* range;  // the range the refusal names
  } cases[] = {
      {{"hwm", echo, "129", "70000"}, "0 to 65535"},
      {{"post", echo, "129", "--attr", "0x10005"}, "16 bits"},
      {{"post", echo, "*.msg", "--attr", "65536"}, "16 bits"},
      {{"create", dir / "newarea", "bogus"}, "quimb"},
      {{"list", echo, "0"}, "129"},
      {{"list", base, "3"}, "130"},
      {{"list", base, "-2"}, "130"},
  };
  for (const auto& c : cases) {
    const RunResult r = Msgarea(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_NE(r.err.find(c.range), std::string::npos) << r.err;
  }
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "newarea"));
  // Where the value fits, it is stored whole.
  ASSERT_EQ(Msgarea({"post", base, "quimb", "--attr", "0x10005"}).status, 0);
  // The attribute refused for the *.msg area fits here. The tabs on both sides make the match
  // cover the whole column, so a shortened 0005 would fail.
  EXPECT_NE(Msgarea({"list", base, "130"}).out.find("\t10005\t"), std::string::npos);
}

TEST(MsgareaHwm, SdmEchoAreaKeepsItsMarkInMessageOne) {
  TempDir dir;
  const std::string area = dir / "echo";
  ASSERT_EQ(Msgarea({"create", area, "129"}).status, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Msgarea({"post", area, "129"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", area, "129"}).out, "0\n");
  EXPECT_EQ(Msgarea({"hwm", area, "129", "3"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", area, "129"}).out, "3\n");
  // The mark is kept in the file of message one, so that file's size is pinned once the mark has
  // been set.
  EXPECT_EQ(ReadFile(dir / "echo/1.msg").size(), 367u);
  EXPECT_EQ(Msgarea({"check", area, "129"}).status, 0);
  // Killing a message at or below the mark lowers it.
  EXPECT_EQ(Msgarea({"kill", area, "129", "2"}).status, 0);
  // The mark drops to the number before the killed message: killing 2 takes it from 3 to 1, not to
  // 2 as mere renumbering would.
  EXPECT_EQ(Msgarea({"hwm", area, "129"}).out, "1\n");
}

TEST(MsgareaHwm, SdmMarkNeverOverwritesAnOrdinaryMessageOne) {
  TempDir dir;
  const std::string area = dir / "area";
  ASSERT_EQ(Msgarea({"create", area, "*.msg"}).status, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Msgarea({"post", area, "*.msg"}).status, 0);
  const auto before = SnapshotFiles(dir.path());
  // Opened as *.msg instead of 129, the area holds an ordinary message in the place where the mark
  // would go. The command has to fail and leave that message intact.
  const RunResult r = Msgarea({"hwm", area, "*.msg", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("message 1"), std::string::npos) << r.err;
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
  // Without a message 1 the mark may go there.
  ASSERT_EQ(Msgarea({"kill", area, "*.msg", "1"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", area, "*.msg", "2"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", area, "*.msg"}).out, "2\n");
}

TEST(MsgareaHwm, QuimbMarkFollowsItsMessage) {
  TempDir dir;
  const std::string base = dir / "base";
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Msgarea({"post", base, "quimb"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", base, "quimb", "3"}).status, 0);
  // The mark stays with the message, not the number: once message 1 is gone, the marked third
  // message is number 2.
  EXPECT_EQ(Msgarea({"kill", base, "quimb", "1"}).status, 0);
  EXPECT_EQ(Msgarea({"hwm", base, "quimb"}).out, "2\n");
  // Only an existing message can carry the mark.
  const RunResult r = Msgarea({"hwm", base, "quimb", "9"});
  EXPECT_EQ(r.status, 2);
  // A refused mark must leave the earlier one in place.
  EXPECT_EQ(Msgarea({"hwm", base, "quimb"}).out, "2\n");
}

TEST(MsgareaLimit, QuimbPurgesTheOldestUnprotectedMessages) {
  TempDir dir;
  const std::string base = dir / "base";
  ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
  // At most three messages, with the first one protected. Posting s4 pushes out s2 and posting s5
  // pushes out s3, so s1, s4 and s5 remain.
  EXPECT_EQ(Msgarea({"limit", base, "quimb", "3", "1"}).status, 0);
  for (const char* s : {"s1", "s2", "s3", "s4", "s5"})
    EXPECT_EQ(Msgarea({"post", base, "quimb", "--subj", s}).status, 0);
  std::string subjects;
  for (const auto& line : Lines(Msgarea({"list", base, "quimb"}).out))
    subjects += Columns(line).at(5) + " ";
  EXPECT_EQ(subjects, "s1 s4 s5 ");
  EXPECT_EQ(Msgarea({"check", base, "quimb"}).status, 0);
  // No limit again: nothing more goes.
  EXPECT_EQ(Msgarea({"limit", base, "quimb", "0"}).status, 0);
  EXPECT_EQ(Msgarea({"post", base, "quimb"}).status, 0);
  EXPECT_EQ(Lines(Msgarea({"list", base, "quimb"}).out).size(), 4u);
}

TEST(MsgareaLimit, RefusedWhereItCannotHold) {
  TempDir dir;
  ASSERT_EQ(Msgarea({"create", dir / "base", "quimb"}).status, 0);
  ASSERT_EQ(Msgarea({"create", dir / "area", "*.msg"}).status, 0);
  ASSERT_EQ(Msgarea({"create", dir / "jam", "jam"}).status, 0);
  const auto before = SnapshotFiles(dir.path());
  EXPECT_EQ(Msgarea({"limit", dir / "area", "*.msg", "10"}).status, 1);
  const RunResult jam = Msgarea({"limit", dir / "jam", "jam", "10"});
  EXPECT_EQ(jam.status, 1);
  EXPECT_NE(jam.err.find("only a Quimb area keeps a message limit"), std::string::npos) << jam.err;
  // 10 with 9 protected and 1 with none protected each leave room for a single unprotected
  // message, and both are refused; 3 with 1 protected, which leaves two, is accepted in the test
  // above. An absent second count is passed as 0.
  for (const std::vector<std::string>& counts :
       {std::vector<std::string>{"10", "9"}, {"1"}, {"x"}, {"5", "y"}})
    EXPECT_EQ(
        Msgarea({"limit", dir / "base", "quimb", counts[0], counts.size() > 1 ? counts[1] : "0"})
            .status,
        1)
        << counts[0];
  // No refused limit may touch an area, whichever kind it is and whichever count was wrong.
  EXPECT_EQ(SnapshotFiles(dir.path()), before);
}

}  // namespace
