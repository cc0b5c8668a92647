// Processes killed with SIGKILL at random points while they write and
// kill, for a bounded number of rounds on the same area.
//
// The child logs "I P tag" / "I K tag" before each operation and "P tag" /
// "K tag" once the library reported it done.  After each kill the area
// must open, every letter committed before the crash must read back
// intact, the operation in flight may be half done, and the integrity
// check reports what the crash left without the library misbehaving on
// it: the next round works on that area.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "cli/area_lock.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

constexpr int kRounds = 16;
constexpr unsigned kMaxDelayMs = 60;  // before the SIGKILL
constexpr std::uint32_t kTagsPerRound = 10000;

// Letters of every size up to a few kilobytes, the size following from
// the tag so that the parent knows each letter's bytes.
Letter CrashLetter(std::uint32_t tag) { return MakeLetter(tag, 40 + (tag * 7919u) % 3000); }

// Writes and kills until it is killed.  `live` is what the parent knows to
// be in the area.
int Worker(const std::string& path, word type, int round, const std::set<std::uint32_t>& live,
           const std::string& log_path) {
  StartLibrary();
  Log log(log_path);
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  if (!area) return 3;
  log.Line("R 0");
  Rng rng(round + 100);
  std::vector<std::uint32_t> pool(live.begin(), live.end());
  std::uint32_t next = (round + 1) * kTagsPerRound;
  for (;;) {
    const std::uint32_t dice = rng.Below(100);
    if (dice < 55 || pool.empty()) {
      const Letter l = CrashLetter(next++);
      log.Line("I " + std::to_string(l.tag));
      if (Post(area, l) != 0) return 40 + msgbaseerr;
      log.Line("P " + std::to_string(l.tag));
      pool.push_back(l.tag);
      continue;
    }
    const std::size_t pick = rng.Below(static_cast<std::uint32_t>(pool.size()));
    const std::uint32_t tag = pool[pick];
    pool.erase(pool.begin() + static_cast<long>(pick));
    // Kills go under the lock, as the program makes them; now and then a
    // post in the same batch.
    log.Line("I " + std::to_string(tag));
    if (!cli::LockAreaWaiting(area, kLockWaitSeconds)) return 5;
    const dword n = FindLetter(area, tag);
    if (n == 0) return 6;
    if (area->api->KillMsg(area, n) != 0) return 60 + msgbaseerr;
    std::uint32_t extra = 0;
    if (dice >= 85) {
      extra = next++;
      log.Line("I " + std::to_string(extra));
      if (Post(area, CrashLetter(extra)) != 0) return 70 + msgbaseerr;
      pool.push_back(extra);
    }
    if (area->api->Unlock(area) != 0) return 80 + msgbaseerr;
    log.Line("K " + std::to_string(tag));
    if (extra) log.Line("P " + std::to_string(extra));
  }
}

// What the logs say: letters committed, and letters an operation was
// working on when a crash came (their fate is open from then on).
struct Ledger {
  std::set<std::uint32_t> committed;
  std::set<std::uint32_t> unsure;
};

void Replay(const std::string& log_path, Ledger* ledger) {
  std::set<std::uint32_t> pending;
  for (const std::string& line : ReadLines(log_path)) {
    const std::uint32_t tag = static_cast<std::uint32_t>(std::stoul(line.substr(2)));
    if (line[0] == 'I') pending.insert(tag);
    if (line[0] == 'P' || line[0] == 'K') pending.erase(tag);
    if (line[0] == 'P') ledger->committed.insert(tag);
    if (line[0] == 'K') ledger->committed.erase(tag);
  }
  for (std::uint32_t tag : pending) {
    ledger->committed.erase(tag);
    ledger->unsure.insert(tag);
  }
}

void WaitReady(const std::string& log_path) {
  for (int i = 0; i < 5000; ++i) {
    if (!ReadLines(log_path).empty()) return;
    usleep(1000);
  }
}

class Crash : public ::testing::TestWithParam<word> {
 protected:
  void SetUp() override { StartLibrary(); }
  TempDir dir_;
};

