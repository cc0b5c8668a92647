// The platform layer's seam: a stopped clock, and faults that act on the
// length of a file as on every other write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/dates.h"
#include "support/faults.h"
#include "support/platform.h"
#include "tests/testlib/app_run.h"

namespace {

namespace faults = purlex::faults;
namespace sys = purlex::sys;

// Local time is UTC while a test runs.
class PlatformClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    faults::Reset();
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// 25 Dec 2026 13:05:09 UTC.
constexpr std::int64_t kChristmas = 1798203909;

TEST_F(PlatformClock, DatesFollowAStoppedClock) {
  faults::SetClock(kChristmas);
  EXPECT_EQ(sys::Now(), kChristmas);
  struct _stamp s;
  std::memset(&s, 0, sizeof s);
  GET_DOS_DATE(&s);
  EXPECT_EQ(s.date.da, 25);
  EXPECT_EQ(s.date.mo, 12);
  EXPECT_EQ(s.date.yr, 46);
  EXPECT_EQ(s.time.hh, 13);
  EXPECT_EQ(s.time.mm, 5);
  EXPECT_EQ(s.time.ss, 4) << "seconds in units of two";
  char text[20] = "";
  ASCII_DATE_TO_BINARY(text, &s);
  EXPECT_STREQ(text, "25 Dec 26 13:05:09");
  faults::Reset();
  EXPECT_NE(sys::Now(), kChristmas) << "Reset lets the clock run";
}

TEST(PlatformFaults, ALengthIsSetWholeOrNotAtAll) {
  purlex::testing::TempDir dir;
  const std::string path = dir / "f";
  purlex::testing::WriteFile(path, "0123456789");
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kShort);
  EXPECT_EQ(sys::SetLength(fd, 4), 0) << "a short fault as for any write: not a failure";
  EXPECT_EQ(sys::FileLength(fd), 4);
  faults::Arm(faults::Call::kWrite, 1);
  EXPECT_EQ(sys::SetLength(fd, 2), -1);
  faults::Reset();
  EXPECT_EQ(sys::FileLength(fd), 4);
  ::close(fd);
}

// A copy inside the kernel stops at the end of its source; as a write it
// is where a crash test stops the disk, and its own fault lets the caller
// be shown a kernel that cannot copy.
TEST(PlatformFaults, ACopyIsAWriteThatEndsWithItsSource) {
  purlex::testing::TempDir dir;
  purlex::testing::WriteFile(dir / "from", "0123456789");
  purlex::testing::WriteFile(dir / "to", "abcdefghij");
  const int from = ::open((dir / "from").c_str(), O_RDONLY);
  const int to = ::open((dir / "to").c_str(), O_RDWR);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  faults::Reset();
  EXPECT_EQ(sys::CopyRange(from, 6, to, 1, 8), 4);
  EXPECT_EQ(faults::Count(faults::Call::kWrite), 1u);
  EXPECT_EQ(faults::SystemCalls(), 1u);
  faults::Arm(faults::Call::kWrite, 1);
  EXPECT_EQ(sys::CopyRange(from, 0, to, 0, 2), -1);
  faults::Arm(faults::Call::kCopy, 1, faults::Mode::kFail, EXDEV);
  EXPECT_EQ(sys::CopyRange(from, 0, to, 0, 2), -1);
  EXPECT_EQ(errno, EXDEV);
  faults::Reset();
  EXPECT_EQ(purlex::testing::ReadFile(dir / "to"), "a6789fghij");
  ::close(from);
  ::close(to);
}

