// Several processes sharing one area for a bounded number of operations.
//
// Quimb: each process posts single letters without the lock, and under
// Lock/Unlock posts, kills its own letters and reads everything.  *.MSG:
// each process posts and kills its own letters.  Every process logs what
// the library reported done; at the end the area passes the integrity
// check, its count is posts minus kills, and every letter posted and not
// killed is there, byte for byte, and nothing else.
#include <gtest/gtest.h>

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

constexpr int kProcesses = 4;
constexpr int kOperations = 120;  // per process
constexpr std::uint32_t kTagsPerProcess = 1000;

// Exit statuses of a child: 0, or what went wrong; the failing calls
// add the library's error code to theirs.
constexpr int kChildOk = 0, kChildNoOpen = 3, kChildSawDamage = 5, kChildNoLock = 6,
              kChildPost = 10, kChildLockedPost = 20, kChildKill = 30, kChildUnlock = 40,
              kChildClose = 50, kChildNotFound = 60;

struct Totals {
  std::map<std::uint32_t, Letter> live;
  int posts = 0, kills = 0, refused = 0;
};

// Reads the logs: "P tag" posted, "K tag" killed, "F tag" refused.
Totals Tally(const std::vector<std::string>& logs, const std::vector<Letter>& initial) {
  Totals t;
  for (const Letter& l : initial) t.live[l.tag] = l;
  for (const std::string& path : logs) {
    for (const std::string& line : ReadLines(path)) {
      const std::uint32_t tag = static_cast<std::uint32_t>(std::stoul(line.substr(2)));
      if (line[0] == 'P') {
        ++t.posts;
        t.live[tag] = MakeLetter(tag);
      } else if (line[0] == 'K') {
        ++t.kills;
        t.live.erase(tag);
      } else if (line[0] == 'F') {
        ++t.refused;
      }
    }
  }
  return t;
}

void ExpectArea(const std::string& path, word type, const Totals& t) {
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path, type, &seen));
  Expectation e;
  e.must = t.live;
  for (const std::string& d : Compare(seen, e)) ADD_FAILURE() << d;
  for (const std::string& p : CheckArea(path, type)) ADD_FAILURE() << "check: " << p;
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  ASSERT_NE(area, nullptr);
  if (type & AREA_QUIMB) {
    EXPECT_EQ(area->num_msg, t.live.size());
  } else {
    EXPECT_EQ(area->num_msg, t.live.size() + 1);  // and the mark message
  }
  MSGDISCARDAREA(area);
}

// One Quimb process: single unlocked posts, locked batches of posts and a
// kill of its own, locked reads that check every letter.
int QuimbWorker(const std::string& base, int id, const std::string& log_path) {
  StartLibrary();
  Log log(log_path);
  MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
  if (!area) return kChildNoOpen;
  Rng rng(id + 1);
  std::vector<std::uint32_t> mine;
  std::uint32_t next = (id + 1) * kTagsPerProcess;
  int status = kChildOk;
  for (int op = 0; op < kOperations && status == kChildOk; ++op) {
    const std::uint32_t dice = rng.Below(100);
    if (dice < 45) {
      const Letter l = MakeLetter(next++);
      if (Post(area, l) == 0) {
        log.Line("P " + std::to_string(l.tag));
        mine.push_back(l.tag);
      } else if (msgbaseerr == ERR_LOCKED) {
        log.Line("F " + std::to_string(l.tag));
      } else {
        status = kChildPost + msgbaseerr;
      }
      continue;
    }
    if (!cli::LockAreaWaiting(area, kLockWaitSeconds)) {
      status = kChildNoLock;
      break;
    }
    std::vector<std::string> done;
    if (dice < 70) {
      for (std::uint32_t i = 0, n = 1 + rng.Below(2); i < n; ++i) {
        const Letter l = MakeLetter(next++);
        if (Post(area, l) != 0) status = kChildLockedPost + msgbaseerr;
        done.push_back("P " + std::to_string(l.tag));
      }
      if (!mine.empty()) {
        const std::size_t pick = rng.Below(static_cast<std::uint32_t>(mine.size()));
        const dword n = FindLetter(area, mine[pick]);
        if (n == 0)
          status = kChildNotFound;
        else if (area->api->KillMsg(area, n) != 0)
          status = kChildKill + msgbaseerr;
        done.push_back("K " + std::to_string(mine[pick]));
        mine.erase(mine.begin() + static_cast<long>(pick));
      }
    } else {
      for (const Seen& s : ReadAll(area)) {
        const std::int64_t tag = TagOf(s.subject);
        if (tag < 0 || !Intact(s, MakeLetter(static_cast<std::uint32_t>(tag))))
          status = kChildSawDamage;
      }
    }
    if (area->api->Unlock(area) != 0 && status == kChildOk) status = kChildUnlock + msgbaseerr;
    if (status == kChildOk)
      for (const std::string& line : done) {
        log.Line(line);
        if (line[0] == 'P') mine.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(2))));
      }
  }
  if (area->api->CloseArea(area) != 0 && status == kChildOk) status = kChildClose + msgbaseerr;
  return status;
}