TEST_P(Crash, KilledWritersLoseNothingCommitted) {
  const word type = GetParam();
  const std::string path = dir_ / "area";
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, type);
  ASSERT_NE(area, nullptr);
  Ledger ledger;
  for (std::uint32_t tag = 1; tag <= 8; ++tag) {
    ASSERT_EQ(Post(area, CrashLetter(tag)), 0);
    ledger.committed.insert(tag);
  }
  ASSERT_EQ(area->api->CloseArea(area), 0);

  Rng rng(type);
  std::size_t unreached = 0;
  int rounds_with_damage = 0;
  std::size_t problems_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = dir_ / ("log" + std::to_string(round));
    const std::set<std::uint32_t> live = ledger.committed;
    const int pid = SpawnChild([&] { return Worker(path, type, round, live, log); }, 60);
    WaitReady(log);
    usleep(1000 * (1 + rng.Below(kMaxDelayMs)));
    kill(pid, SIGKILL);
    const int status = WaitChild(pid);
    // Statuses: 40 + error (a post failed), 6 (a letter not found), 60 +
    // error (a kill failed), 70 + error (a post under the lock), 80 + error
    // (an unlock).  Whatever an earlier crash left, the worker goes on.
    if (status != 128 + SIGKILL)
      ADD_FAILURE() << "the worker stopped on its own, status " << status;
    Replay(log, &ledger);

    HangGuard guard(60);
    std::vector<Seen> seen;
    word err = 0;
    ASSERT_TRUE(Snapshot(path, type, &seen, &err, true)) << MSGERRTEXT(err);
    Expectation e;
    for (std::uint32_t tag : ledger.committed) e.must[tag] = CrashLetter(tag);
    for (std::uint32_t tag : ledger.unsure) e.may[tag] = CrashLetter(tag);
    for (const std::string& d : Compare(seen, e)) ADD_FAILURE() << d;
    // The program's scan, under the lock and in order, may find numbers it
    // cannot open where the crash left the links and the index at odds,
    // but never a wrong letter.
    MSG* scan = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
    ASSERT_NE(scan, nullptr);
    ASSERT_EQ(scan->api->Lock(scan), 0);
    const std::vector<Seen> walked = ReadAll(scan);
    scan->api->Unlock(scan);
    MSGDISCARDAREA(scan);
    Expectation any;
    for (const Seen& s : seen) {
      const std::int64_t tag = TagOf(s.subject);
      if (tag >= 0)
        any.may[static_cast<std::uint32_t>(tag)] = CrashLetter(static_cast<std::uint32_t>(tag));
    }
    for (const std::string& d : Compare(walked, any)) ADD_FAILURE() << "the locked scan: " << d;
    unreached += seen.size() - walked.size();
    const std::vector<std::string> problems = CheckArea(path, type);
    for (const std::string& p : problems) std::printf("  round %d left: %s\n", round, p.c_str());
    rounds_with_damage += !problems.empty();
    problems_seen += problems.size();
  }
  std::printf(
      "crash rounds (%s): %d, %zu letters committed at the end, %zu caught in flight, "
      "%d rounds left damage the check reported (%zu problems), "
      "%zu letters the locked scans could not reach\n",
      (type & AREA_QUIMB) ? "quimb"
      : (type & AREA_JAM) ? "jam"
                          : "sdm",
      kRounds, ledger.committed.size(), ledger.unsure.size(), rounds_with_damage, problems_seen,
      unreached);
}

INSTANTIATE_TEST_SUITE_P(Areas, Crash,
                         ::testing::Values(word{AREA_QUIMB}, word{AREA_SDM}, word{AREA_JAM}),
                         [](const ::testing::TestParamInfo<word>& i) {
                           return (i.param & AREA_QUIMB) ? std::string("Quimb")
                                  : (i.param & AREA_JAM) ? "Jam"
                                                         : "Sdm";
                         });

}  // namespace
}  // namespace purlex::reliability
