// Bases a sound real JAM program wrote (jamnntpd, 32-bit build; made by
// scripts/jam-fixtures.sh) read exactly, and written to in its manner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/testlib/jam_fixture.h"
#include "tests/testlib/tools_run.h"

namespace {

using namespace purlex::testing;

// Compares what the API reads from a base written by another program with fixed expected values,
// then adds to such a base and checks the raw fields. SetUp puts fresh copies of the four files at
// path_, so a test may write to them without touching the fixtures. A last test, outside this
// class, does the same with a base whose only message cannot be opened, and goes on to run the
// command line tools on it.
class JamPeerTest : public JamTest {
 protected:
  void SetUp() override {
    // The framework calls only the override, so the set-up of the base class has to be called from
    // here.
    JamTest::SetUp();
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
      WriteFile(path_ + ext, ReadFile(std::string(PURLEX_JAM_FIXTURES) + "/peer" + ext));
  }
};

// The field must end in a NUL, as the string is built up to it.
std::string Text(const byte* field) { return reinterpret_cast<const char*>(field); }

TEST_F(JamPeerTest, EveryFieldControlLineAndTextByte) {
  struct Want {
    const char* to;
    const char* subj;
    dword replyto;
    dword replies0, replies1;
    std::string ctrl;
    std::string text;
  };
  const std::string tail = "\r\r---\r * Origin:  (2:250/1)\r";
  const std::string kludges =
      "\x01REPLYADDR test@example.org\x01PID: JamNNTPd/Linux 1\x01"
      "CHRS: LATIN-1 2\x01TZUTC: 0000";
  // Message 1 is answered by 2 and 4, so its replies are 2 and 4 and both of those have 1 as
  // replyto. Message 3 stands alone, and REPLY appears only in the two answers.
  const Want want[] = {
      {"All", "First article", 0, 2, 4, "\x01MSGID: 2:250/1 6b2e5a34" + kludges,
       "Hello JAM.\rSecond line." + tail},
      {"Test User", "First article", 1, 0, 0,
       "\x01MSGID: 2:250/1 6b2e5a35\x01REPLY: 2:250/1 6b2e5a34" + kludges,
       "TU> Hello JAM.\rA first reply." + tail},
      {"All", "Doomed", 0, 0, 0, "\x01MSGID: 2:250/1 6b2e5a36" + kludges,
       "To be cancelled." + tail},
      {"Test User", "First article", 1, 0, 0,
       "\x01MSGID: 2:250/1 6b2e5a37\x01REPLY: 2:250/1 6b2e5a34" + kludges,
       "A second reply." + tail},
  };
  MSG* a = Open(AREAMODE_READONLY);
  ASSERT_NE(a, nullptr) << msgbaseerr;
  EXPECT_EQ(a->num_msg, 4u);
  EXPECT_EQ(a->high_msg, 4u);
  for (dword n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const Want& w = want[n - 1];
    QuimbMessage m;
    ASSERT_TRUE(QuimbRead(a, n, &m));
    EXPECT_EQ(Text(m.header.from), "Test User");
    EXPECT_EQ(Text(m.header.to), w.to);
    EXPECT_EQ(Text(m.header.subj), w.subj);
    EXPECT_EQ(m.header.attr, ATTR_LOCAL);
    EXPECT_EQ(m.header.orig.zone, 2);
    EXPECT_EQ(m.header.orig.net, 250);
    EXPECT_EQ(m.header.orig.node, 1);
    EXPECT_EQ(m.header.orig.point, 0);
    EXPECT_EQ(m.header.dest.net, 0);
    EXPECT_EQ(Text(m.header.ftsc_date), "25 Dec 26  11:57:49");
    EXPECT_EQ(m.header.date_written.date.da, 25);
    EXPECT_EQ(m.header.date_written.date.mo, 12);
    // Years count from 1980, so 46 is 2026.
    EXPECT_EQ(m.header.date_written.date.yr, 46);
    EXPECT_EQ(m.header.date_written.time.hh, 11);
    EXPECT_EQ(m.header.date_written.time.mm, 57);
    // The stamp keeps seconds in steps of two: 49 becomes 24, which reads back as 48. Only
    // ftsc_date above shows the odd second.
    EXPECT_EQ(m.header.date_written.time.ss, 24);
    EXPECT_EQ(std::memcmp(&m.header.date_arrived, &m.header.date_written, 4), 0);
    EXPECT_EQ(dword{m.header.replyto}, w.replyto);
    EXPECT_EQ(dword{m.header.replies[0]}, w.replies0);
    EXPECT_EQ(dword{m.header.replies[1]}, w.replies1);
    EXPECT_EQ(dword{m.header.replies[2]}, 0u);
    EXPECT_EQ(m.ctrl, w.ctrl);
    EXPECT_EQ(m.text, w.text);
  }
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
}

TEST_F(JamPeerTest, OurCrcsAgreeWithThePeers) {
  // Taken before the area is opened for writing, as the later checks compare the changed files
  // with these.
  const std::string jhr = Jhr(), jdx = Jdx();
  EXPECT_EQ(RawU32(jhr, 1024 + 16), JamCrc("2:250/1 6b2e5a34")) << "msgid_crc of message 1";
  // Offset 8 is the index record of message 2, whose receiver is "Test User".
  EXPECT_EQ(RawU32(jdx, 8), JamCrc("Test User"));
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  XMSG h = JamHeader("Test User", 0, "Ann", "Re: First article");
  ASSERT_EQ(QuimbAdd(a, h, "\x01MSGID: 2:250/2 00000005\x01REPLY: 2:250/1 6b2e5a34", "Hi.\r"), 0);
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  Close(a);
  const std::string after = Jhr();
  // The new message is number 5, so its index record starts at 4 * 8 = 32 and the header offset is
  // read at 36.
  const std::uint32_t at = RawU32(Jdx(), 4 * 8 + 4);
  EXPECT_EQ(RawU32(after, at + 16), JamCrc("2:250/2 00000005"));
  EXPECT_EQ(RawU32(after, at + 20), RawU32(jhr, 1024 + 16)) << "reply_crc is the first's msgid_crc";
  // Both messages go to the same name, so our CRC must equal the one the other program stored.
  EXPECT_EQ(RawU32(Jdx(), 4 * 8), RawU32(jdx, 8));
  // The two changes are the added message and the killed one; opening and closing add nothing to
  // the counter.
  EXPECT_EQ(RawU32(after, 8), RawU32(jhr, 8) + 2) << "mod_counter: one per change";
  EXPECT_EQ(RawU32(after, 12), 4u) << "active: one more, one less";
}

}  // namespace

