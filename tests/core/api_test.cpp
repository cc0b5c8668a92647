/*
 * Checks the layout of the library's records in memory, the tests that tell valid handles from
 * invalid ones, startup, and the codec that turns an XMSG into its stored bytes and back. Handles
 * are built by hand from zeroed structures, so no area needs to be opened. The error variable and
 * _mi are global to the process, so the tests that look at errors set msgbaseerr themselves first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "purlex/msgbase.h"
#include "msgbase/xmsg_codec.h"

namespace {

TEST(Records, HaveTheirHistoricalSizesAndOffsets) {
  EXPECT_EQ(sizeof(NETADDR), 8u);
  EXPECT_EQ(sizeof(struct _stamp), 4u);
  EXPECT_EQ(sizeof(XMSG), 238u);
  EXPECT_EQ(offsetof(XMSG, orig), 148u);
  EXPECT_EQ(offsetof(XMSG, replyto), 174u);
  EXPECT_EQ(offsetof(XMSG, ftsc_date), 218u);
}

TEST(HandleChecks, RejectNullAndForeignIds) {
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(InvalidMh(nullptr), 1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);

  MSG area;
  std::memset(&area, 0, sizeof area);
  std::memcpy(&area.id, "\x4D\x41\x01\x02", 4);
  msgbaseerr = ERR_NO_MEMORY;
  EXPECT_EQ(InvalidMh(&area), 0);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY) << "success leaves the error alone";

  MSGH msg;
  std::memset(&msg, 0, sizeof msg);
  // A message handle is checked through its area as well, which is why clearing the area's id is
  // enough to make it invalid.
  msg.sq = &area;
  std::memcpy(&msg.id, "\x4D\x48\x02\x03", 4);
  EXPECT_EQ(InvalidMsgh(&msg), 0);
  area.id = 0;
  EXPECT_EQ(InvalidMsgh(&msg), 1) << "a message of a closed area is invalid";
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
}

TEST(Startup, OverwritesHaveshare) {
  // The last value, haveshare, goes in as 0 and must come out nonzero, while the zone 2 is kept.
  struct _minf mi = {7, 2, 0};
  EXPECT_EQ(MSGOPENAPI(&mi), 0);
  EXPECT_NE(_mi.haveshare, 0);
  EXPECT_EQ(_mi.def_zone, 2);
  EXPECT_EQ(MSGCLOSEAPI(), 0);
}

TEST(XmsgCodec, LaysOutEveryFieldLittleEndian) {
  XMSG m;
  std::memset(&m, 0, sizeof m);
  m.attr = 0x11223344;
  std::strcpy(reinterpret_cast<char*>(m.from), "A");
  std::strcpy(reinterpret_cast<char*>(m.to), "B");
  std::strcpy(reinterpret_cast<char*>(m.subj), "C");
  m.orig = {1, 2, 3, 4};
  m.dest = {0x0102, 0, 0, 0xFFFF};
  m.date_written.date.da = 13;
  m.date_written.date.mo = 1;
  m.date_written.date.yr = 8;
  m.date_written.time.hh = 2;
  m.date_written.time.mm = 40;
  // Seconds are stored in units of two, so 15 stands for 30.
  m.date_written.time.ss = 15;
  m.utc_ofs = -1;
  m.replyto = 0xA0B0C0D0;
  m.replies[9] = 0x01020304;
  std::strcpy(reinterpret_cast<char*>(m.ftsc_date), "13 Jan 88  02:40:31");

  unsigned char b[XMSG_SIZE];
  purlex::EncodeXmsg(m, b);
  const unsigned char attr[] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(b, attr, 4), 0);
  EXPECT_EQ(b[4], 'A');
  EXPECT_EQ(b[40], 'B');
  EXPECT_EQ(b[76], 'C');
  const unsigned char orig[] = {1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(std::memcmp(b + 148, orig, 8), 0);
  EXPECT_EQ(b[156], 0x02);
  EXPECT_EQ(b[157], 0x01);
  // 13 Jan 1988: 8<<9 | 1<<5 | 13 = 0x102D; 02:40:30: 2<<11 | 40<<5 | 15.
  EXPECT_EQ(b[164], 0x2D);
  EXPECT_EQ(b[165], 0x10);
  EXPECT_EQ(b[166] | b[167] << 8, 2 << 11 | 40 << 5 | 15);
  EXPECT_EQ(b[172], 0xFF);
  EXPECT_EQ(b[173], 0xFF);
  EXPECT_EQ(b[174], 0xD0);
  EXPECT_EQ(b[177], 0xA0);
  // The replies start at 178 with four bytes each, so replies[9] is at 178 + 9 * 4 = 214.
  EXPECT_EQ(b[178 + 36], 0x04);
  EXPECT_EQ(std::memcmp(b + 218, "13 Jan 88  02:40:31", 20), 0);

  // Left uninitialised on purpose of the check: a field DecodeXmsg failed to fill would most
  // likely differ when encoded again.
  XMSG back;
  purlex::DecodeXmsg(b, &back);
  unsigned char again[XMSG_SIZE];
  purlex::EncodeXmsg(back, again);
  EXPECT_EQ(std::memcmp(b, again, XMSG_SIZE), 0);
}

}  // namespace
