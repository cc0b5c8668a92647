// JAM messages through the API: numbers and gaps, control information and
// text both ways, writes in pieces, replacements, damaged headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

// Drives JAM bases through the function table of an open area and checks both what comes back and,
// in some tests, the bytes left in the .jhr and .jdt. A base comes from MakeHandBase, from
// MakeBase or from messages the test adds itself; damage is patched into the files before the area
// is opened. A failed OpenMsg leaves its reason in msgbaseerr, and cur_msg is where NEXT and
// PREVIOUS go on from. Tests that check stored bytes close the area first.
class JamMsgTest : public JamTest {
 protected:
  // A hand-made base: base_msg_num 10, messages 10 and 12 (11 has an
  // empty index record), 12 with SEEN-BY and PATH subfields.
  void MakeHandBase() {
    // The zeros fill the base header up to 1024 bytes: 4 for the signature, 20 for five fields,
    // then these 1000. The first message header therefore starts at offset 1024.
    const std::string zeros(1000, '\0');
    // The explicit length 4 keeps the NUL of the signature, which a plain literal would lose. The
    // 2 is the count of active messages; the empty record for 11 is not in it.
    std::string jhr = std::string("JAM\0", 4) + LeU32(1) + LeU32(3) + LeU32(2) +
                      LeU32(0xFFFFFFFFu) + LeU32(10) + zeros;
    std::string jdt, jdx;
    // Both offsets are buffer sizes taken before anything is appended, so the index record and the
    // fixed header must be built first. For message 10 they are 1024 and 0; the text of message 12
    // then starts at 4, after "ten\r".
    auto add = [&](std::uint32_t number, const std::string& sub, const std::string& text) {
      jdx += LeU32(0) + LeU32(static_cast<std::uint32_t>(jhr.size()));
      std::string fixed = std::string("JAM\0", 4) + LeU16(1) + LeU16(0) +
                          LeU32(static_cast<std::uint32_t>(sub.size())) + LeU32(0);
      fixed += LeU32(0xFFFFFFFFu) + LeU32(0xFFFFFFFFu) + LeU32(0) + LeU32(0) + LeU32(0);
      fixed += LeU32(kJamHeaderDate) + LeU32(0) + LeU32(kJamHeaderDate) + LeU32(number);
      fixed += LeU32(0x01000000u) + LeU32(0) + LeU32(static_cast<std::uint32_t>(jdt.size())) +
               LeU32(static_cast<std::uint32_t>(text.size())) + LeU32(0) + LeU32(0);
      jhr += fixed + sub;
      jdt += text;
    };
    add(10, Sub(2, "A") + Sub(3, "B"), "ten\r");
    // A record is found by its position, number minus base_msg_num, so 11 needs a slot too.
    // Without it the record of message 12 would sit at position 1 and stand for 11.
    jdx += LeU32(0xFFFFFFFFu) + LeU32(0xFFFFFFFFu);
    // A PATH subfield (2002) lies between the two SEEN-BY ones (2001), so a reader that followed
    // stored order would not give both SEEN-BY lines before PATH.
    add(12,
        Sub(2, "C") + Sub(2001, "250/1 2") + Sub(2002, "250/2") + Sub(2001, "251/1") +
            Sub(2004, "-0500"),
        "twelve");
    const std::string jlr;
    WriteBase(path_, &jhr, &jdt, &jdx, &jlr);
  }
};