namespace {

// What the broken 64-bit build of the same program wrote (its subfield
// length runs past the file): read what can be read, report the rest,
// never crash or hang.
TEST(JamBrokenPeer, ItsBaseFailsItsMessageAndNothingElse) {
  purlex::testing::TempDir dir;
  const std::string base = dir / "broken";
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
    WriteFile(base + ext, ReadFile(std::string(PURLEX_JAM_FIXTURES) + "/broken-jamnntpd" + ext));
  // There is no fixture class here, so the API is opened by hand and closed again below.
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
  MSG* a = MSGOPENAREA(base.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(a, nullptr);
  // The number still counts although its header cannot be used, so the next message becomes 2 and
  // not 1.
  EXPECT_EQ(a->high_msg, 1u);
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, 1), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  ASSERT_EQ(QuimbAdd(a, JamHeader("After"), "", "x\r"), 0) << "the base takes new mail";
  QuimbMessage m;
  EXPECT_TRUE(QuimbRead(a, 2, &m));
  EXPECT_EQ(a->api->CloseArea(a), 0);
  MSGCLOSEAPI();
  // The result is above 0 when the check finds something wrong; the damage is still there after
  // the new message went in.
  EXPECT_GT(MSGCHECKAREA(base.c_str(), AREA_JAM, nullptr, nullptr), 0);

  // The tool has to get to its closing line despite the message it cannot open.
  const RunResult zap = RunProgram(PURLEX_BIN, {base, "jam"});
  EXPECT_NE(zap.out.find("Done!"), std::string::npos) << zap.out;
  const RunResult list = Msgarea({"list", base, "jam"});
  EXPECT_NE(list.out.find("After"), std::string::npos) << list.out << list.err;
  EXPECT_EQ(Msgarea({"check", base, "jam"}).status, 3);
}

}  // namespace
