// Processes sharing one JAM base: the lock holder excludes the others, a
// waiting writer ends with ERR_LOCKED, unlocked posters and killers all
// land, and what was read before another's change is read again.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/testlib/jam_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace {

using namespace purlex::testing;
using purlex::reliability::SpawnChild;
using purlex::reliability::WaitChild;

// A one-way signal between processes.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void Signal() { (void)!write(fd[1], "x", 1); }
  // The waiting process holds the write end open too, so a peer that dies brings no end of file;
  // the time limit is what ends the wait.
  bool Await(int ms = 10000) {
    pollfd p = {fd[0], POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && read(fd[0], &c, 1) == 1;
  }
};

class JamShareTest : public JamTest {
 protected:
  // Walks the numbers up to high_msg, not num_msg, because deletions leave gaps, and skips what
  // does not read. A multiset keeps a name that landed twice visible to the counts.
  std::multiset<std::string> LiveAddressees() {
    std::multiset<std::string> names;
    MSG* a = Open(AREAMODE_READONLY);
    for (dword n = 1; a && n <= a->high_msg; ++n) {
      QuimbMessage m;
      if (QuimbRead(a, n, &m)) names.insert(reinterpret_cast<char*>(m.header.to));
    }
    if (a) {
      EXPECT_EQ(a->num_msg, names.size());
    }
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
    return names;
  }
};

TEST_F(JamShareTest, TheLockHolderExcludesTheOthers) {
  MakeBase(3);
  Pipe locked, done;
  // The child's exit code tells which step failed. It holds the lock until done is signalled, with
  // a longer limit because the parent first sits through several refused writes, and it closes the
  // area without an Unlock.
  const int holder = SpawnChild([&] {
    MSG* a = Open(AREAMODE_EXISTING);
    if (!a || a->api->Lock(a) != 0) return 1;
    locked.Signal();
    if (!done.Await(60000)) return 2;
    return a->api->CloseArea(a) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(locked.Await()) << "the child took the lock";

  // Taken once the child has the lock, so nothing it did to get there shows up as a difference
  // later.
  const auto before = SnapshotFiles(dir_.path());
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  // msgbaseerr is set back before a call whose error is checked, or a value left by an earlier
  // refusal would pass for the new one.
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->Lock(a), -1) << "one attempt";
  EXPECT_EQ(msgbaseerr, ERR_NONE) << "held elsewhere is no error of ours";
  // Every write waits for the lock a bounded time, then gives up having
  // written nothing.
  EXPECT_EQ(QuimbAdd(a, JamHeader("new"), "", "text"), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->KillMsg(a, 1), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 2);
  ASSERT_NE(m, nullptr);
  XMSG x = JamHeader("renamed");
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  a->api->CloseMsg(m);
  // Setting the mark succeeds because the lock is first needed when the close writes it. The
  // failed close leaves the area open: the same handle posts again below.
  EXPECT_EQ(a->api->SetHighWater(a, 2), 0);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->CloseArea(a), -1) << "the mark cannot be written";
  EXPECT_EQ(msgbaseerr, ERR_LOCKED);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);

  done.Signal();
  EXPECT_EQ(WaitChild(holder), 0);
  EXPECT_EQ(QuimbAdd(a, JamHeader("new"), "", "text"), 0) << "free again";
  Close(a);
  EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr), 0);
}

// Tries an operation refused for the lock again, as a program would;
// any other failure, or too many refusals, is false.
template <class Op>
bool UntilNotLocked(Op op) {
  // Up to 21 tries with no pause between them, since a refused write has already waited its
  // bounded time. The operation has to leave its error in msgbaseerr, which is read right after it
  // fails.
  for (int tries = 0; tries <= 20; ++tries) {
    if (op()) return true;
    if (msgbaseerr != ERR_LOCKED) return false;
  }
  return false;
}

TEST_F(JamShareTest, UnlockedPostersAndKillersAllLand) {
  MakeBase(10);
  constexpr int kWriters = 4, kEach = 15;
  std::vector<int> kids;
  for (int w = 0; w < kWriters; ++w) {
    kids.push_back(SpawnChild([&, w] {
      MSG* a = Open(AREAMODE_EXISTING);
      bool ok = a != nullptr;
      for (int i = 0; ok && i < kEach; ++i) {
        const std::string to = "w" + std::to_string(w) + "-" + std::to_string(i);
        ok = UntilNotLocked([&] { return QuimbAdd(a, JamHeader(to.c_str()), "", to) == 0; });
      }
      return ok && a->api->CloseArea(a) == 0 ? 0 : 1;
    }));
  }
  // Killers of the odd old messages, unlocked and under their own lock.
  for (int k = 0; k < 2; ++k) {
    kids.push_back(SpawnChild([&, k] {
      MSG* a = Open(AREAMODE_EXISTING);
      if (!a) return 1;
      // The first killer takes 1, 5 and 9, the second 3 and 7, so no number is killed twice. Of
      // these 3 and 9 divide by 3, which has each killer work once under its own lock.
      for (dword n = 1 + 2 * static_cast<dword>(k); n <= 10; n += 4) {
        const bool lock = n % 3 == 0;
        // Lock makes a single attempt, unlike a write, so the waiting is done here.
        if (lock)
          while (a->api->Lock(a) != 0) usleep(1000);
        if (!UntilNotLocked([&] { return a->api->KillMsg(a, n) == 0; })) return 2;
        if (lock && a->api->Unlock(a) != 0) return 3;
      }
      return a->api->CloseArea(a) == 0 ? 0 : 4;
    }));
  }
  for (int kid : kids) EXPECT_EQ(WaitChild(kid), 0);

  EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr), 0);
  const auto names = LiveAddressees();
  // Of the ten old messages the five even ones live, and 4 * 15 = 60 are new, 65 in all.
  EXPECT_EQ(names.size(), 5u + kWriters * kEach);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(names.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1u);
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(names.count("To" + std::to_string(i)), i % 2 == 0 ? 1u : 0u) << i;
}

TEST_F(JamShareTest, WhatWasReadBeforeAnothersChangeIsReadAgain) {
  MakeBase(2);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 1);
  ASSERT_NE(m, nullptr);
  XMSG h;
  // The open area and handle now rest on a header, its place and a count of 2, which the child is
  // about to make out of date.
  ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  // Meanwhile another process moves the header (it grew) and kills 2.
  const int other = SpawnChild([&] {
    EditHeader(1, [](XMSG* x) { std::strcpy(reinterpret_cast<char*>(x->subj), "Much longer"); });
    MSG* b = Open(AREAMODE_EXISTING);
    if (!b || b->api->KillMsg(b, 2) != 0) return 1;
    return b->api->CloseArea(b) == 0 ? 0 : 2;
  });
  ASSERT_EQ(WaitChild(other), 0);
  // The change is made to the copy read earlier and written through the handle opened earlier;
  // neither is refreshed by the test, so finding the moved header is left to WriteMsg.
  h.attr |= ATTR_PRIVATE;
  ASSERT_EQ(a->api->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  a->api->CloseMsg(m);
  EXPECT_EQ(a->num_msg, 1u) << "the other's kill counted";
  Close(a);

  EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr), 0);
  a = Open(AREAMODE_EXISTING);
  QuimbMessage r;
  ASSERT_TRUE(QuimbRead(a, 1, &r));
  EXPECT_EQ(r.header.attr, ATTR_PRIVATE) << "written where the header is now";
  EXPECT_EQ(a->num_msg, 1u);
  Close(a);
}

}  // namespace
