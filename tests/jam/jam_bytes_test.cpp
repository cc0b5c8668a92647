// Exact bytes: what the driver writes, compared with images worked out by
// hand from the format's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

// The reserved tail of the base header: 4 signature bytes, five 32-bit fields and these 1000 make
// 1024.
const std::string kZeros(1000, '\0');
const std::string kNone = LeU32(0xFFFFFFFFu);

// The tests rely on created at offset 4, mod at 8 and active at 12. mod is 1 in a new base and
// goes up by one for each add, kill or header edit tested here; active leaves out deleted
// messages.
std::string BaseHeader(std::uint32_t created, std::uint32_t mod, std::uint32_t active,
                       std::uint32_t base_num = 1) {
  return std::string("JAM\0", 4) + LeU32(created) + LeU32(mod) + LeU32(active) + kNone +
         LeU32(base_num) + kZeros;
}

// The fixed 76 bytes in front of a message's subfields, with defaults for a first message that has
// no text, MSGID or reply links. A test sets the fields that differ, and subfield_len must match
// the subfields it joins on behind Bytes().
struct Fixed {
  std::uint32_t subfield_len = 0, times_read = 0, msgid_crc = 0xFFFFFFFFu, reply_crc = 0xFFFFFFFFu,
                reply_to = 0, reply_1st = 0, reply_next = 0, written = kJamHeaderDate, received = 0,
                processed = kJamHeaderDate, number = 1, attribute = 0, offset = 0, txt_len = 0,
                password_crc = 0xFFFFFFFFu;
  std::string Bytes() const {
    // The order of the terms is the layout: number lands at 48, attribute at 52, offset at 60 and
    // txt_len at 64.
    return std::string("JAM\0", 4) + LeU16(1) + LeU16(0) + LeU32(subfield_len) + LeU32(times_read) +
           LeU32(msgid_crc) + LeU32(reply_crc) + LeU32(reply_to) + LeU32(reply_1st) +
           LeU32(reply_next) + LeU32(written) + LeU32(received) + LeU32(processed) + LeU32(number) +
           LeU32(attribute) + LeU32(0) + LeU32(offset) + LeU32(txt_len) + LeU32(password_crc) +
           LeU32(0);
  }
};

class JamBytesTest : public JamTest {};

TEST_F(JamBytesTest, ANewBaseIsAHeaderAndThreeEmptyFiles) {
  // The creation time cannot be known in advance, so it is read back from the file, checked
  // against the clock on both sides of the creation, and then used in the expected image.
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  Close(Open(AREAMODE_CREATE));
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  const std::string jhr = Jhr();
  ASSERT_EQ(jhr.size(), 1024u);
  const std::uint32_t created = RawU32(jhr, 4);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(jhr, BaseHeader(created, 1, 0));
  EXPECT_EQ(Jdt(), "");
  EXPECT_EQ(Jdx(), "");
  EXPECT_EQ(Jlr(), "");
}

