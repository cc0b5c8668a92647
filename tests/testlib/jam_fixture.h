// JAM bases for tests: opened through the library, read back raw, and the
// byte images of records written out by hand for exact comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "purlex/msgbase.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/quimb_fixture.h"

namespace purlex::testing {

std::string LeU16(std::uint16_t v);
// One subfield: lo_id, hi_id 0, dat_len, data.
std::string Sub(std::uint16_t id, const std::string& data);
// The CRC of the format, for expected index records and MSGID CRCs.
std::uint32_t JamCrc(const std::string& text);

// A header with the fields the tests set; date 1 Jan 1999 12:00:00.
XMSG JamHeader(const char* to, dword attr = 0, const char* from = "Sender",
               const char* subj = "Subject");
inline constexpr std::uint32_t kJamHeaderDate = 915192000;  // 1999-01-01 12:00:00

// Writes a base of the given four file images (missing ones left out when
// the image is null).
void WriteBase(const std::string& path, const std::string* jhr, const std::string* jdt,
               const std::string* jdx, const std::string* jlr);

class JamTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  MSG* Open(word mode = AREAMODE_CREATE_IF_MISSING, word type = AREA_JAM);
  void Close(MSG* area);  // CloseArea, expected to succeed
  std::string File(const char* ext) const { return ReadFile(path_ + ext); }
  std::string Jhr() const { return File(".jhr"); }
  std::string Jdt() const { return File(".jdt"); }
  std::string Jdx() const { return File(".jdx"); }
  std::string Jlr() const { return File(".jlr"); }
  // Rewrites the header of message n through a READWRITE handle after
  // edit has changed what it read; the area is opened and closed for it.
  void EditHeader(dword n, const std::function<void(XMSG*)>& edit);
  // A base of n messages to "To1".."ToN", each text "Text N\r".
  void MakeBase(int n);

  TempDir dir_;
  std::string path_;
};

}  // namespace purlex::testing
