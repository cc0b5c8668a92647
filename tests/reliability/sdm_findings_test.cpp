// Faults found in the *.MSG driver by the fault sweep, each as the
// smallest case that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

class SdmFinding : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    area_ = dir_ / "area";
    MSG* area = MSGOPENAREA(area_.c_str(), AREAMODE_CREATE, AREA_SDM | AREA_ECHO);
    ASSERT_NE(area, nullptr);
    for (std::uint32_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
    ASSERT_EQ(area->api->SetHighWater(area, 3), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
  }

  TempDir dir_;
  std::string area_;
};

// S1: heap failures inside the directory test and the directory search
// made the open say the area was missing (ERR_NO_ENTRY) or damaged.
TEST_F(SdmFinding, OutOfMemoryAtOpenSaysSo) {
  faults::Reset();
  MSG* clean = MSGOPENAREA(area_.c_str(), AREAMODE_EXISTING, AREA_SDM);
  const std::uint64_t allocs = faults::Count(faults::Call::kAlloc);
  ASSERT_NE(clean, nullptr);
  clean->api->CloseArea(clean);
  for (std::uint64_t nth = 1; nth <= allocs; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    faults::Reset();
    faults::Arm(faults::Call::kAlloc, nth);
    MSG* area = MSGOPENAREA(area_.c_str(), AREAMODE_EXISTING, AREA_SDM);
    faults::Reset();
    if (area) {
      area->api->CloseArea(area);
      continue;
    }
    EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY) << MSGERRTEXT(msgbaseerr);
  }
}

// S2: the high-water-mark message was truncated before it was written
// again, and a failed write was not reported: CloseArea returned 0 and
// left a 1.msg shorter than a header, the old mark gone.
TEST_F(SdmFinding, FailedMarkWriteKeepsTheOldMark) {
  const std::string mark = area_ + "/1.msg";
  const std::string old = ReadFile(mark);
  ASSERT_EQ(old.size(), 367u);
  MSG* area = MSGOPENAREA(area_.c_str(), AREAMODE_EXISTING, AREA_SDM | AREA_ECHO);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->SetHighWater(area, 2), 0);
  faults::Reset();
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kFail, 5, true);
  const int rc = area->api->CloseArea(area);
  faults::Reset();
  if (rc == 0) {
    ADD_FAILURE() << "the close reported success";
  } else if (area->api->CloseArea(area) != 0) {
    MSGDISCARDAREA(area);
  }
  const std::string now = ReadFile(mark);
  EXPECT_TRUE(now == old || now.size() == 367u) << "1.msg holds " << now.size() << " bytes";
}

// S3: a failed length query of the text answered 0 with no error code, so
// the message passed for one without text.
TEST_F(SdmFinding, TextLengthFailureSetsACode) {
  MSG* area = MSGOPENAREA(area_.c_str(), AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(area, nullptr);
  MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, 2);
  ASSERT_NE(m, nullptr);
  faults::Reset();
  faults::Arm(faults::Call::kSeek, 1);
  msgbaseerr = ERR_NONE;
  const dword len = area->api->GetTextLen(m);
  faults::Reset();
  if (len == 0) {
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
  area->api->CloseMsg(m);
  area->api->CloseArea(area);
}

}  // namespace
}  // namespace purlex::reliability
