// The program's failure paths: a lock held elsewhere, kills that fail,
// headers that cannot be read.  None may be reported as success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/platform.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;

const dword kZap = ATTR_PRIVATE | ATTR_RECEIVED;

class PurlexFailures : public QuimbTest {
 protected:
  // Messages to "User 1".. with the given attributes, closed.
  void Make(std::initializer_list<dword> attrs) {
    MSG* a = Open();
    int n = 1;
    for (dword attr : attrs) {
      const std::string to = "User " + std::to_string(n++);
      ASSERT_EQ(QuimbAdd(a, QuimbHeader(to.c_str(), attr), "", "Text\r"), 0);
    }
    Close(a);
  }
  std::string Files() const { return Sqd() + "|" + Sqi(); }
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(PurlexFailures, ALockHeldElsewhereChangesNothing) {
  Make({kZap, 0, kZap});
  const std::string before = Files();
  // Another program's lock: an open-file-description lock of our own on
  // byte 0 conflicts with purlex's as any other process's would.
  const int fd = purlex::sys::Open((path_ + ".sqd").c_str(), purlex::sys::kReadWrite);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(purlex::sys::LockRange(fd, 0, 1), 0);

  for (const char* wait : {"0", "1"}) {
    const RunResult r = RunProgram(PURLEX_BIN, {"-w", wait, path_, "quimb"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Cannot lock area `" + path_ + "': area is locked by another program\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Zapping"), std::string::npos);
    EXPECT_EQ(r.out.find("Done!"), std::string::npos);
    EXPECT_EQ(Files(), before) << "no byte changed with wait " << wait;
  }
  purlex::sys::Close(fd);
}

TEST_F(PurlexFailures, ALockReleasedWithinTheWaitIsTaken) {
  Make({kZap, 0});
  const int holder = SpawnChild([&] {
    const int fd = purlex::sys::Open((path_ + ".sqd").c_str(), purlex::sys::kReadWrite);
    if (fd < 0 || purlex::sys::LockRange(fd, 0, 1) != 0) return 1;
    usleep(600 * 1000);
    return 0;  // the lock goes with the process
  });
  ASSERT_GE(holder, 0);
  usleep(100 * 1000);
  const RunResult r = RunProgram(PURLEX_BIN, {"-q", "--wait", "10", path_, "quimb"});
  ASSERT_EQ(WaitChild(holder), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Count(r.out, "Zapping"), 1u) << r.out;
  EXPECT_EQ(r.out.find("Scanning Msg"), std::string::npos) << "quiet";
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(PurlexFailures, AFailedKillIsReportedAndSetsStatus2) {
  Make({0, kZap, 0, kZap});
  // Message 3's frame is marked free: the kill of 2 cannot join its
  // neighbours and must refuse.
  const auto idx = RawIndex(Sqi());
  ASSERT_EQ(idx.size(), 4u);
  PatchU16(path_ + ".sqd", idx[2].frame_ofs + 24, 1);

  const RunResult r = RunProgram(PURLEX_BIN, {"-q", path_, "quimb"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("  Cannot kill Msg # 2: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Found Msg # 4 to: User 4\tZapping\n"), std::string::npos)
      << "the walk goes on after a failed kill: " << r.out;
  EXPECT_NE(r.out.find("Done!"), std::string::npos);
}

TEST_F(PurlexFailures, AHeaderThatCannotBeReadIsSkippedNotJudged) {
  Make({kZap, kZap, 0});
  // Message 1's frame claims more in use than it holds.
  const auto idx = RawIndex(Sqi());
  const QuimbFrameHeader f = RawFrame(Sqd(), idx[0].frame_ofs);
  PatchU32(path_ + ".sqd", idx[0].frame_ofs + 16, f.data_size + 1);

  const RunResult r = RunProgram(PURLEX_BIN, {"-q", path_, "quimb"});
  EXPECT_EQ(r.status, 2) << "a message left unjudged is no success: " << r.out;
  EXPECT_NE(r.out.find("  Cannot read Msg # 1: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("skipped"), std::string::npos);
  EXPECT_EQ(r.out.find("Found Msg # 1 "), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "Zapping"), 1u) << "message 2 is still zapped: " << r.out;
}

}  // namespace
