// The stored-message header: its image and the conversions to and from XMSG.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/sdm/sdm_internal.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using namespace purlex::sdm;
using purlex::testing::SdmFields;
using purlex::testing::SdmHeaderImage;

// Years count from 1980 and seconds are stored halved, so yr 12 is 1992 and ss2 4 is 8 seconds.
// The masks only fit each value to its bit field: month 13 or hour 24 passes through unchanged,
// which the tests of implausible stamps rely on.
struct _stamp Stamp(unsigned da, unsigned mo, unsigned yr, unsigned hh, unsigned mm, unsigned ss2) {
  struct _stamp s;
  s.date.da = da & 31;
  s.date.mo = mo & 15;
  s.date.yr = yr & 127;
  s.time.hh = hh & 31;
  s.time.mm = mm & 63;
  s.time.ss = ss2 & 31;
  return s;
}

// Runs the whole writing path, from XMSG through SDMHEADER to the stored bytes, so a test can
// compare bytes at fixed offsets.
std::string Image(const XMSG& x) {
  SDMHEADER h;
  SdmXmsgToHeader(&x, &h);
  unsigned char out[kHeaderSize];
  EncodeHeader(h, out);
  return std::string(reinterpret_cast<char*>(out), kHeaderSize);
}

// The reverse path, from bytes through SDMHEADER to XMSG. The zone comes from the caller because
// the stored header has no room for one.
XMSG Read(const SdmFields& f, word zone = 2) {
  const std::string img = SdmHeaderImage(f);
  SDMHEADER h;
  DecodeHeader(reinterpret_cast<const unsigned char*>(img.data()), &h);
  XMSG x;
  SdmHeaderToXmsg(&h, &x, zone);
  return x;
}

// Zeroing leaves the date text empty and gives fields a test does not set a known value, so the
// whole image can be compared.
XMSG Blank() {
  XMSG x;
  std::memset(&x, 0, sizeof x);
  return x;
}

TEST(SdmHeader, WrittenFromAnXmsgByteForByte) {
  XMSG x = Blank();
  x.attr = 0x00010305;
  std::strcpy(reinterpret_cast<char*>(x.from), "Alice");
  std::strcpy(reinterpret_cast<char*>(x.to), "Bob");
  std::strcpy(reinterpret_cast<char*>(x.subj), "Hi");
  // Zone, net, node, point. The origin point 7 is stored, but neither zone nor the destination
  // point 3 appears in the expected bytes.
  x.orig = {2, 250, 10, 7};
  x.dest = {1, 100, 5, 3};
  x.date_written = Stamp(1, 1, 12, 13, 5, 4);  // 1 Jan 1992 13:05:08
  x.date_arrived = Stamp(2, 1, 12, 0, 0, 0);
  x.utc_ofs = 60;
  x.replyto = 0x00012345;
  x.replies[0] = 0x77;
  x.replies[1] = 0x99;

  // Text fields start at 0, 36, 72 and 144 and are padded with NULs. The 13 words of the tail
  // start at 164 and end the image at 190.
  std::string want(190, '\0');
  want.replace(0, 5, "Alice");
  want.replace(36, 3, "Bob");
  want.replace(72, 2, "Hi");
  want.replace(144, 19, "01 Jan 92  13:05:08");
  // Words are stored low byte first. For the written stamp the date is 12 << 9 | 1 << 5 | 1 =
  // 0x1821 and the time 13 << 11 | 5 << 5 | 4 = 0x68A4. The cost is the complement of 7, 0xFFF8.
  const unsigned char tail[] = {
      0x07, 0x00,              // timesRead: the origin point
      0x05, 0x00,              // destNode
      0x0A, 0x00,              // origNode
      0xF8, 0xFF,              // cost: the point's complement
      0xFA, 0x00,              // origNet
      0x64, 0x00,              // destNet
      0x21, 0x18, 0xA4, 0x68,  // writtenStamp
      0x22, 0x18, 0x00, 0x00,  // arrivedStamp
      0x45, 0x23,              // replyTo, low 16 bits
      0x05, 0x03,              // Attribute, low 16 bits
      0x77, 0x00,              // nextReply
  };
  want.replace(164, sizeof tail, reinterpret_cast<const char*>(tail), sizeof tail);
  EXPECT_EQ(Image(x), want);
}

