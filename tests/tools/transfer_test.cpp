// export, import and copy: mail moved between kinds of area keeps every
// byte the destination can hold, and says what it cannot.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "tests/testlib/app_run.h"
#include "tests/testlib/sdm_fixture.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::Lines;
using purlex::testing::Msgarea;
using purlex::testing::ReadFile;
using purlex::testing::RunResult;
using purlex::testing::SdmFields;
using purlex::testing::SdmHeaderImage;
using purlex::testing::SnapshotFiles;
using purlex::testing::TempDir;
using purlex::testing::U16At;
using purlex::testing::WriteFile;

constexpr char kNul[] = "\0";
// The length is given because a string built from kNul as plain C text would stop at its first NUL
// and be empty.
const std::string kEnd(kNul, 1);

// Runs msgarea on areas below dir_. gtest builds a new fixture object for each test, so fixed
// names such as "base" and "netmail" do not collide between tests.
class Transfer : public ::testing::Test {
 protected:
  // A netmail area as a tosser leaves it: zone and point lines, kludges,
  // a reply chain (2 answers 1, 3 answers 2), texts ending in NUL.
  void MakeNetmail(const std::string& area) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test then goes on
    // with whatever was made so far.
    ASSERT_EQ(Msgarea({"create", area, "*.msg"}).status, 0);
    SdmFields one;
    one.from = "Alice Ames";
    one.to = "Bob Brown";
    one.subject = "Meeting";
    one.date = "05 Dec 26  10:00:00";
    one.orig_net = 250, one.orig_node = 10, one.dest_net = 100, one.dest_node = 5;
    // Stamps that agree with the date text, as a tosser writes them (JAM
    // keeps one written date): 05 Dec 26 10:00:00; arrived 06 Dec 26 08:30.
    one.written = 0x5000u << 16 | 0x5D85u, one.arrived = 0x43C0u << 16 | 0x5D86u;
    one.attr = 0x0181, one.next_reply = 2;
    // The origin's point also in the words some tossers read it from.
    one.times_read = 3, one.cost = static_cast<std::uint16_t>(~3u);
    // The literal is broken after \x01 before FMPT because F is a hex digit and would be read as
    // part of the escape. The other kludge names used here start with letters that are not hex
    // digits, so they need no break.
    Put(area, 1, one,
        "\x01INTL 1:100/5 2:250/10\r\x01"
        "FMPT 3\r\x01MSGID: 2:250/10.3 1a2b3c4d\r"
        "See you at 8.\r\r--- \r" +
            kEnd);
    // Starts from the first message, so the date text and both stamps carry over. Whatever must
    // differ is set again, including times_read and cost, which would otherwise claim an origin
    // point of 3 for a message whose text gives that point to the destination.
    SdmFields two = one;
    std::swap(two.from, two.to);
    two.subject = "Re: Meeting";
    two.orig_net = 100, two.orig_node = 5, two.dest_net = 250, two.dest_node = 10;
    two.attr = 0x0005, two.reply_to = 1, two.next_reply = 3;
    two.times_read = 0, two.cost = 0;
    Put(area, 2, two,
        "\x01INTL 2:250/10 1:100/5\r\x01TOPT 3\r\x01MSGID: 1:100/5 00000001\r"
        "\x01REPLY: 2:250/10.3 1a2b3c4d\rFine.\r" +
            kEnd);
    // Copied from the first message rather than the second, so names, times_read and cost are
    // again those of the sender at point 3, in step with the FMPT 3 line below.
    SdmFields three = one;
    three.subject = "Re: Re: Meeting";
    three.attr = 0x0100, three.reply_to = 2, three.next_reply = 0;
    three.orig_net = 250, three.orig_node = 10, three.dest_net = 250, three.dest_node = 20;
    Put(area, 3, three,
        "\x01INTL 1:250/20 2:250/10\r\x01"
        "FMPT 3\rOk.\r" +
            kEnd);
  }
  // The number n exists just as the file name. The body is written as it comes, so the caller adds
  // the closing NUL itself.
  void Put(const std::string& area, int n, const SdmFields& f, const std::string& body) {
    WriteFile(area + "/" + std::to_string(n) + ".msg", SdmHeaderImage(f) + body);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed run is
  // therefore recorded and its result still handed back. Losses reported on stderr do not fail
  // this check, so tests that care compare err themselves.
  RunResult Ok(const std::vector<std::string>& args) {
    RunResult r = Msgarea(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
  }

  TempDir dir_;
};

TEST_F(Transfer, MsgToQuimbToJamAndBackIsByteIdentical) {
  const std::string netmail = dir_ / "netmail";
  MakeNetmail(netmail);
  // Taken before the first copy, so the last comparison would also show a change made to the
  // source format on the way through both bases.
  const auto before = SnapshotFiles(netmail);

  RunResult there = Ok({"copy", netmail, "*.msg", dir_ / "base", "quimb"});
  EXPECT_EQ(there.out, "3 copied\n");
  EXPECT_EQ(there.err, "");
  // Links in the base are its own UIDs; the chain is whole.
  const std::string exported = Ok({"export", dir_ / "base", "quimb"}).out;
  ASSERT_EQ(Lines(exported).size(), 3u);
  // Line index 1 is the second message: it answers 1 and is answered by 3, and the unused reply
  // places are exported as 0.
  EXPECT_NE(Lines(exported)[1].find("\"replyto\": 1, \"replies\": [3, 0,"), std::string::npos)
      << exported;

  // JAM keeps the arrival date as its DateProcessed, and the chain as its
  // own numbers.
  RunResult jam = Ok({"copy", dir_ / "base", "quimb", dir_ / "jam", "jam"});
  EXPECT_EQ(jam.err, "");
  // Comparing the whole export covers dates, kludges, links and numbers at once; a field that the
  // JAM area held differently would show as a changed line.
  EXPECT_EQ(Ok({"export", dir_ / "jam", "jam"}).out, exported);

  RunResult back = Ok({"copy", dir_ / "jam", "jam", dir_ / "again", "*.msg"});
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(SnapshotFiles(dir_ / "again"), before);
}

// The fixture is first copied into dir_, so msgarea works on that copy and not on the files below
// PURLEX_JAM_FIXTURES.
TEST_F(Transfer, JamToJamKeepsTheWholeReplyChain) {
  // A base another program wrote: first article with two answers, 2 and 4.
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
    WriteFile(dir_ / (std::string("peer") + ext),
              ReadFile(std::string(PURLEX_JAM_FIXTURES) + "/peer" + ext));
  const RunResult r = Ok({"copy", dir_ / "peer", "jam", dir_ / "copy", "jam"});
  EXPECT_EQ(r.out, "4 copied\n");
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(Ok({"export", dir_ / "peer", "jam"}).out);
  ASSERT_EQ(lines.size(), 4u);
  // Checks that the fixture really has a message with two answers. Without this, the comparison
  // below could pass on a base with no branching chain at all.
  EXPECT_NE(lines[0].find("\"replies\": [2, 4,"), std::string::npos) << lines[0];
  EXPECT_EQ(Lines(Ok({"export", dir_ / "copy", "jam"}).out), lines);
}

TEST_F(Transfer, ReplyChainsSurviveQuimbToJamAndBack) {
  // 1 answered by 4, 2 and 3, in that order; 3 answered by 5.
  std::string in;
  // Entry n - 1 goes into the record with UID n. The answers to 1 are listed as 4, 2, 3 on
  // purpose: code that rebuilt the chain in number order would give 2, 3, 4 and fail the check on
  // the first export.
  const char* const links[] = {"\"replies\": [4, 2, 3]", "\"replyto\": 1",
                               "\"replyto\": 1, \"replies\": [5]", "\"replyto\": 1",
                               "\"replyto\": 3"};
  for (int n = 1; n <= 5; ++n)
    in += "{\"uid\": " + std::to_string(n) +
          ", \"attr\": 0, \"from\": \"A\", \"to\": \"B\", \"subj\": \"s\", "
          "\"orig\": \"2:250/10\", \"dest\": \"2:250/20\", \"date\": \"05 Dec 26  10:00:00\", " +
          links[n - 1] + ", \"text\": \"hi\\r\"}\n";
  WriteFile(dir_ / "in.jsonl", in);
  Ok({"import", dir_ / "base", "quimb", dir_ / "in.jsonl"});
  const std::string exported = Ok({"export", dir_ / "base", "quimb"}).out;
  EXPECT_NE(exported.find("\"replies\": [4, 2, 3, 0"), std::string::npos) << exported;

  const RunResult jam = Ok({"copy", dir_ / "base", "quimb", dir_ / "jam", "jam"});
  EXPECT_EQ(jam.err, "") << "no reply reported lost";
  // JAM must give back both the order of the answers and the nested link from 3 to 5, since the
  // exported text is compared in full.
  EXPECT_EQ(Ok({"export", dir_ / "jam", "jam"}).out, exported);
  const RunResult back = Ok({"copy", dir_ / "jam", "jam", dir_ / "again", "quimb"});
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(Ok({"export", dir_ / "again", "quimb"}).out, exported);
}

TEST_F(Transfer, ExportThenImportGivesTheSameBytes) {
  const std::string netmail = dir_ / "netmail";
  MakeNetmail(netmail);
  const std::string exported = Ok({"export", netmail, "*.msg"}).out;
  WriteFile(dir_ / "netmail.jsonl", exported);
  EXPECT_EQ(Ok({"import", dir_ / "copy", "*.msg", dir_ / "netmail.jsonl"}).out, "3 imported\n");
  // Compares the message files themselves, so a byte lost in the JSON form shows here even if both
  // areas would export alike.
  EXPECT_EQ(SnapshotFiles(dir_ / "copy"), SnapshotFiles(netmail));

  // A base, through standard input, into another base.
  Ok({"copy", netmail, "*.msg", dir_ / "base", "quimb"});
  const std::string base_lines = Ok({"export", dir_ / "base", "quimb"}).out;
  // With no file argument after the area type, import reads its lines from standard input, which
  // this helper fills with base_lines.
  const RunResult r = purlex::testing::RunProgramWithInput(
      std::string(PURLEX_TOOLS_DIR) + "/msgarea", {"import", dir_ / "base2", "quimb"}, base_lines);
  EXPECT_EQ(r.status, 0) << r.err;
  // The base header names its own base (80 bytes at 24); all else is alike.
  auto without_name = [](std::string sqd) { return sqd.replace(24, 80, 80, '\0'); };
  EXPECT_EQ(without_name(ReadFile(dir_ / "base2.sqd")), without_name(ReadFile(dir_ / "base.sqd")));
  // The index is compared without any masking, unlike the .sqd file, whose header differs by the
  // base name.
  EXPECT_EQ(ReadFile(dir_ / "base2.sqi"), ReadFile(dir_ / "base.sqi"));
  EXPECT_EQ(Ok({"export", dir_ / "base2", "quimb"}).out, base_lines);
}

TEST_F(Transfer, ImportChecksEveryLineBeforeWritingAny) {
  const std::string netmail = dir_ / "netmail";
  MakeNetmail(netmail);
  const std::string good = Lines(Ok({"export", netmail, "*.msg"}).out)[0];
  // Gives the good line with the value of one key replaced. The key must be present, and its old
  // value must be a string without escaped quotes, a flat array or a plain number, because the end
  // is found by searching for the next closing character.
  auto with = [&](const std::string& key, const std::string& value) {
    const std::size_t at = good.find("\"" + key + "\": ");
    // The value starts key.size() + 4 past the match: two quotes, a colon and a space. For "attr"
    // that is 8 characters.
    const std::size_t from = at + key.size() + 4;
    std::size_t end = from;
    if (good[from] == '"')
      end = good.find('"', from + 1) + 1;
    else if (good[from] == '[')
      end = good.find(']', from) + 1;
    else
      end = good.find_first_of(",}", from);
    return good.substr(0, from) + value + good.substr(end);
  };
  // Each case breaks one rule, some just past the limit. The first line has 10 characters, so the
  // error is at column 11. 52 letters of base64 decode to 39 bytes, over the 36 allowed; "AQA="
  // decodes to the bytes 1 and 0, so it holds a NUL; and the replies array has 11 entries.
  struct Case {
    std::string line, error;
  } cases[] = {
      {"{\"attr\": 1", "',' or '}' missing at column 11"},
      {"[1, 2]", "not a JSON object"},
      {with("attr", "-1"), "\"attr\" is not a whole number from 0 to 4294967295"},
      {with("attr", "1.5"), "\"attr\" is not a whole number from 0 to 4294967295"},
      {with("orig", "\"2:250\""), "\"orig\" is not an address zone:net/node[.point]"},
      {with("from_raw", "\"not base64!\""), "\"from_raw\" is not base64 text"},
      {with("to_raw", "\"" + std::string(52, 'A') + "\""), "\"to\" is not at most 36 bytes"},
      {with("ctrl_raw", "\"AQA=\""), "\"ctrl_raw\" is not bytes without a NUL"},
      {with("replies", "[1,2,3,4,5,6,7,8,9,10,11]"),
       "\"replies\" is not an array of at most 10 UIDs"},
      {with("utc_ofs", "40000"), "\"utc_ofs\" is not a whole number from -32768 to 32767"},
      {"{}", "\"attr\" missing"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / "in.jsonl", good + "\n\n" + c.line + "\n" + good + "\n");
    const RunResult r = Msgarea({"import", dir_ / "never", "*.msg", dir_ / "in.jsonl"});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.err, "msgarea: import: line 3: " + c.error + "; nothing imported\n") << c.line;
    EXPECT_EQ(r.out, "");
  }
  // One check after the loop is enough: the cases share the same area path, so any one of them
  // creating it would make this list succeed.
  EXPECT_EQ(Msgarea({"list", dir_ / "never", "*.msg"}).status, 1) << "no area made";
}

