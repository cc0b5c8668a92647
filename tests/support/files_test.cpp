/*
 * Checks the file layer: DOS-style searches, existence and size tests, transfers with 16-bit and
 * wide counts, opening names whatever their case, and byte locks. FilesTest builds a fresh
 * directory for each test and removes it afterwards. Failures are forced by arming a fault for the
 * nth call of a kind, which the next matching call then meets. Lock tests use child processes,
 * because a lock has to be tried from outside the process that holds it.
 */
#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/platform.h"
#include "tests/testlib/child.h"

namespace {

namespace fs = std::filesystem;
using purlex::faults::Call;
using purlex::faults::Mode;

// A temporary directory holding a small mail area:
//   12.MSG (5 bytes), 3.msg, ro.msg (read-only), .hidden.msg,
//   sub.msg/ (a directory), .hdir/ (a hidden directory), fifo.msg (neither).
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "purlex-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Make("12.MSG", "hello");
    Make("3.msg", "abc");
    Make("ro.msg", "r");
    fs::permissions(Path("ro.msg"), fs::perms::owner_read | fs::perms::group_read);
    Make(".hidden.msg", "h");
    fs::create_directory(Path("sub.msg"));
    fs::create_directory(Path(".hdir"));
    ASSERT_EQ(mkfifo(Path("fifo.msg").c_str(), 0644), 0);
  }
  void TearDown() override {
    // Done first, so that a fault left armed by a test that stopped early cannot reach the next
    // one.
    purlex::faults::Reset();
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Make(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  // Every name a search finds, with its attribute byte.
  std::set<std::string> Search(const std::string& pattern, word mask) {
    std::set<std::string> names;
    FFIND* f = FINDOPEN(Path(pattern).c_str(), mask);
    if (!f) return names;
    // FINDOPEN already delivers the first match, so the record is read before FINDNEXT is asked
    // for more.
    do {
      names.insert(f->name);
      attr_[f->name] = f->attribute;
    } while (FINDNEXT(f) == 0);
    FINDCLOSE(f);
    return names;
  }

  std::string dir_;
  std::map<std::string, int> attr_;
};

using Names = std::set<std::string>;

TEST_F(FilesTest, SearchMapsDosAttributeMask) {
  // Mask 0 gives ordinary and read-only files. Directories and hidden names come only when their
  // bit is set, and the pattern ignores case.
  EXPECT_EQ(Search("*.msg", 0), (Names{"12.MSG", "3.msg", "ro.msg"}));
  EXPECT_EQ(attr_["ro.msg"], kAttrReadOnly);
  EXPECT_EQ(attr_["12.MSG"], 0);
  EXPECT_EQ(Search("*.MSG", kAttrDirectory), (Names{"12.MSG", "3.msg", "ro.msg", "sub.msg"}));
  EXPECT_EQ(attr_["sub.msg"], kAttrDirectory);
  EXPECT_EQ(Search("*.msg", kAttrHidden), (Names{"12.MSG", "3.msg", "ro.msg", ".hidden.msg"}));
  EXPECT_EQ(attr_[".hidden.msg"], kAttrHidden);
  // 0x17 includes the hidden and directory bits of a DOS mask. .hdir needs both of them, and the
  // fifo stays out even here.
  EXPECT_EQ(Search("*", 0x17),
            (Names{"12.MSG", "3.msg", "ro.msg", ".hidden.msg", "sub.msg", ".hdir"}));
  EXPECT_EQ(attr_[".hdir"], kAttrHidden | kAttrDirectory);
  EXPECT_EQ(Search("?.msg", 0), (Names{"3.msg"}));
  EXPECT_EQ(Search("*.xyz", 0x17), Names{});
  // A name without wildcards is looked up whatever its case.
  EXPECT_EQ(Search("12.msg", 0), (Names{"12.MSG"}));

  FFIND* f = FINDOPEN(Path("12.MSG").c_str(), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(FINDNEXT(f), -1);
  FINDCLOSE(f);
  // FINDINFO refuses a directory, which a search finds once the mask asks for it.
  FFIND* info = FINDINFO(Path("sub.msg").c_str());
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(FINDNEXT(nullptr), -1);
  FINDCLOSE(nullptr);
  EXPECT_EQ(FINDOPEN("", 0), nullptr);
}

TEST_F(FilesTest, ExistenceAndSize) {
  EXPECT_EQ(FEXIST(Path("12.MSG").c_str()), 1);
  EXPECT_EQ(FEXIST(Path("12.msg").c_str()), 1);
  EXPECT_EQ(FEXIST(Path("ro.msg").c_str()), 1);
  // A pattern counts as existing when at least one ordinary file matches; hidden names,
  // directories and the fifo give 0.
  EXPECT_EQ(FEXIST(Path("*.MSG").c_str()), 1);
  EXPECT_EQ(FEXIST(Path("sub.msg").c_str()), 0);
  EXPECT_EQ(FEXIST(Path(".hidden.msg").c_str()), 0);
  EXPECT_EQ(FEXIST(Path("fifo.msg").c_str()), 0);
  EXPECT_EQ(FEXIST(Path("nope.msg").c_str()), 0);
  EXPECT_EQ(FEXIST(Path("*.xyz").c_str()), 0);

  EXPECT_EQ(FSIZE(Path("12.msg").c_str()), 5);
  EXPECT_EQ(FSIZE(Path("3.msg").c_str()), 3);
  EXPECT_EQ(FSIZE(Path("sub.msg").c_str()), -1);
  EXPECT_EQ(FSIZE(Path("nope").c_str()), -1);

  EXPECT_EQ(DIREXIST(dir_.c_str()), 1);
  EXPECT_EQ(DIREXIST((dir_ + "/").c_str()), 1);
  EXPECT_EQ(DIREXIST(Path("sub.msg").c_str()), 1);
  EXPECT_EQ(DIREXIST(Path("sub.msg/").c_str()), 1);
  EXPECT_EQ(DIREXIST(Path(".hdir").c_str()), 1);
  EXPECT_EQ(DIREXIST("/"), 1);
  EXPECT_EQ(DIREXIST(""), 0);
  EXPECT_EQ(DIREXIST(nullptr), 0);
  EXPECT_EQ(DIREXIST(Path("12.MSG").c_str()), 0);
  EXPECT_EQ(DIREXIST(Path("fifo.msg").c_str()), 0);
  EXPECT_EQ(DIREXIST(Path("missing").c_str()), 0);
}

TEST_F(FilesTest, NoMemoryMeansNotFoundExceptForDirectories) {
  // Each allocation of a search in turn: the record, its state, the listing.
  for (std::uint64_t nth = 1; nth <= 3; ++nth) {
    purlex::faults::Arm(Call::kAlloc, nth);
    EXPECT_EQ(FINDOPEN(Path("*.msg").c_str(), 0), nullptr) << nth;
    purlex::faults::Reset();
  }
  purlex::faults::Arm(Call::kAlloc, 1);
  // The test runs a search, so a failed allocation looks the same as a missing file.
  EXPECT_EQ(FEXIST(Path("12.MSG").c_str()), 0);
  purlex::faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(FSIZE(Path("12.MSG").c_str()), -1);
  purlex::faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(DIREXIST(dir_.c_str()), 1) << "a directory test needs no heap";
  // The fault is still waiting, which proves that DIREXIST did not allocate.
  EXPECT_TRUE(purlex::faults::Pending());
  purlex::faults::Reset();
  purlex::faults::Arm(Call::kDirSearch, 1);
  EXPECT_EQ(FEXIST(Path("*.msg").c_str()), 0);
  purlex::faults::Reset();
  EXPECT_EQ(FEXIST(Path("*.msg").c_str()), 1);
}

TEST_F(FilesTest, FarTransfersKeepTheirContract) {
  const int fd = purlex::sys::Open(Path("12.msg").c_str(), purlex::sys::kReadWrite);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // Asking for 16 bytes of a 5-byte file gives the 5 that are there.
  EXPECT_EQ(FARREAD(fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(FARREAD(fd, buf, sizeof buf), 0);  // end of file, not failure

  // A write of 0 bytes sets the length to the position: cut, then extend.
  ASSERT_EQ(purlex::sys::Seek(fd, 2, 0), 2);
  EXPECT_EQ(FARWRITE(fd, buf, 0), 0);
  EXPECT_EQ(purlex::sys::FileLength(fd), 2);
  ASSERT_EQ(purlex::sys::Seek(fd, 9, 0), 9);
  EXPECT_EQ(FARWRITE(fd, nullptr, 0), 0);
  EXPECT_EQ(purlex::sys::FileLength(fd), 9);

  ASSERT_EQ(purlex::sys::Seek(fd, 0, 0), 0);
  EXPECT_EQ(FARWRITE(fd, "0123456789", 10), 10);
  FLUSH_HANDLE2(fd);
  EXPECT_EQ(purlex::sys::Seek(fd, 0, 1), 10);  // a flush keeps the position

  // The seam: failures give 0xFFFF, short transfers give what moved.
  ASSERT_EQ(purlex::sys::Seek(fd, 0, 0), 0);
  purlex::faults::Arm(Call::kRead, 1);
  // The count is 16 bits wide, so 0xFFFF stands for failure and 0 is left to mean end of file.
  EXPECT_EQ(FARREAD(fd, buf, 10), 0xFFFF);
  purlex::faults::Arm(Call::kRead, 1, Mode::kShort);
  EXPECT_EQ(FARREAD(fd, buf, 10), 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  purlex::faults::Arm(Call::kWrite, 1);
  EXPECT_EQ(FARWRITE(fd, "abcd", 4), 0xFFFF);
  purlex::faults::Arm(Call::kWrite, 1, Mode::kShort);
  // A short transfer moves half: 2 of 4 here, and 5 of 10 in the read above.
  EXPECT_EQ(FARWRITE(fd, "abcd", 4), 2);
  purlex::faults::Arm(Call::kWrite, 1);
  EXPECT_EQ(FARWRITE(fd, nullptr, 0), 0xFFFF);
  purlex::faults::Arm(Call::kSync, 1);
  FLUSH_HANDLE2(fd);  // silent
  purlex::faults::Reset();
  EXPECT_EQ(purlex::sys::FileLength(fd), 10);
  ASSERT_EQ(purlex::sys::Seek(fd, 0, 0), 0);
  EXPECT_EQ(FARREAD(fd, buf, 10), 10);
  // The short read left the position at 5 and the failed write did not move it, so the "ab" of the
  // short write replaced the 5 and the 6.
  EXPECT_EQ(std::string(buf, 10), "01234ab789");
  EXPECT_EQ(purlex::sys::Close(fd), 0);

  EXPECT_EQ(FARREAD(-1, buf, 1), 0xFFFF);
}

TEST_F(FilesTest, WideTransfersAndCaseBlindNames) {
  using namespace purlex::sys;
  // More than 65535 bytes, which a 16-bit count could not report.
  std::vector<char> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  int fd = Open(Path("big.dat").c_str(), kReadWrite | kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Write(fd, big.data(), big.size()), static_cast<std::int64_t>(big.size()));
  std::vector<char> back(big.size());
  // PRead takes its own offset, so the position left at the end by the write does not matter.
  EXPECT_EQ(PRead(fd, back.data(), back.size(), 0), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(back, big);
  EXPECT_EQ(PRead(fd, back.data(), 10, big.size()), 0);
  Close(fd);

  // The exact name first, then any case; an exclusive create sees the other case.
  fd = Open(Path("3.MSG").c_str(), kRead);
  ASSERT_GE(fd, 0);
  Close(fd);
  // 12.MSG is already there. Without the look at other cases this would create a second file
  // beside it.
  EXPECT_EQ(Open(Path("12.msg").c_str(), kReadWrite | kCreate | kExclusive), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Open(Path("nope.msg").c_str(), kRead), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Remove(Path("12.msg").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("12.MSG")));
  purlex::faults::Arm(Call::kOpen, 1);
  EXPECT_EQ(Open(Path("3.msg").c_str(), kRead), -1);
}

// Runs fn in a child process; true when it exits 0.
template <class Fn>
bool InChild(Fn fn) {
  // A failed EXPECT in the child would not reach this process, so the result travels as the exit
  // code.
  return purlex::testing::WaitChild(purlex::testing::SpawnChild([&] { return fn() ? 0 : 1; })) == 0;
}

// A volatile sig_atomic_t is a type a signal handler may write while the main code reads it.
volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }

TEST(FilesPlatform, InterruptedReadIsRetried) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int writer = purlex::testing::SpawnChild([&] {
    // The data comes after 200 ms and the alarm after 20, so the signal finds the read still
    // blocked.
    usleep(200000);
    return write(fds[1], "data", 4) == 4 ? 0 : 1;
  });
  // No SA_RESTART: the blocked read really comes back with EINTR.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  g_alarms = 0;
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  char buf[4] = {};
  const std::int64_t got = purlex::sys::Read(fds[0], buf, sizeof buf);
  // The results are kept and checked only after the old handler is back, the child is reaped and
  // the pipe is closed.
  sigaction(SIGALRM, &old, nullptr);
  purlex::testing::WaitChild(writer);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  EXPECT_GE(g_alarms, 1);
}

TEST_F(FilesTest, ByteLockExcludesOtherProcessesAndSurvivesDupClose) {
  using namespace purlex::sys;
  const std::string path = Path("3.msg");
  const int fd = Open(path.c_str(), kReadWrite);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(LockRange(fd, 0, 1), 0);

  // Closing a duplicate in the holder keeps the lock.
  const int dup = ::dup(fd);
  ASSERT_GE(dup, 0);
  ASSERT_EQ(Close(dup), 0);

  const auto other_locks = [&path] {
    const int other = Open(path.c_str(), kReadWrite);
    if (other < 0) return false;
    const bool got = LockRange(other, 0, 1) == 0;
    // Saved before Close, which may change errno. EAGAIN tells a lock held elsewhere from another
    // failure.
    const int err = errno;
    Close(other);
    return !got && err == EAGAIN;
  };
  EXPECT_TRUE(InChild(other_locks)) << "another process took the held lock";
  // A POSIX record lock of another process on that byte conflicts too.
  EXPECT_TRUE(InChild([&path] {
    const int other = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // F_SETLK does not wait, so a conflict comes back at once as -1.
    return other >= 0 && ::fcntl(other, F_SETLK, &fl) == -1;
  }));
  // Another byte is free.
  EXPECT_TRUE(InChild([&path] {
    const int other = Open(path.c_str(), kReadWrite);
    // The descriptor stays open; the child's exit closes it and drops its lock, so the next child
    // starts clear of it.
    return other >= 0 && LockRange(other, 1, 1) == 0;
  }));
  // So is the held byte once it is released.
  ASSERT_EQ(UnlockRange(fd, 0, 1), 0);
  EXPECT_TRUE(InChild([&path] {
    const int other = Open(path.c_str(), kReadWrite);
    return other >= 0 && LockRange(other, 0, 1) == 0;
  }));

  purlex::faults::Arm(Call::kLock, 1);
  EXPECT_EQ(LockRange(fd, 0, 1), -1);
  purlex::faults::Reset();
  Close(fd);
}

}  // namespace