TEST(SdmHeader, DateTextWrittenFromTheStampWhenTheXmsgHasNone) {
  // Values the text cannot show fall back to the first: day 0 becomes 01, and months 0, 13 and 15
  // become Jan. The year is printed as two digits, so yr 20 gives 00.
  struct Case {
    struct _stamp stamp;
    const char* text;
  } cases[] = {
      {Stamp(1, 1, 12, 13, 5, 4), "01 Jan 92  13:05:08"},
      {Stamp(0, 0, 0, 0, 0, 0), "01 Jan 80  00:00:00"},
      {Stamp(31, 12, 19, 23, 59, 29), "31 Dec 99  23:59:58"},
      {Stamp(5, 3, 20, 1, 2, 3), "05 Mar 00  01:02:06"},   // 2000
      {Stamp(5, 13, 20, 1, 2, 3), "05 Jan 00  01:02:06"},  // no 13th month
      {Stamp(5, 15, 20, 1, 2, 3), "05 Jan 00  01:02:06"},
  };
  for (const auto& c : cases) {
    XMSG x = Blank();
    x.date_written = c.stamp;
    // The date field is compared over all 20 bytes, 19 characters and the closing NUL.
    EXPECT_EQ(Image(x).substr(144, 20), std::string(c.text) + '\0') << c.text;
  }
}

TEST(SdmHeader, LongFieldsAreCutToTheirRoom) {
  XMSG x = Blank();
  // The copy must stop by the size of the field: 35 characters are kept and the last byte is
  // forced to NUL.
  std::memset(x.from, 'f', sizeof x.from);  // no NUL at all
  std::memset(x.to, 't', 20);
  std::memset(x.subj, 's', sizeof x.subj);
  // Fills the 20 bytes without a terminator, so 19 characters survive. A text that is present is
  // stored as it stands instead of one built from the stamp.
  std::memcpy(x.ftsc_date, "Sat 01 Feb 2025 12:00:00", 20);
  const std::string img = Image(x);
  EXPECT_EQ(img.substr(0, 36), std::string(35, 'f') + '\0');
  EXPECT_EQ(img.substr(36, 36), std::string(20, 't') + std::string(16, '\0'));
  EXPECT_EQ(img.substr(72, 72), std::string(71, 's') + '\0');
  EXPECT_EQ(img.substr(144, 20), std::string("Sat 01 Feb 2025 12:") + '\0');
}

TEST(SdmHeader, ReadIntoAnXmsg) {
  SdmFields f;
  f.from = std::string(40, 'A');  // no NUL inside the field
  f.to = "To\tYou";
  f.subject = "Re: x";
  f.orig_net = 250;
  f.orig_node = 10;
  f.dest_net = 100;
  f.dest_node = 5;
  // The low word is the date, 0x1821, and the high word the time, 0x68A4.
  f.written = 0x68A41821;  // 1 Jan 1992 13:05:08
  f.arrived = 0x00001822;
  f.reply_to = 0xABCD;
  f.attr = 0x8105;
  f.next_reply = 44;
  const XMSG x = Read(f, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.from)), std::string(35, 'A'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.to)), "To\tYou")
      << "control characters are the reader's business";
  EXPECT_EQ(x.orig.zone, 3);
  EXPECT_EQ(x.dest.zone, 3);
  EXPECT_EQ(x.orig.net, 250);
  EXPECT_EQ(x.orig.node, 10);
  EXPECT_EQ(x.dest.net, 100);
  EXPECT_EQ(x.dest.node, 5);
  EXPECT_EQ(x.orig.point, 0);
  EXPECT_EQ(x.date_written.date.da, 1);
  EXPECT_EQ(x.date_written.date.yr, 12);
  EXPECT_EQ(x.date_written.time.hh, 13);
  EXPECT_EQ(x.date_arrived.date.da, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(x.ftsc_date), "13 Jan 88  02:40:31");
  EXPECT_EQ(dword{x.replyto}, 0xABCDu);
  // The header has one reply link, which goes to replies[0]; the others must read as 0 and not as
  // leftovers.
  EXPECT_EQ(dword{x.replies[0]}, 44u);
  EXPECT_EQ(dword{x.replies[1]}, 0u);
  EXPECT_EQ(dword{x.attr}, 0x8105u);
  EXPECT_EQ(x.utc_ofs, 0);
}

