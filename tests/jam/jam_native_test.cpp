// Native records: a JAM message copied to another JAM base keeps every
// header and subfield byte but its number, text offset and reply links;
// a record that is not one is refused before anything is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/testlib/jam_fixture.h"
#include "tests/testlib/tools_run.h"

namespace {

using namespace purlex::testing;

// Builds a JAM base byte by byte, moves its messages as native records and compares the stored
// bytes on both sides. SubHi lays out a subfield as two id words, a length and the data; Raw adds
// the fixed header before such subfields, and MakeOddBase joins four messages into a base.
// HeaderOf and TextOf cut them out of the files again. One test copies through the msgarea tool,
// the others call MSGREADNATIVE and MSGWRITENATIVE themselves, and free the record that the first
// one returns.
std::string SubHi(std::uint16_t lo, std::uint16_t hi, const std::string& data) {
  return LeU16(lo) + LeU16(hi) + LeU32(static_cast<std::uint32_t>(data.size())) + data;
}

// The defaults describe a message with no links and no text; the CRC fields are all ones, the
// value for none. MakeOddBase overrides what it needs before it calls Bytes.
struct Raw {
  std::uint32_t times_read = 0, msgid_crc = 0xFFFFFFFFu, reply_crc = 0xFFFFFFFFu, reply_to = 0,
                reply_1st = 0, reply_next = 0, written = kJamHeaderDate, received = 0,
                processed = 0, number = 1, attribute = 0, attribute2 = 0, offset = 0, txt_len = 0,
                password_crc = 0xFFFFFFFFu, cost = 0;
  std::uint16_t reserved = 0;
  // The order here is the stored one and must not change: 12 bytes up to subfield_len, then
  // sixteen 4-byte fields, 76 in all. Other code reads by these offsets, such as the number at 48
  // and the text offset at 60.
  std::string Bytes(const std::string& sub) const {
    return std::string("JAM\0", 4) + LeU16(1) + LeU16(reserved) +
           LeU32(static_cast<std::uint32_t>(sub.size())) + LeU32(times_read) + LeU32(msgid_crc) +
           LeU32(reply_crc) + LeU32(reply_to) + LeU32(reply_1st) + LeU32(reply_next) +
           LeU32(written) + LeU32(received) + LeU32(processed) + LeU32(number) + LeU32(attribute) +
           LeU32(attribute2) + LeU32(offset) + LeU32(txt_len) + LeU32(password_crc) + LeU32(cost) +
           sub;
  }
};

// The header record of message n of a base, as stored.
std::string HeaderOf(const std::string& base, dword n) {
  const std::string jdx = ReadFile(base + ".jdx"), jhr = ReadFile(base + ".jhr");
  // Holds only for a base whose numbers start at 1. For message 3 the header offset is read at 2 *
  // 8 + 4 = 20.
  const std::uint32_t at = RawU32(jdx, (n - 1) * 8 + 4);
  // The record is the fixed 76 bytes and as many more as subfield_len, at 8, says.
  return jhr.substr(at, 76 + RawU32(jhr, at + 8));
}

// The header must come from the same base: its offset and length at 60 and 64 mean nothing in
// another .jdt.
std::string TextOf(const std::string& base, const std::string& header) {
  return ReadFile(base + ".jdt").substr(RawU32(header, 60), RawU32(header, 64));
}

class JamNativeTest : public JamTest {
 protected:
  // Four messages as another program may leave them: unknown subfields
  // (one with a hi_id), bits without an XMSG meaning, CRCs, times read,
  // dates received and processed, password CRC, cost, a reserved word; 2
  // deleted; 3 and 4 answer 1.
  void MakeOddBase() {
    // One ID serves message 1 as its MSGID and message 3 as its REPLY, so the two CRCs below are
    // equal.
    const std::string msgid = "2:250/1 0000abcd";
    // The order of subfields differs from message to message, and a copy must keep it. The length
    // 8 keeps the NUL inside the opaque data.
    const std::string subs[4] = {
        Sub(4, msgid) + Sub(2, "Ann") + Sub(3, "All") + Sub(6, "Hello") +
            SubHi(9999, 7, std::string("opaque\0\xff", 8)) + Sub(2000, "CHRS: CP437 2") +
            Sub(8, "20240101120000 2:250/1") + Sub(2001, "250/1 2") + Sub(0, "2:250/1"),
        Sub(2, "Gone") + Sub(3, "All"),
        Sub(5, msgid) + Sub(3, "Ann") + Sub(2, "Bob") + Sub(6, "Re: Hello") + SubHi(3000, 0, "x") +
            Sub(2004, "+0100"),
        SubHi(2, 1, "Cy") + Sub(3, "Ann") + Sub(6, "Re: Hello") + Sub(2002, "250/1"),
    };
    // The first text has a NUL in its middle, so it needs its length of 6; a copy that treated
    // text as a C string would stop after three bytes.
    const std::string texts[4] = {std::string("Hi\r\0\xfe\r", 6), "gone\r", "Yes.\r", "No.\r"};
    // The active count is 3, not 4, because message 2 carries the deleted bit. The last field
    // makes the numbers start at 1.
    std::string jhr = std::string("JAM\0", 4) + LeU32(77) + LeU32(9) + LeU32(3) + LeU32(0x1234) +
                      LeU32(1) + std::string(1000, '\0');
    std::string jdt, jdx;
    for (std::uint32_t n = 1; n <= 4; ++n) {
      Raw r;
      r.number = n;
      // The size before this text is appended is its offset: 0, 6, 11 and 16 for the four texts.
      r.offset = static_cast<std::uint32_t>(jdt.size());
      r.txt_len = static_cast<std::uint32_t>(texts[n - 1].size());
      // The values differ by message, so a field taken from the wrong one shows up in the
      // comparison.
      r.times_read = 10 + n;
      r.received = 1000 + n;
      r.processed = 2000 + n;
      r.attribute = 0x01000000u | 0x00800000u | 0x20000000u | 0x00080000u | 0x0400u;
      r.attribute2 = 0xA0 + n;
      r.password_crc = 0xDEAD0000u + n;
      r.cost = 40 + n;
      r.reserved = static_cast<std::uint16_t>(n);
      // The comma keeps both assignments under the if. The links run from 1 by reply_1st to 3 and
      // from there by reply_next to 4, while 3 and 4 point back to 1.
      if (n == 1) r.msgid_crc = JamCrc(msgid), r.reply_1st = 3;
      if (n == 2) r.attribute |= 0x80000000u;
      if (n == 3) r.reply_crc = JamCrc(msgid), r.reply_to = 1, r.reply_next = 4;
      if (n == 4) r.reply_to = 1;
      // The first half of an index record is the CRC of the receiver's name, which is subfield 3
      // in the lists above. The second half is the header offset, so this must come before the
      // header is appended.
      jdx += LeU32(JamCrc(n == 4   ? "Ann"
                          : n == 3 ? "Ann"
                                   : "All")) +
             LeU32(static_cast<std::uint32_t>(jhr.size()));
      jhr += r.Bytes(subs[n - 1]);
      jdt += texts[n - 1];
    }
    const std::string jlr;
    WriteBase(path_, &jhr, &jdt, &jdx, &jlr);
  }
};

TEST_F(JamNativeTest, ACopyKeepsEveryByteButNumbersOffsetsAndLinks) {
  MakeOddBase();
  const std::string copy = dir_ / "copy";
  const RunResult r = Msgarea({"copy", path_, "jam", copy, "jam"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Of the four messages the deleted one stays behind, which is why the later ones move up by one
  // number.
  EXPECT_EQ(r.out, "3 copied\n");
  EXPECT_EQ(r.err, "") << "nothing the destination cannot hold";

  // 1, 3, 4 became 1, 2, 3; the chain 1 -> 3 -> 4 is 1 -> 2 -> 3.
  const struct {
    dword from, to;
    std::uint32_t reply_to, reply_1st, reply_next;
  } pairs[] = {{1, 1, 0, 2, 0}, {3, 2, 1, 0, 3}, {4, 3, 1, 0, 0}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.from);
    const std::string was = HeaderOf(path_, p.from), now = HeaderOf(copy, p.to);
    // Sizes come first, since the masking below works at fixed places and the comparison needs
    // headers of equal length.
    ASSERT_EQ(now.size(), was.size());
    EXPECT_EQ(RawU32(now, 24), p.reply_to);
    EXPECT_EQ(RawU32(now, 28), p.reply_1st);
    EXPECT_EQ(RawU32(now, 32), p.reply_next);
    EXPECT_EQ(RawU32(now, 48), p.to) << "message_number";
    EXPECT_EQ(TextOf(copy, now), TextOf(path_, was));
    // Blanks the five fields a copy may change: the three links, the number and the text offset.
    // Four bytes are replaced by four NULs, so nothing after them shifts.
    auto masked = [](std::string h) {
      for (const std::size_t at : {24u, 28u, 32u, 48u, 60u}) h.replace(at, 4, 4, '\0');
      return h;
    };
    EXPECT_EQ(masked(now), masked(was)) << "every other header and subfield byte";
    // Only the CRC half of the index record is compared; header offsets change once message 2 is
    // left out.
    EXPECT_EQ(ReadFile(copy + ".jdx").substr((p.to - 1) * 8, 4),
              ReadFile(path_ + ".jdx").substr((p.from - 1) * 8, 4));
  }
  EXPECT_EQ(Msgarea({"check", copy, "jam"}).status, 0);
}

TEST_F(JamNativeTest, RecordsThatAreNotOnesAreRefusedAndNothingIsWritten) {
  MakeOddBase();
  MSG* src = Open(AREAMODE_READONLY);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(MSGNATIVEKIND(src), AREA_JAM);
  MSGH* m = src->api->OpenMsg(src, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  dword length = 0;
  byte* got = MSGREADNATIVE(m, &length);
  ASSERT_NE(got, nullptr) << msgbaseerr;
  // The bytes are copied with their length before the buffer is freed, since a record contains
  // NULs.
  const std::string good(reinterpret_cast<char*>(got), length);
  std::free(got);
  src->api->CloseMsg(m);
  EXPECT_EQ(MSGDISCARDAREA(src), 0);
  const std::string header = HeaderOf(path_, 1);
  // A record starts with a tag, a version word and a reserved word; the header length is at 8 and
  // the stored header begins at 16. The cases below patch at these offsets, so they are confirmed
  // first.
  ASSERT_EQ(good.substr(0, 8), std::string("JAMN\1\0\0\0", 8));
  ASSERT_EQ(good.substr(16, header.size()), header);

  // Overwrites in place and keeps the size, so a patched record fails for the field it changes and
  // not for its total length.
  auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string r = good;
    r.replace(at, bytes.size(), bytes);
    return r;
  };
  const std::uint32_t header_len = RawU32(good, 8);
  // 75 is one less than the fixed part. The right subfield_len is header_len - 76, so header_len -
  // 77 is one short. 16 + 76 + 4 is the length of the first subfield, after its two id words.
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"another kind's tag", patched(0, "QMBN")},
      {"a later version", patched(4, LeU16(2))},
      {"reserved bits", patched(6, LeU16(1))},
      {"header shorter than its fixed part", patched(8, LeU32(75))},
      {"lengths that do not add up", good + "x"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"no header signature", patched(16, "JAX")},
      {"subfield_len other than the header's", patched(16 + 8, LeU32(header_len - 77))},
      {"a subfield running past the header", patched(16 + 76 + 4, LeU32(0x7FFFFFFF))},
      {"a deleted message", patched(16 + 52, LeU32(RawU32(good, 16 + 52) | 0x80000000u))},
      {"nothing at all", ""},
  };
  const std::string dst = dir_ / "dst";
  MSG* a = MSGOPENAREA(dst.c_str(), AREAMODE_CREATE, AREA_JAM);
  ASSERT_NE(a, nullptr);
  const std::string empty = ReadFile(dst + ".jhr");
  for (const auto& c : cases) {
    // Cleared in each round, or the code left by the case before could pass for this one.
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(MSGWRITENATIVE(a, reinterpret_cast<const byte*>(c.record.data()),
                             static_cast<dword>(c.record.size()), nullptr, nullptr),
              MSGBASE_FAILED)
        << c.what;
    EXPECT_EQ(msgbaseerr, ERR_BAD_RECORD) << c.what;
  }
  // Eleven refusals later the base is as it was created, down to the bytes of its header file.
  EXPECT_EQ(a->high_msg, 0u);
  EXPECT_EQ(ReadFile(dst + ".jhr"), empty);
  EXPECT_EQ(ReadFile(dst + ".jdt"), "");
  // The good one goes in; with no map its links are dropped.
  EXPECT_EQ(MSGWRITENATIVE(a, reinterpret_cast<const byte*>(good.data()),
                           static_cast<dword>(good.size()), nullptr, nullptr),
            1u);
  // In the source this field, reply_1st, is 3, a number that means nothing in the new base.
  EXPECT_EQ(RawU32(HeaderOf(dst, 1), 28), 0u);
  EXPECT_EQ(a->api->CloseArea(a), 0);