TEST_F(JamBytesTest, TheFirstMessageHeaderIndexAndText) {
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  XMSG h = JamHeader("All", ATTR_PRIVATE | ATTR_LOCAL | ATTR_CPT, "Bob Brown", "Hello");
  const std::string body = "Hi\r * Origin: x (2:250/1)\r";
  ASSERT_EQ(QuimbAdd(a, h,
                     "\x01MSGID: 2:250/1 1a2b3c4d\x01PID: Test 1\x01TZUTC: 0100\x01"
                     "INTL 2:250/2 2:250/1\x01"
                     "FLAGS IMM XYZ",
                     body + "SEEN-BY: 250/1 2\r\x01PATH: 250/1\r"),
            0);
  Close(a);

  // INTL gets no subfield of its own. IMM ends up as an attribute bit, while XYZ, which has none,
  // is kept as 2003. SEEN-BY and PATH move out of the text to 2001 and 2002 without their names,
  // so txt_len below counts the body alone.
  const std::string subfields = Sub(0, "2:250/1") + Sub(1, "2:250/2") + Sub(2, "Bob Brown") +
                                Sub(3, "All") + Sub(6, "Hello") + Sub(4, "2:250/1 1a2b3c4d") +
                                Sub(7, "Test 1") + Sub(2000, "TZUTC: 0100") + Sub(2003, "XYZ") +
                                Sub(2001, "250/1 2") + Sub(2002, "250/1");
  Fixed f;
  f.subfield_len = static_cast<std::uint32_t>(subfields.size());
  f.msgid_crc = JamCrc("2:250/1 1a2b3c4d");
  // Private 0x04, Local 0x01, IMMEDIATE 0x200 from FLAGS; Cpt has no bit.
  f.attribute = 0x205;
  f.txt_len = static_cast<std::uint32_t>(body.size());
  const std::string jhr = Jhr();
  ASSERT_GE(jhr.size(), 1024u);
  EXPECT_EQ(jhr, BaseHeader(RawU32(jhr, 4), 2, 1) + f.Bytes() + subfields);
  // The CRC of "All" is the format's check value.
  EXPECT_EQ(Jdx(), LeU32(0xC4E78E22u) + LeU32(1024));
  EXPECT_EQ(Jdt(), body);
  EXPECT_EQ(Jlr(), "");
}

TEST_F(JamBytesTest, AKillSetsDeletedAndCountsAndLeavesTheRest) {
  MakeBase(2);
  const std::string jhr = Jhr(), jdt = Jdt(), jdx = Jdx();
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(a->num_msg, 1u);
  EXPECT_EQ(a->high_msg, 2u) << "numbers never drop";
  Close(a);

  // Three fields may differ from the files before the kill: the change counter at 8, the active
  // count at 12, from 2 to 1, and the top attribute bit of message 1, whose header begins at 1024.
  std::string want = jhr;
  std::memcpy(want.data() + 8, LeU32(RawU32(jhr, 8) + 1).data(), 4);
  std::memcpy(want.data() + 12, LeU32(1).data(), 4);
  std::memcpy(want.data() + 1024 + 52, LeU32(RawU32(jhr, 1024 + 52) | 0x80000000u).data(), 4);
  EXPECT_EQ(Jhr(), want);
  EXPECT_EQ(Jdt(), jdt);
  EXPECT_EQ(Jdx(), jdx);
}

TEST_F(JamBytesTest, AHeaderThatGrowsIsAppendedAndTheOldCopyRetired) {
  MakeBase(1);
  const std::string jhr = Jhr();
  EditHeader(1, [](XMSG* h) {
    std::strcpy(reinterpret_cast<char*>(h->subj), "A subject that is longer");
  });

  // MakeBase's message: addresses, names, subject "Subject", text "Text 1\r".
  const std::string old_sub =
      Sub(0, "2:250/1") + Sub(1, "2:250/2") + Sub(2, "Sender") + Sub(3, "To1") + Sub(6, "Subject");
  const std::string new_sub = Sub(0, "2:250/1") + Sub(1, "2:250/2") + Sub(2, "Sender") +
                              Sub(3, "To1") + Sub(6, "A subject that is longer");
  Fixed old_f, new_f;
  old_f.subfield_len = static_cast<std::uint32_t>(old_sub.size());
  old_f.txt_len = 7;
  ASSERT_EQ(jhr.substr(1024), old_f.Bytes() + old_sub) << "the base the test starts from";
  // The old header keeps its place and subfields but gets the deleted bit and a text length of 0,
  // so the text at offset 0 is claimed by the new header alone.
  Fixed retired = old_f;
  retired.attribute = 0x80000000u;
  retired.txt_len = 0;
  new_f = old_f;
  new_f.subfield_len = static_cast<std::uint32_t>(new_sub.size());
  // The new subject is 24 bytes against 7, so the header no longer fits where it stood; it goes to
  // the old end of .jhr, and the index record must point there.
  const std::uint32_t new_at = static_cast<std::uint32_t>(jhr.size());
  EXPECT_EQ(Jhr(), BaseHeader(RawU32(jhr, 4), RawU32(jhr, 8) + 1, 1) + retired.Bytes() + old_sub +
                       new_f.Bytes() + new_sub);
  EXPECT_EQ(Jdx(), LeU32(JamCrc("To1")) + LeU32(new_at));
  EXPECT_EQ(Jdt(), "Text 1\r");
}