TEST_F(Transfer, WhatTheDestinationCannotHoldIsNamedPerMessage) {
  // A base message with what *.MSG has no room for.
  const std::string line =
      "{\"uid\": 7, \"attr\": 65537, \"from\": \"A\", \"to\": \"B\", \"subj\": \"s\", "
      "\"orig\": \"2:250/10\", \"dest\": \"2:250/20\", \"date\": \"05 Dec 26  10:00:00\", "
      "\"utc_ofs\": 60, \"replies\": [7, 7], \"text\": \"hi\\r\"}\n";
  WriteFile(dir_ / "in.jsonl", line);
  Ok({"import", dir_ / "base", "quimb", dir_ / "in.jsonl"});
  // The lone message had UID 7 and answers itself twice. It becomes number 1 in the base, so both
  // links must turn from 7 into 1.
  EXPECT_NE(Ok({"export", dir_ / "base", "quimb"}).out.find("\"replies\": [1, 1, 0"),
            std::string::npos)
      << "links renumbered to the base's own UIDs";

  // The zone given is that of both addresses, so no zone line has to be added to the text, and the
  // body checked at the end is just "hi" with its CR and NUL.
  const RunResult r =
      Ok({"copy", dir_ / "base", "quimb", dir_ / "netmail", "*.msg", "--zone", "2"});
  EXPECT_EQ(r.err,
            "msgarea: copy: message 1: the destination cannot hold: attribute bits 0x10000, "
            "UTC offset\n"
            "msgarea: copy: message 1: the destination cannot hold: reply links\n");
  const std::string file = ReadFile(dir_ / "netmail/1.msg");
  // 65537 is 0x10001: bit 0 fits the 16-bit field at offset 186 and stays, while 0x10000 is the
  // part named in the report.
  EXPECT_EQ(U16At(file, 186), 1) << "the low attribute bits kept";
  EXPECT_EQ(U16At(file, 188), 1) << "the first reply link kept, as the copy's number";
  EXPECT_EQ(file.substr(190), "hi\r" + kEnd);
}

