/*
 * Pins the hash values and the on-disk byte layout of a Quimb base to literal numbers. Names are
 * hashed and compared with fixed results, while headers and index entries are encoded into raw
 * buffers and compared at fixed offsets. The two kinds of header are then decoded from the same
 * bytes, so both directions must agree. The tests share no state and open no files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "purlex/msgbase.h"
#include "msgbase/quimb/quimb_format.h"

namespace {

using namespace purlex::quimb;

dword Hash(const char* s) { return QUIMBHASH(reinterpret_cast<const byte*>(s)); }

TEST(QuimbHash, WorkedExamples) {
  EXPECT_EQ(Hash(""), 0u);
  // Each letter is added to 16 times the value so far: 97, then 1650, then 26499.
  EXPECT_EQ(Hash("abc"), 26499u);
  EXPECT_EQ(Hash("ABC"), 26499u);
  // Seven letters give 0x6789ABC7, whose top digit 6 is ORed into bits 4 to 7, making 0x6789ABE7.
  // The 'h' then gives 0x789ABED8, and ORing in its 7 turns D8 into F8.
  EXPECT_EQ(Hash("abcdefgh"), 0x789ABEF8u) << "OR step after the 7th and 8th letter";
  EXPECT_EQ(Hash("\xff"), 0x7FFFFFFFu) << "0xFF counts as -1";
  EXPECT_EQ(Hash("\xc9"), 0xC9u) << "no folding above 0x7F";
  EXPECT_EQ(QUIMBHASH(nullptr), 0u);
}

TEST(QuimbHash, IndexHashCarriesTheReceivedBit) {
  XMSG m;
  std::memset(&m, 0, sizeof m);
  m.attr = ATTR_RECEIVED;
  EXPECT_EQ(IndexHash(m), 0x80000000u) << "received, addressed to the empty name";
  std::strcpy(reinterpret_cast<char*>(m.to), "ABC");
  m.attr = ATTR_PRIVATE;
  EXPECT_EQ(IndexHash(m), 26499u);
  // A name that fills its whole field is hashed without reading past it.
  std::memset(m.to, 'a', sizeof m.to);
  EXPECT_EQ(IndexHash(m), HashName(m.to, sizeof m.to));
}

TEST(QuimbFormat, RecordsLayOutLittleEndian) {
  QuimbFrameHeader f = BlankFrameHeader();
  f.next_ofs = 0x01020304;
  f.prev_ofs = 0x100;
  f.data_size = 300;
  f.used_size = 290;
  f.ctrl_size = 11;
  f.frame_kind = SQ_FRAME_FREE;
  unsigned char b[28];
  EncodeFrameHeader(f, b);
  const unsigned char want[28] = {0x53, 0x44, 0xAE, 0xAF, 4, 3, 2,  1, 0, 1, 0, 0, 0x2C, 1,
                                  0,    0,    0x22, 1,    0, 0, 11, 0, 0, 0, 1, 0, 0,    0};
  EXPECT_EQ(0, std::memcmp(b, want, 28));
  QuimbFrameHeader back{};
  DecodeFrameHeader(b, &back);
  EXPECT_EQ(back.next_ofs, f.next_ofs);
  EXPECT_EQ(back.frame_kind, SQ_FRAME_FREE);

  unsigned char e[12];
  EncodeIndexEntry({0x100, 7, 0x80000001u}, e);
  const unsigned char want_e[12] = {0, 1, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0x80};
  EXPECT_EQ(0, std::memcmp(e, want_e, 12));
}

TEST(QuimbFormat, BaseHeaderKeepsReservedZeroAndPathBounded) {
  QuimbBaseHeader h = NewBaseHeader();
  std::memset(h.base_path, 'p', sizeof h.base_path);  // no NUL at all
  h.msg_limit = 0x11223344;
  unsigned char b[256];
  // The 0xEE fill exposes any byte the encoder leaves unwritten.
  std::memset(b, 0xEE, sizeof b);
  EncodeBaseHeader(h, b);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[0x18 + 78], 'p');
  EXPECT_EQ(b[0x18 + 79], 0) << "79 bytes of path and a NUL";
  EXPECT_EQ(b[0x7C], 0x44);
  for (int i = 0x84; i < 256; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);

  b[0x18 + 79] = 'x';  // a damaged header whose path has no NUL
  QuimbBaseHeader back{};
  DecodeBaseHeader(b, &back);
  // The decoder must end the path itself, or strlen would run on past the field.
  EXPECT_EQ(std::strlen(back.base_path), 79u);
  EXPECT_EQ(back.frame_header_size, 28);
  EXPECT_EQ(back.file_end, 256u);
  EXPECT_EQ(back.next_uid, 1u);
}

}  // namespace