TEST_F(JamMsgTest, NumbersStartAtTheBaseAndStepOverGaps) {
  MakeHandBase();
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 2u);
  EXPECT_EQ(a->high_msg, 12u);
  // 0, 1 and 9 lie below the base number, 11 is the empty record and 13 is past the end; the error
  // is the same for all five.
  for (dword n : {0u, 1u, 9u, 11u, 13u}) {
    EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, n), nullptr) << n;
    EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY) << n;
  }
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, MSGN_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 10u);
  a->api->CloseMsg(m);
  m = a->api->OpenMsg(a, MSGMODE_READ, MSGN_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 12u) << "11 is a gap";
  a->api->CloseMsg(m);
  // A failed NEXT leaves cur_msg at 12. Had it moved on to 13, the PREVIOUS below would find 12
  // again and not 10.
  EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, MSGN_NEXT), nullptr);
  m = a->api->OpenMsg(a, MSGMODE_READ, MSGN_PREVIOUS);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 10u);
  a->api->CloseMsg(m);

  // A UID is the message number itself, with base_msg_num not taken off, and 0 means no such
  // message.
  EXPECT_EQ(a->api->MsgnToUid(a, 12), 12u);
  EXPECT_EQ(a->api->MsgnToUid(a, 13), 0u);
  EXPECT_EQ(a->api->UidToMsgn(a, 12, UIDMATCH_EQUAL), 12u);
  // 5 is below the first number, so an exact match fails while the nearest at or above is 10.
  EXPECT_EQ(a->api->UidToMsgn(a, 5, UIDMATCH_EQUAL), 0u);
  EXPECT_EQ(a->api->UidToMsgn(a, 5, UIDMATCH_AT_OR_ABOVE), 10u);
  EXPECT_EQ(a->api->UidToMsgn(a, 99, UIDMATCH_AT_OR_BELOW), 12u);
  // A new message gets the number after the highest.
  ASSERT_EQ(QuimbAdd(a, JamHeader("New"), "", "x"), 0);
  EXPECT_EQ(a->high_msg, 13u);
  EXPECT_EQ(a->num_msg, 3u);
  Close(a);
}

TEST_F(JamMsgTest, SeenByAndPathFollowTheTextAndGoBackToTheirSubfields) {
  MakeHandBase();
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  QuimbMessage m;
  ASSERT_TRUE(QuimbRead(a, 12, &m));
  // The .jdt text lacks its last CR: one comes before the SEEN-BY lines.
  const std::string text = "twelve\rSEEN-BY: 250/1 2\rSEEN-BY: 251/1\r\x01PATH: 250/2\r";
  EXPECT_EQ(m.text, text);
  // The 2004 subfield comes back as a TZUTC line in the control information, while SEEN-BY and
  // PATH stay with the text.
  EXPECT_EQ(m.ctrl, "\x01TZUTC: -0500");
  // Written back as read, the text and lines are what they were.
  XMSG h = m.header;
  ASSERT_EQ(QuimbAdd(a, h, m.ctrl, m.text), 0);
  QuimbMessage again;
  ASSERT_TRUE(QuimbRead(a, 13, &again));
  EXPECT_EQ(again.text, text);
  EXPECT_EQ(again.ctrl, "\x01TZUTC: -0500") << "kept as an FTSKLUDGE";
  Close(a);
  // The last 7 bytes are the text of the new message 13, now with the CR that reading added;
  // message 12 itself was stored as six bytes without one.
  const std::string jdt = Jdt();
  EXPECT_EQ(jdt.substr(jdt.size() - 7), "twelve\r") << "only the text proper goes to the .jdt";
}

TEST_F(JamMsgTest, ControlInformationBothWays) {
  // Literals are split after \x01 where the next letter is a hex digit (F, A, C): a hex escape
  // takes in as many digits as follow, so \x01F would be one character.
  struct Case {
    std::string ctrl;  // as written
    std::string read;  // as read back
  } cases[] = {
      {"\x01MSGID: 1:2/3 abc\x01REPLY: 1:2/4 def\x01PID: P 1",
       "\x01MSGID: 1:2/3 abc\x01REPLY: 1:2/4 def\x01PID: P 1"},
      // FLAGS words with an attribute bit become bits, and come back after
      // the ones kept as text.
      {"\x01"
       "FLAGS IMM XYZ DIR",
       "\x01"
       "FLAGS XYZ IMM DIR"},
      {"\x01"
       "FLAGS CFM",
       "\x01"
       "FLAGS CFM"},
      // Addresses go to their subfields; the area line has no place.
      {"\x01INTL 2:250/2 2:250/1\x01"
       "FMPT 4\x01TOPT 5\x01"
       "AREA:ECHO\x01"
       "CHRS: CP437 2",
       "\x01"
       "CHRS: CP437 2"},
      {"", ""},
  };
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  dword n = 0;
  // Numbers run from 1 in step with the cases, since the base is new and each round adds one
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl);
    ASSERT_EQ(QuimbAdd(a, JamHeader("To"), c.ctrl, "t\r"), 0);
    QuimbMessage m;
    ASSERT_TRUE(QuimbRead(a, ++n, &m));
    EXPECT_EQ(m.ctrl, c.read);
    // INTL, FMPT and TOPT are gone from the control text, but their points survive in the header
    // addresses.
    if (c.ctrl.find("FMPT") != std::string::npos) {
      EXPECT_EQ(m.header.orig.point, 4);
      EXPECT_EQ(m.header.dest.point, 5);
    }
  }
  Close(a);
}