TEST_F(Transfer, LinksFollowRenumberingAndKillSourceEmptiesTheSource) {
  const std::string netmail = dir_ / "netmail";
  MakeNetmail(netmail);
  // A gap: 2 goes, so the copy numbers 3 as 2; 1's link to 2 names nothing copied.
  ASSERT_EQ(std::remove((netmail + "/2.msg").c_str()), 0);
  // Messages 1 and 3 become 1 and 2. Carrying a link to 2 over unchanged would make the first
  // message point at the old message 3, so both links to the removed message are dropped and
  // reported under the source numbers.
  const RunResult r = Ok({"copy", netmail, "*.msg", dir_ / "base", "quimb", "--kill-source"});
  EXPECT_EQ(r.out, "2 copied\n");
  EXPECT_EQ(r.err,
            "msgarea: copy: message 1: the destination cannot hold: reply link to UID 2 (not "
            "copied)\n"
            "msgarea: copy: message 3: the destination cannot hold: reply link to UID 2 (not "
            "copied)\n");
  // The source is emptied even though links were reported lost: such a report does not make the
  // copy fail.
  EXPECT_TRUE(SnapshotFiles(netmail).empty());
  // Never into itself, however it is named.
  const RunResult self = Msgarea({"copy", dir_ / "base", "quimb", dir_ / "./base", "2"});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err, "msgarea: copy: `" + (dir_ / "base") + "' and `" + (dir_ / "./base") +
                          "' are the same area\n");
  // Read after the refused copy onto itself, so this also shows that the refusal left the two
  // messages in place.
  const auto lines = Lines(Ok({"export", dir_ / "base", "quimb"}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"subj\": \"Meeting\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"replyto\": 0, \"replies\": [0,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"subj\": \"Re: Re: Meeting\""), std::string::npos);
}