// Pieces are written end to end as one write; a short one stops at half
// the bytes, inside whichever piece that falls.
TEST(PlatformFaults, PiecesAreOneWriteAndAShortOneStopsHalfWay) {
  purlex::testing::TempDir dir;
  purlex::testing::WriteFile(dir / "to", "abcdefghij");
  const int to = ::open((dir / "to").c_str(), O_RDWR);
  ASSERT_GE(to, 0);
  char a[] = "12", b[] = "345", c[] = "XYZW";
  const ::iovec pieces[] = {{a, 2}, {b, 0}, {b, 3}};
  faults::Reset();
  EXPECT_EQ(sys::PWriteV(to, pieces, 3, 1), 5);
  EXPECT_EQ(faults::Count(faults::Call::kWrite), 1u);
  const ::iovec more[] = {{c, 1}, {c + 1, 3}};
  faults::Arm(faults::Call::kWrite, 1, faults::Mode::kShort);
  EXPECT_EQ(sys::PWriteV(to, more, 2, 6), 2);
  faults::Arm(faults::Call::kWrite, 1);
  EXPECT_EQ(sys::PWriteV(to, more, 2, 0), -1);
  faults::Reset();
  EXPECT_EQ(purlex::testing::ReadFile(dir / "to"), "a12345XYij");
  ::close(to);
}

// A message opened relative to its directory's descriptor behaves as one
// opened by path: other letter cases found, links and FIFOs refused.
TEST(PlatformOpenAt, OpensAsByPathWithoutTheWalk) {
  purlex::testing::TempDir dir;
  purlex::testing::WriteFile(dir / "12.msg", "twelve");
  purlex::testing::WriteFile(dir / "7.MSG", "seven");
  ASSERT_EQ(::symlink((dir / "12.msg").c_str(), (dir / "3.msg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "4.msg").c_str(), 0600), 0);
  sys::DirStream* listed = sys::OpenDir(dir.path().c_str());
  ASSERT_NE(listed, nullptr);
  const int held = sys::DirHandle(listed);
  sys::CloseDir(listed);
  ASSERT_GE(held, 0);
  constexpr unsigned kMessage = sys::kRead | sys::kNoFollow | sys::kRegularOnly;
  const struct {
    const char* name;
    const char* text;  // null: the open fails with error
    int error;
  } cases[] = {
      {"12.msg", "twelve", 0},   {"7.msg", "seven", 0},      {"3.msg", nullptr, ELOOP},
      {"4.msg", nullptr, ENXIO}, {"5.msg", nullptr, ENOENT},
  };
  for (int d : {held, -1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (d < 0 ? " by path" : " by descriptor"));
      errno = 0;
      const int fd = sys::OpenAt(d, c.name, (dir / c.name).c_str(), kMessage);
      if (!c.text) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        continue;
      }
      ASSERT_GE(fd, 0);
      char buf[16] = {};
      EXPECT_EQ(sys::Read(fd, buf, sizeof buf - 1), static_cast<std::int64_t>(std::strlen(c.text)));
      EXPECT_STREQ(buf, c.text);
      sys::Close(fd);
    }
  }
  faults::Arm(faults::Call::kOpen, 1);
  EXPECT_EQ(sys::OpenAt(held, "12.msg", (dir / "12.msg").c_str(), kMessage), -1);
  faults::Reset();
  sys::Close(held);
}

// An open that does not look at what it opened still never waits, and
// the first read refuses what is not a regular file.
TEST(PlatformOpenAt, NoWaitLeavesTheTypeToTheRead) {
  purlex::testing::TempDir dir;
  purlex::testing::WriteFile(dir / "1.msg", "one");
  ASSERT_EQ(::mkfifo((dir / "2.msg").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "3.msg").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "1.msg").c_str(), (dir / "4.msg").c_str()), 0);
  constexpr unsigned kToRead = sys::kRead | sys::kNoFollow | sys::kNoWait;
  const struct {
    const char* name;
    int open_error;  // 0: it opens
    int read_error;  // 0: it reads
  } cases[] = {
      {"1.msg", 0, 0},
      {"2.msg", 0, ESPIPE},
      {"3.msg", 0, EISDIR},
      {"4.msg", ELOOP, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int fd = sys::OpenAt(-1, c.name, (dir / c.name).c_str(), kToRead);
    if (c.open_error) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.open_error);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    errno = 0;
    const std::int64_t got = sys::PRead(fd, buf, sizeof buf, 0);
    if (c.read_error) {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(errno, c.read_error);
    } else {
      EXPECT_EQ(got, 3);
    }
    sys::Close(fd);
  }
}

