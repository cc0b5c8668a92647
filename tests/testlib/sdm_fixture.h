// Building *.MSG areas on disk for the driver's tests, byte by byte and
// independently of the driver's own codec.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/disk.h"

namespace purlex::testing {

// The fields of a stored-message header, as raw values.
struct SdmFields {
  std::string from = "Sender";
  std::string to = "Addressee";
  std::string subject = "Subject";
  std::string date = "13 Jan 88  02:40:31";
  std::uint16_t times_read = 0, dest_node = 20, orig_node = 10, cost = 0, orig_net = 250,
                dest_net = 250;
  std::uint32_t written = 0, arrived = 0;  // date word | time word << 16
  std::uint16_t reply_to = 0, attr = 0, next_reply = 0;
};

// The 190-byte header image.
std::string SdmHeaderImage(const SdmFields& f);

// A temporary *.MSG area; the library is started with default zone 2.
class SdmAreaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Dir() const { return dir_.path(); }
  std::string PathOf(const std::string& name) const { return dir_ / name; }
  // Writes name with a header and body.
  void Put(const std::string& name, const SdmFields& f = {}, const std::string& body = "");
  void PutRaw(const std::string& name, const std::string& bytes);
  std::string Get(const std::string& name) const;
  bool Exists(const std::string& name) const;

  MSG* Open(word type = AREA_SDM, word mode = AREAMODE_EXISTING);
  // Open areas left at the end are discarded.  Close: CloseArea, which
  // must succeed; Forget: the test has closed the area itself.
  void Close(MSG* area);
  void Forget(MSG* area);
  std::vector<word> Listed(MSG* area) const;

  TempDir dir_;
  std::vector<MSG*> opened_;
};

}  // namespace purlex::testing