TEST_F(JamMsgTest, AttributesBothWaysThroughTheTable) {
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  // Sixteen bits go in and twelve have a place in the stored attribute; 0x000531BF has twelve bits
  // set.
  const dword all = 0xFFFF;
  ASSERT_EQ(QuimbAdd(a, JamHeader("To", all), "", ""), 0);
  // The first message header follows the 1024-byte base header, and its attribute word is 52 bytes
  // in.
  Close(a);
  // Every FTS-0001 bit that has a JAM bit, none of the four without.
  EXPECT_EQ(RawU32(Jhr(), 1024 + 52), 0x000531BFu);
  a = Open(AREAMODE_EXISTING);
  QuimbMessage m;
  ASSERT_TRUE(QuimbRead(a, 1, &m));
  EXPECT_EQ(m.header.attr, all & ~(ATTR_XX2 | ATTR_CPT | ATTR_ARQ | ATTR_URQ));
  Close(a);
}

TEST_F(JamMsgTest, TextWrittenInPiecesIsStoredWhole) {
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  XMSG h = JamHeader("To");
  std::string one = "first part, ", two = "second\rSEEN-BY: 1/1\r";
  // The first call announces the total, 12 + 20 = 32 bytes, but brings only 12, so the message has
  // to wait for the rest.
  ASSERT_EQ(a->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(one.data()),
                             static_cast<dword>(one.size()),
                             static_cast<dword>(one.size() + two.size()), 0, nullptr),
            0);
  EXPECT_EQ(a->high_msg, 0u) << "nothing stored before the text is whole";
  // An appending call passes no header and a total of 0; those of the first call stand. Its 20
  // bytes complete the 32, which stores the message before CloseMsg.
  ASSERT_EQ(a->api->WriteMsg(m, 1, nullptr, reinterpret_cast<byte*>(two.data()),
                             static_cast<dword>(two.size()), 0, 0, nullptr),
            0);
  EXPECT_EQ(a->high_msg, 1u);
  a->api->CloseMsg(m);
  // Less text than announced: stored at close, as far as it came.
  m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  // Only 5 of the 100 announced bytes come, so the storing happens in CloseMsg, and its result is
  // the one that tells whether it worked.
  ASSERT_EQ(a->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(one.data()), 5, 100, 0, nullptr), 0);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  QuimbMessage r;
  ASSERT_TRUE(QuimbRead(a, 1, &r));
  // The SEEN-BY line is back in its place although the .jdt holds none of it: reading builds it
  // again from its subfield.
  EXPECT_EQ(r.text, one + two);
  ASSERT_TRUE(QuimbRead(a, 2, &r));
  EXPECT_EQ(r.text, "first");
  Close(a);
  EXPECT_EQ(Jdt(), "first part, second\rfirst");
}

TEST_F(JamMsgTest, CreatingOverAnExistingNumberReplacesIt) {
  MakeBase(3);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  // With 3 killed and 2 live, the loop covers both ways of writing over a number. The count goes
  // from 3 to 2 and back to 3.
  ASSERT_EQ(a->api->KillMsg(a, 3), 0);
  for (dword n : {2u, 3u}) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, n);
    ASSERT_NE(m, nullptr);
    XMSG h = JamHeader("Replaced");
    std::string text = "new\r";
    ASSERT_EQ(a->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), 4, 4, 0, nullptr),
              0);
    a->api->CloseMsg(m);
  }
  EXPECT_EQ(a->high_msg, 3u);
  EXPECT_EQ(a->num_msg, 3u) << "the killed number lives again";
  for (dword n : {2u, 3u}) {
    QuimbMessage r;
    ASSERT_TRUE(QuimbRead(a, n, &r));
    EXPECT_STREQ(reinterpret_cast<char*>(r.header.to), "Replaced");
    EXPECT_EQ(r.text, "new\r");
  }
  Close(a);
}

