// The main of every test program: GoogleTest with one listener more.
#include <gtest/gtest.h>

#include "support/faults.h"

namespace {

// A test that stops at an early ASSERT never reaches its own Reset: its
// armed fault would fire in whatever test runs next.
class DisarmFaults : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { purlex::faults::Reset(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The listener list owns what is appended.
  ::testing::UnitTest::GetInstance()->listeners().Append(new DisarmFaults);
  return RUN_ALL_TESTS();
}