TEST_F(JamBytesTest, AHeaderRewriteKeepsWhatXmsgDoesNotCarry) {
  // Hand-made: a sender longer than XMSG holds, a TRACE subfield, times
  // read, a date received and bits without an XMSG counterpart.
  const std::string long_name(50, 'n');
  // The subfield order differs from the one the driver writes, so a header rebuilt from XMSG
  // instead of edited would not match.
  const std::string sub = Sub(2, long_name) + Sub(8, "20240101120000 2:250/1") + Sub(3, "Al") +
                          Sub(6, "S") + Sub(0, "2:250/1@fidonet");
  Fixed f;
  f.subfield_len = static_cast<std::uint32_t>(sub.size());
  f.times_read = 7;
  f.received = 1234;
  f.attribute = 0x01000000u | 0x00000400u;  // TYPEECHO, DIRECT
  f.txt_len = 3;
  f.password_crc = 0;
  const std::string jhr = BaseHeader(99, 5, 1) + f.Bytes() + sub;
  const std::string jdt = "abc", jdx = LeU32(JamCrc("Al")) + LeU32(1024), jlr;
  WriteBase(path_, &jhr, &jdt, &jdx, &jlr);

  EditHeader(1, [&](XMSG* h) {
    // XMSG carries 35 characters of the 50; writing the header back must not cut the stored name
    // to that.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h->from)), long_name.substr(0, 35));
    h->attr |= ATTR_PRIVATE | ATTR_RECEIVED;
  });

  Fixed g = f;
  g.attribute |= 0x04 | 0x08;
  EXPECT_EQ(Jhr(), BaseHeader(99, 6, 1) + g.Bytes() + sub) << "rewritten in place, nothing else";
  EXPECT_EQ(Jdx(), jdx);
  EXPECT_EQ(Jdt(), jdt);
}

TEST_F(JamBytesTest, RepliesFormOneChainFromTheFirstOnThroughReplyNext) {
  MakeBase(1);
  const std::uint32_t created = RawU32(Jhr(), 4);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  for (int n = 2; n <= 4; ++n) {
    XMSG h = JamHeader(("To" + std::to_string(n)).c_str());
    h.replyto = 1;
    ASSERT_EQ(QuimbAdd(a, h, "", "Text " + std::to_string(n) + "\r"), 0);
  }
  Close(a);

  // Each reply names the original; the original its first reply, each
  // reply the next; the headers are changed in place, one change each.
  std::string want = BaseHeader(created, 5, 4);
  // The counter of 5 expected above is one for the new base and one for each of the four adds:
  // relinking earlier headers during an add does not raise it again.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    const std::string sub = Sub(0, "2:250/1") + Sub(1, "2:250/2") + Sub(2, "Sender") +
                            Sub(3, "To" + std::to_string(n)) + Sub(6, "Subject");
    Fixed f;
    f.subfield_len = static_cast<std::uint32_t>(sub.size());
    f.number = n;
    // Each text is 7 bytes long, so message 3 begins at 14.
    f.offset = 7 * (n - 1);
    f.txt_len = 7;
    f.reply_to = n == 1 ? 0 : 1;
    f.reply_1st = n == 1 ? 2 : 0;
    f.reply_next = n == 2 || n == 3 ? n + 1 : 0;
    want += f.Bytes() + sub;
  }
  EXPECT_EQ(Jhr(), want);
  EXPECT_EQ(Jdt(), "Text 1\rText 2\rText 3\rText 4\r");
}

}  // namespace