TEST_F(JamMsgTest, RepliesFollowTheChainBoundedAgainstLoops) {
  MakeBase(4);
  // 1 answered by 2, 3, 4; then 4 links back to 2, a loop.
  EditHeader(1, [](XMSG* h) { h->replies[0] = 2; });
  for (std::uint32_t n = 2; n <= 4; ++n) {
    const std::string jdx = Jdx();
    // An index record is 8 bytes with the header offset in its second half, so for message 2 it is
    // read at 8 + 4 = 12. The patch at 32 is reply_next: 2 gets 3, 3 gets 4, 4 gets 2.
    const std::uint32_t at = RawU32(jdx, (n - 1) * 8 + 4);
    PatchU32(path_ + ".jhr", at + 32, n == 4 ? 2 : n + 1);
  }
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  QuimbMessage m;
  ASSERT_TRUE(QuimbRead(a, 1, &m));
  EXPECT_EQ(dword{m.header.replies[0]}, 2u);
  EXPECT_EQ(dword{m.header.replies[1]}, 3u);
  EXPECT_EQ(dword{m.header.replies[2]}, 4u);
  // The walk ends when 4 leads back to 2, which is already listed.
  EXPECT_EQ(dword{m.header.replies[3]}, 0u);
  Close(a);
}

TEST_F(JamMsgTest, DamagedHeadersFailTheirMessageOnly) {
  // Offsets count from the start of the header: 8 is subfield_len, 48 the number, 60 and 64 the
  // offset and length of the text. A bad place for the text leaves the header readable; a subfield
  // cut short lets the message open but not be read.
  struct Case {
    const char* what;
    std::size_t at;  // in the second message's header
    std::uint32_t value;
    bool opens;
    bool reads;  // its header, with or without the control information
  } cases[] = {
      {"subfield_len past the file", 8, 0x7FFFFFF0u, false, false},
      {"subfield_len inside a subfield", 8, 9, true, false},
      {"signature", 0, 0x12345678u, false, false},
      {"message number", 48, 77, false, false},
      {"txt_len past the .jdt", 64, 0xFFFFFF00u, true, true},
      {"offset past the .jdt", 60, 0xFFFFFF00u, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The base is made anew in each round, so one damage does not add to the next.
    MakeBase(3);
    const std::uint32_t at = RawU32(Jdx(), 8 + 4);
    PatchU32(path_ + ".jhr", at + c.at, c.value);
    MSG* a = Open(AREAMODE_EXISTING);
    ASSERT_NE(a, nullptr);
    QuimbMessage m;
    MSGH* h = a->api->OpenMsg(a, MSGMODE_READ, 2);
    EXPECT_EQ(h != nullptr, c.opens);
    if (h) {
      // A caller may allocate what GetTextLen says, so a txt_len of 0xFFFFFF00 must not come
      // through.
      EXPECT_LE(a->api->GetTextLen(h), Jdt().size()) << "no length beyond the file";
      a->api->CloseMsg(h);
      // Leaving out the control information does not save a read with broken subfields, as the
      // names and subject are subfields too.
      for (const bool with_ctrl : {false, true}) {
        h = a->api->OpenMsg(a, MSGMODE_READ, 2);
        ASSERT_NE(h, nullptr);
        XMSG x;
        byte ctrl[256];
        const dword got = a->api->ReadMsg(h, &x, 0, 0, nullptr, with_ctrl ? sizeof ctrl : 0,
                                          with_ctrl ? ctrl : nullptr);
        EXPECT_EQ(got != MSGBASE_FAILED, c.reads) << with_ctrl;
        a->api->CloseMsg(h);
      }
    }
    EXPECT_TRUE(QuimbRead(a, 1, &m));
    EXPECT_TRUE(QuimbRead(a, 3, &m));
    ASSERT_EQ(QuimbAdd(a, JamHeader("After"), "", "x"), 0);
    EXPECT_TRUE(QuimbRead(a, 4, &m));
    Close(a);
  }
}

TEST_F(JamMsgTest, AnIndexRecordPointingAnywhereFailsThatNumber) {
  // 0 and 1023 point into the base header, 1025 one byte past the start of the first message
  // header, and the last far beyond the file.
  for (std::uint32_t offset : {0u, 1023u, 1025u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(offset);
    MakeBase(2);
    PatchU32(path_ + ".jdx", 4, offset);
    MSG* a = Open(AREAMODE_EXISTING);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, 1), nullptr);
    // Unlike a gap, which gives ERR_NO_ENTRY, this record claims a message that is not there.
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    EXPECT_EQ(a->api->KillMsg(a, 1), -1);
    QuimbMessage m;
    EXPECT_TRUE(QuimbRead(a, 2, &m));
    Close(a);
  }
}

}  // namespace