// One *.MSG process: posts, and kills some of its own letters.
int SdmWorker(const std::string& dir, int id, const std::string& log_path) {
  StartLibrary();
  Log log(log_path);
  MSG* area = MSGOPENAREA(dir.c_str(), AREAMODE_EXISTING, AREA_SDM | AREA_ECHO);
  if (!area) return kChildNoOpen;
  Rng rng(id + 11);
  std::vector<std::uint32_t> mine;
  std::uint32_t next = (id + 1) * kTagsPerProcess;
  int status = kChildOk;
  for (int op = 0; op < kOperations && status == kChildOk; ++op) {
    if (rng.Below(100) < 80 || mine.empty()) {
      const Letter l = MakeLetter(next++);
      if (Post(area, l) != 0) {
        status = kChildPost + msgbaseerr;
        break;
      }
      log.Line("P " + std::to_string(l.tag));
      mine.push_back(l.tag);
    } else {
      const std::size_t pick = rng.Below(static_cast<std::uint32_t>(mine.size()));
      // This process's list of numbers may be out of date; a number it
      // does not know yet is found after a new scan.
      dword n = FindLetter(area, mine[pick]);
      if (n == 0) {
        MSGDISCARDAREA(area);
        area = MSGOPENAREA(dir.c_str(), AREAMODE_EXISTING, AREA_SDM | AREA_ECHO);
        if (!area) return kChildNoOpen;
        n = FindLetter(area, mine[pick]);
      }
      if (n == 0 || area->api->KillMsg(area, n) != 0) {
        status = n == 0 ? kChildNotFound : kChildKill + msgbaseerr;
        break;
      }
      log.Line("K " + std::to_string(mine[pick]));
      mine.erase(mine.begin() + static_cast<long>(pick));
    }
  }
  if (area->api->CloseArea(area) != 0 && status == kChildOk) status = kChildClose + msgbaseerr;
  return status;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override { StartLibrary(); }

  // Starts the workers, waits for them, tallies their logs.
  Totals RunAll(const std::function<int(int, const std::string&)>& worker,
                const std::vector<Letter>& initial) {
    std::vector<int> pids;
    std::vector<std::string> logs;
    for (int i = 0; i < kProcesses; ++i) {
      logs.push_back(dir_ / ("log" + std::to_string(i)));
      const std::string log = logs.back();
      pids.push_back(SpawnChild([&worker, i, log] { return worker(i, log); }));
    }
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(WaitChild(pids[i]), kChildOk) << "process " << i;
    return Tally(logs, initial);
  }

  TempDir dir_;
};

TEST_F(Concurrency, QuimbProcessesShareOneBase) {
  const std::string base = dir_ / "base";
  MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(area, nullptr);
  std::vector<Letter> initial;
  for (std::uint32_t tag = 1; tag <= 5; ++tag) {
    initial.push_back(MakeLetter(tag));
    ASSERT_EQ(Post(area, initial.back()), 0);
  }
  ASSERT_EQ(area->api->CloseArea(area), 0);

  const Totals t = RunAll(
      [&base](int id, const std::string& log) { return QuimbWorker(base, id, log); }, initial);
  std::printf(
      "quimb stress: %d processes x %d operations: %d posts, %d kills, %d posts "
      "refused (locked), %zu letters at the end\n",
      kProcesses, kOperations, t.posts, t.kills, t.refused, t.live.size());
  ExpectArea(base, AREA_QUIMB, t);
}

TEST_F(Concurrency, SdmPostersShareOneDirectory) {
  const std::string dir = dir_ / "area";
  MSG* area = MSGOPENAREA(dir.c_str(), AREAMODE_CREATE, AREA_SDM | AREA_ECHO);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->api->SetHighWater(area, 0), 0);  // writes the mark message
  ASSERT_EQ(area->api->CloseArea(area), 0);

  const Totals t =
      RunAll([&dir](int id, const std::string& log) { return SdmWorker(dir, id, log); }, {});
  std::printf(
      "*.MSG stress: %d processes x %d operations: %d posts, %d kills, %zu letters "
      "at the end\n",
      kProcesses, kOperations, t.posts, t.kills, t.live.size());
  ExpectArea(dir, AREA_SDM, t);
}

}  // namespace
}  // namespace purlex::reliability