  // Other kinds have none, and say so.
  const std::string quimb = dir_ / "quimb";
  MSG* q = MSGOPENAREA(quimb.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(MSGNATIVEKIND(q), 0);
  // The record itself is good, so it is the kind of the area that makes this fail.
  EXPECT_EQ(MSGWRITENATIVE(q, reinterpret_cast<const byte*>(good.data()),
                           static_cast<dword>(good.size()), nullptr, nullptr),
            MSGBASE_FAILED);
  EXPECT_EQ(msgbaseerr, ERR_UNSUPPORTED);
  ASSERT_EQ(QuimbAdd(q, JamHeader("x"), "", "x\r"), 0);
  MSGH* qm = q->api->OpenMsg(q, MSGMODE_READ, 1);
  ASSERT_NE(qm, nullptr);
  EXPECT_EQ(MSGREADNATIVE(qm, &length), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_UNSUPPORTED);
  q->api->CloseMsg(qm);
  EXPECT_EQ(q->api->CloseArea(q), 0);
  // 0 is also the answer for a null handle; msgbaseerr tells the two apart.
  EXPECT_EQ(MSGNATIVEKIND(nullptr), 0);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
}

TEST_F(JamNativeTest, AReadOnlyAreaAndAMessageBeingMadeRefuse) {
  MakeOddBase();
  MSG* a = Open(AREAMODE_READONLY);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  dword length = 0;
  // A valid record from the same area, so the refusal below can only come from the access mode.
  byte* record = MSGREADNATIVE(m, &length);
  ASSERT_NE(record, nullptr);
  a->api->CloseMsg(m);
  EXPECT_EQ(MSGWRITENATIVE(a, record, length, nullptr, nullptr), MSGBASE_FAILED);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  std::free(record);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);

  a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  // A handle opened for creating has no stored record behind it yet, so there is nothing to hand
  // out.
  EXPECT_EQ(MSGREADNATIVE(m, &length), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  a->api->CloseMsg(m);
  Close(a);
}

}  // namespace