TEST_F(Transfer, TheHighWaterMarkMovesWithItsMessage) {
  const std::string netmail = dir_ / "netmail";
  MakeNetmail(netmail);
  ASSERT_EQ(std::remove((netmail + "/1.msg").c_str()), 0);
  Ok({"copy", netmail, "*.msg", dir_ / "base", "quimb"});
  // The base holds two messages, formerly 2 and 3, so mark 2 stands on the last of them.
  Ok({"hwm", dir_ / "base", "quimb", "2"});
  // Into an echo area, which keeps its mark in message 1, and back.
  Ok({"copy", dir_ / "base", "quimb", dir_ / "echo", "129"});
  // Number 1 is taken by the mark in the echo area, so the mail moves to 2 and 3 and the mark must
  // follow its message from 2 to 3. Copying back shifts the numbers down again.
  EXPECT_EQ(Ok({"hwm", dir_ / "echo", "129"}).out, "3\n");
  Ok({"copy", dir_ / "echo", "129", dir_ / "base2", "quimb"});
  EXPECT_EQ(Ok({"hwm", dir_ / "base2", "quimb"}).out, "2\n");
  EXPECT_EQ(Lines(Ok({"export", dir_ / "base2", "quimb"}).out).size(), 2u) << "the mark is no mail";
  // A netmail area's message 1 is mail: the mark cannot go there.
  const RunResult r = Ok({"copy", dir_ / "base", "quimb", dir_ / "netmail2", "*.msg"});
  EXPECT_EQ(r.err,
            "msgarea: copy: the destination cannot hold the high-water mark 2: its message 1 is "
            "mail (an echo area, type 129, keeps number 1 free)\n");
}

}  // namespace
