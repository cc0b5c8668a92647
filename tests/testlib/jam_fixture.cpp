/*
 * Builds JAM bases for tests in two ways: through the library's message calls, or byte by byte for
 * images written straight to the four files. SetUp opens the API and sets path_, which the open,
 * edit and fill helpers share, so they work only between SetUp and TearDown.
 */
#include "tests/testlib/jam_fixture.h"

#include <cstring>

#include "support/faults.h"

namespace purlex::testing {

std::string LeU16(std::uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

// The id 2 with "To1" gives 2 and 0 as two 16-bit values, then the length 3, then the three
// letters.
std::string Sub(std::uint16_t id, const std::string& data) {
  return LeU16(id) + LeU16(0) + LeU32(static_cast<std::uint32_t>(data.size())) + data;
}

// This CRC starts from all ones and is not inverted at the end, so empty text gives 0xFFFFFFFF.
// Only A to Z are folded, so "To1" and "TO1" agree.
std::uint32_t JamCrc(const std::string& text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

XMSG JamHeader(const char* to, dword attr, const char* from, const char* subj) {
  XMSG m = QuimbHeader(to, attr, from, subj);
  m.date_written.date.da = 1;
  m.date_written.date.mo = 1;
  // Years count from 1980, so 19 is 1999.
  m.date_written.date.yr = 19;
  m.date_written.time.hh = 12;
  m.date_arrived = m.date_written;
  return m;
}

void WriteBase(const std::string& path, const std::string* jhr, const std::string* jdt,
               const std::string* jdx, const std::string* jlr) {
  if (jhr) WriteFile(path + ".jhr", *jhr);
  if (jdt) WriteFile(path + ".jdt", *jdt);
  if (jdx) WriteFile(path + ".jdx", *jdx);
  if (jlr) WriteFile(path + ".jlr", *jlr);
}

void JamTest::SetUp() {
  faults::Reset();
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
  path_ = dir_ / "base";
}

void JamTest::TearDown() {
  faults::Reset();
  MSGCLOSEAPI();
}

MSG* JamTest::Open(word mode, word type) { return MSGOPENAREA(path_.c_str(), mode, type); }

void JamTest::Close(MSG* area) {
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->api->CloseArea(area), 0) << msgbaseerr;
}

void JamTest::EditHeader(dword n, const std::function<void(XMSG*)>& edit) {
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, n);
  ASSERT_NE(m, nullptr);
  XMSG h;
  ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  edit(&h);
  // No text or control data is passed, so only the header is replaced.
  EXPECT_EQ(a->api->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0) << msgbaseerr;
  a->api->CloseMsg(m);
  Close(a);
}

void JamTest::MakeBase(int n) {
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  for (int i = 1; i <= n; ++i) {
    const std::string to = "To" + std::to_string(i);
    ASSERT_EQ(QuimbAdd(a, JamHeader(to.c_str()), "", "Text " + std::to_string(i) + "\r"), 0);
  }
  Close(a);
}

}  // namespace purlex::testing
