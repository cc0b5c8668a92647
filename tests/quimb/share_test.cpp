// Processes sharing one Quimb base: the lock holder excludes the others,
// unlocked writers and killers from several processes all land, and the
// header merge keeps every process's changes.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/child.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;

// One byte through a pipe, waiting at most ms.
bool Await(int fd, int ms = 10000) {
  pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}
void Signal(int fd) { (void)!write(fd, "x", 1); }

class QuimbShareTest : public QuimbTest {
 protected:
  void SetUp() override {
    QuimbTest::SetUp();
    MSG* a = Open(AREAMODE_CREATE);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= 10; ++i)
      ASSERT_EQ(QuimbAdd(a, QuimbHeader(("old" + std::to_string(i)).c_str()), "", "text"), 0);
    Close(a);
  }
  std::multiset<std::string> Addressees() {
    std::multiset<std::string> names;
    MSG* a = Open(AREAMODE_EXISTING);
    for (dword n = 1; n <= a->high_msg; ++n) {
      QuimbMessage m;
      if (QuimbRead(a, n, &m)) names.insert(reinterpret_cast<char*>(m.header.to));
    }
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
    return names;
  }
};

TEST_F(QuimbShareTest, TheLockHolderExcludesTheOthers) {
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = SpawnChild([&] {
    MSG* a = Open(AREAMODE_EXISTING);
    if (!a || a->api->Lock(a) != 0) return 1;
    Signal(locked[1]);
    if (!Await(done[0])) return 2;
    return a->api->CloseArea(a) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(Await(locked[0])) << "the child took the lock";

  const auto before = SnapshotFiles(dir_.path());
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->Lock(a), -1) << "one attempt";
  EXPECT_EQ(msgbaseerr, ERR_NONE) << "held elsewhere is no error of ours";
  EXPECT_EQ(a->locked, 0);

  // A first write waits for the lock a bounded time, then gives up having
  // written nothing; so does an unlocked kill.
  EXPECT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "text"), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->KillMsg(a, 1), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  // A header rewritten in place changes the index entry too.
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 2);
  ASSERT_NE(m, nullptr);
  XMSG x = QuimbHeader("renamed", ATTR_RECEIVED);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  a->api->CloseMsg(m);
  EXPECT_EQ(a->num_msg, 10u);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);

  Signal(done[1]);
  EXPECT_EQ(WaitChild(holder), 0);
  EXPECT_EQ(QuimbAdd(a, QuimbHeader("new"), "", "text"), 0) << "free again";
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
  for (int fd : {locked[0], locked[1], done[0], done[1]}) close(fd);
}

TEST_F(QuimbShareTest, UnlockedWritersAndKillersAllLand) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    kids.push_back(SpawnChild([&, w] {
      MSG* a = Open(AREAMODE_EXISTING);
      if (!a) return 1;
      for (int i = 0; i < kEach; ++i) {
        const std::string to = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A write refused for the lock wrote nothing: try it again, as a
        // program would.  Any other failure fails the test.
        int tries = 0;
        while (QuimbAdd(a, QuimbHeader(to.c_str()), "\x01PID: t", "body of " + to) != 0) {
          if (msgbaseerr != ERR_LOCKED || ++tries > 20) return 2;
        }
      }
      return a->api->CloseArea(a) == 0 ? 0 : 3;
    }));
  }
  // One killer removes five of the old messages, one kill at a time,
  // alternating unlocked kills with kills under its own lock.
  kids.push_back(SpawnChild([&] {
    MSG* a = Open(AREAMODE_EXISTING);
    if (!a) return 1;
    for (int i = 0; i < 5; ++i) {
      const bool lock = i % 2 == 1;
      if (lock) {
        while (a->api->Lock(a) != 0) usleep(1000);
      }
      // Old messages keep the lowest numbers: writers only append.
      const dword n = a->api->UidToMsgn(a, static_cast<UMSGID>(2 * i + 1), UIDMATCH_EQUAL);
      if (n == 0) return 2;
      int tries = 0;
      while (a->api->KillMsg(a, n) != 0) {
        if (lock || msgbaseerr != ERR_LOCKED || ++tries > 20) return 2;
      }
      if (lock && a->api->Unlock(a) != 0) return 3;
    }
    return a->api->CloseArea(a) == 0 ? 0 : 4;
  }));
  for (pid_t k : kids) EXPECT_EQ(WaitChild(k), 0);

  EXPECT_EQ(QuimbCheck(path_), "");
  const auto names = Addressees();
  EXPECT_EQ(names.size(), 10u - 5 + kWriters * kEach);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(names.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1u)
          << w << " " << i;
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(names.count("old" + std::to_string(i)), i % 2 == 0 ? 1u : 0u) << i;
  MSG* a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(a->num_msg, names.size());
  EXPECT_EQ(a->high_msg, names.size());
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
}

// Settings changed by one process and messages added by another: the
// header that results keeps both.
TEST_F(QuimbShareTest, HeaderSettingsAndCountsFromTwoProcessesMerge) {
  int opened[2], written[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(written), 0);
  const pid_t setter = SpawnChild([&] {
    MSG* a = Open(AREAMODE_EXISTING);
    if (!a) return 1;
    Signal(opened[1]);
    if (!Await(written[0])) return 2;
    QUIMBSETMAXMSG(a, 100, 2, 7);
    if (a->api->SetHighWater(a, 3) != 0) return 3;
    return a->api->CloseArea(a) == 0 ? 0 : 4;
  });
  ASSERT_TRUE(Await(opened[0]));
  MSG* a = Open(AREAMODE_EXISTING);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("late"), "", "t"), 0);
  Close(a);
  Signal(written[1]);
  EXPECT_EQ(WaitChild(setter), 0);

  const auto h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.msg_count, 13u) << "the setter's stale count did not win";
  EXPECT_EQ(h.msg_limit, 100u);
  EXPECT_EQ(h.protect_count, 2u);
  EXPECT_EQ(h.retention_value, 7u);
  EXPECT_EQ(h.hwm_uid, 3u);
  EXPECT_EQ(QuimbCheck(path_), "");
  for (int fd : {opened[0], opened[1], written[0], written[1]}) close(fd);
}

}  // namespace