TEST(SdmHeader, OriginPointOnlyWhenCostHoldsItsComplement) {
  struct Case {
    // The complement of 5 is 0xFFFA, so that pair gives point 5, while 7 with 0xFFFA does not
    // match and gives 0. The pair 0xFFFF and 0 does match, so a cost of zero alone does not rule a
    // point out.
    word times_read, cost, point;
  } cases[] = {{5, 0, 0}, {5, 0xFFFA, 5}, {0, 0xFFFF, 0}, {0xFFFF, 0, 0xFFFF}, {7, 0xFFFA, 0}};
  for (const auto& c : cases) {
    SdmFields f;
    f.times_read = c.times_read;
    f.cost = c.cost;
    EXPECT_EQ(Read(f).orig.point, c.point) << c.times_read << "/" << c.cost;
  }
}

TEST(SdmHeader, ImplausibleStampsGiveWayToTheDateText) {
  // The text is 13 Jan 88 02:40:31.
  struct Case {
    // Day 0, a year past 50 (2030), hour 24 and minute 60 are rejected. Months 0 and 13 and a
    // seconds field of 31 are let through, so the check must not be tightened to a full calendar
    // test.
    struct _stamp stamp;
    bool taken;
  } cases[] = {
      {Stamp(0, 0, 0, 0, 0, 0), false},   {Stamp(0, 5, 10, 1, 1, 1), false},
      {Stamp(1, 5, 51, 1, 1, 1), false},  {Stamp(1, 5, 10, 24, 1, 1), false},
      {Stamp(1, 5, 10, 1, 60, 1), false}, {Stamp(1, 0, 10, 1, 1, 1), true},
      {Stamp(1, 13, 10, 1, 1, 31), true}, {Stamp(31, 12, 50, 23, 59, 29), true},
  };
  for (const auto& c : cases) {
    XMSG x = Blank();
    x.date_written = c.stamp;  // only as a way to reach the image of the stamp
    const std::string img = Image(x);
    SdmFields f;
    // Rebuilds the 32-bit stamp from its two words, the date at 176 in the low half and the time
    // at 178 in the high half.
    f.written = purlex::testing::U16At(img, 176) | std::uint32_t{purlex::testing::U16At(img, 178)}
                                                       << 16;
    const XMSG r = Read(f);
    if (c.taken) {
      // An accepted stamp is kept bit for bit, with its odd month or seconds not corrected.
      EXPECT_EQ(std::memcmp(&r.date_written, &c.stamp, 4), 0);
    } else {
      EXPECT_EQ(r.date_written.date.da, 13);
      EXPECT_EQ(r.date_written.date.mo, 1);
      // 1988 - 1980 = 8.
      EXPECT_EQ(r.date_written.date.yr, 8);
      EXPECT_EQ(r.date_written.time.mm, 40);
    }
  }
}

TEST(SdmHeader, EmptyDateTextStaysEmptyAndGivesThe1980Stamp) {
  SdmFields f;
  f.date = "";
  const XMSG x = Read(f);
  EXPECT_EQ(x.ftsc_date[0], 0) << "the reader must not invent a date text";
  EXPECT_EQ(x.date_written.date.da, 1);
  EXPECT_EQ(x.date_written.date.mo, 1);
  EXPECT_EQ(x.date_written.date.yr, 0);
  // The arrival stamp takes the same fallback, so neither is left with a day or month of 0.
  EXPECT_EQ(std::memcmp(&x.date_written, &x.date_arrived, 4), 0);
}

TEST(SdmHeader, HighAttributeBitsDoNotSurviveARoundTrip) {
  XMSG x = Blank();
  x.attr = 0xFFFF0001;
  const std::string img = Image(x);
  // The attribute word sits at 186; of 0xFFFF0001 only the low 16 bits are stored.
  EXPECT_EQ(purlex::testing::U16At(img, 186), 0x0001);
}

}  // namespace