// A look that leaves the access time: the time stays, and a file that is
// not ours to open so (only its owner may) still opens, as without it.
TEST(PlatformOpen, KeepingTheAccessTimeLeavesItAndRefusesNothing) {
  purlex::testing::TempDir dir;
  const std::string path = dir / "base.sqd";
  purlex::testing::WriteFile(path, "frames");
  const struct timespec times[2] = {{1000, 0}, {0, UTIME_NOW}};  // read long before written
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const int fd = sys::Open(path.c_str(), sys::kRead | sys::kKeepAccessTime);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(sys::PRead(fd, buf, sizeof buf, 0), 6);
  sys::Close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);

  // Another's file, opened by a user other than root (who may anything).
  const char* theirs = "/etc/passwd";
  if (::stat(theirs, &st) != 0 || (st.st_uid == ::geteuid() && st.st_uid != 0))
    GTEST_SKIP() << "no file of another owner";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    const int other = sys::Open(theirs, sys::kRead | sys::kKeepAccessTime);
    ::_exit(other >= 0 && sys::PRead(other, buf, 1, 0) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Names unlinked together: each its own errno, a fault armed for the nth
// name failing that one and no other, and the same outcome where no
// worker thread may start.
TEST(PlatformUnlinkAtMany, EachNameHasItsOwnOutcome) {
  constexpr int kNames = 40;
  for (const bool threads : {true, false}) {
    for (const std::uint64_t failing : {0, 1, 17, 40}) {
      SCOPED_TRACE(std::string(threads ? "threads" : "no thread") + ", failing " +
                   std::to_string(failing));
      purlex::testing::TempDir dir;
      std::vector<std::string> names;
      for (int i = 1; i <= kNames; ++i) {
        names.push_back(std::to_string(i) + ".msg");
        if (i != 5 && i != 9) purlex::testing::WriteFile(dir / names.back(), "x");  // 5 missing
      }
      ASSERT_EQ(::mkdir((dir / "9.msg").c_str(), 0700), 0);  // a directory does not unlink
      std::vector<const char*> pointers;
      for (const std::string& n : names) pointers.push_back(n.c_str());
      const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      faults::Reset();
      if (failing) faults::Arm(faults::Call::kOpen, failing, faults::Mode::kFail, EROFS);
      if (!threads) faults::Arm(faults::Call::kAlloc, 1, faults::Mode::kFail, ENOMEM, true);
      std::vector<int> errors(kNames, 12345);
      const int failed = sys::UnlinkAtMany(fd, pointers, errors);
      // Helpers were asked for (each start an allocation of the seam).
      EXPECT_GT(faults::Count(faults::Call::kAlloc), 0u);
      faults::Reset();
      ::close(fd);
      int expect_failed = 0;
      for (int i = 1; i <= kNames; ++i) {
        const int want = static_cast<std::uint64_t>(i) == failing ? EROFS
                         : i == 5                                 ? ENOENT
                         : i == 9                                 ? EISDIR
                                                                  : 0;
        expect_failed += want != 0;
        EXPECT_EQ(errors[static_cast<std::size_t>(i - 1)], want) << names[i - 1];
        const bool there = ::access((dir / names[i - 1]).c_str(), F_OK) == 0;
        EXPECT_EQ(there, want == EROFS || want == EISDIR) << names[i - 1];
      }
      EXPECT_EQ(failed, expect_failed);
    }
  }
  std::vector<int> too_few(1);
  const char* two[] = {"a", "b"};
  errno = 0;
  EXPECT_EQ(sys::UnlinkAtMany(-1, two, too_few), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
