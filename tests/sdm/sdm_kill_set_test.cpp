// A purge's kills of a *.MSG area in one batch, against the same kills
// made one by one on a copy of the area: the same files gone, the same
// list, the same mark, the same error; and a file that will not go in the
// middle of a batch stays, with its error, while the others go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "msgbase/maint/maint.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/sdm_fixture.h"

namespace purlex::testing {
namespace {

using reliability::CopyArea;
using reliability::FileExists;
using reliability::ListDir;

constexpr word kEcho = AREA_SDM | AREA_ECHO;
constexpr std::int64_t kClock = 1798203909;  // the mark message's date

// Message 1 the mark (30), 2..40 mail with 5 named in upper case and 25
// too short for a header.
void MakeArea(const std::string& dir) {
  mkdir(dir.c_str(), 0777);
  SdmFields mark;
  mark.reply_to = 30;
  WriteFile(dir + "/1.msg", SdmHeaderImage(mark));
  for (int n = 2; n <= 40; ++n) {
    if (n == 25) continue;
    SdmFields f;
    f.subject = "message " + std::to_string(n);
    WriteFile(dir + (n == 5 ? "/5.MSG" : "/" + std::to_string(n) + ".msg"),
              SdmHeaderImage(f) + "text of " + std::to_string(n) + "\r");
  }
  WriteFile(dir + "/25.msg", "short");
}

struct State {
  int rc;
  word error;
  dword killed;
  dword num_msg, high_msg, mark;
  std::vector<std::string> files;  // name, then bytes, after the close
};

// Opens the area, reads the numbers first when asked (as a purge does,
// which vouches for them), kills them and closes the area.
template <class Kill>
State KillIn(const std::string& dir, const std::vector<dword>& numbers, bool read_first,
             Kill kill) {
  State s{};
  MSG* a = MSGOPENAREA(dir.c_str(), AREAMODE_EXISTING, kEcho);
  EXPECT_NE(a, nullptr);
  if (!a) return s;
  EXPECT_EQ(a->api->Lock(a), 0);
  for (const dword n : numbers)
    if (MSGH* m = read_first ? a->api->OpenMsg(a, MSGMODE_READ, n) : nullptr) a->api->CloseMsg(m);
  s.rc = kill(a, &s.killed);
  s.error = msgbaseerr;
  s.num_msg = a->num_msg;
  s.high_msg = a->high_msg;
  s.mark = a->api->GetHighWater(a);
  faults::SetClock(kClock);
  EXPECT_EQ(a->api->CloseArea(a), 0);
  faults::Reset();
  for (const std::string& name : ListDir(dir)) {
    s.files.push_back(name);
    s.files.push_back(ReadFile(dir + "/" + name));
  }
  return s;
}

// Kills from the highest number down, as a kind without a batch of its
// own has them made; *killed counts those that went.
int KillInTurn(MSG* a, const std::vector<dword>& numbers, dword* killed) {
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) {
    if (a->api->KillMsg(a, *n) != 0) return -1;
    ++*killed;
  }
  return 0;
}

int KillAsOne(MSG* a, const std::vector<dword>& numbers, dword* killed) {
  MSGMAINTRESULT r;
  maint::Job job(nullptr, nullptr, nullptr, &r);
  const int rc = maint::SdmKillSet(a, numbers, job);
  *killed = r.killed;
  return rc;
}

std::vector<dword> Range(dword from, dword to, dword step = 1) {
  std::vector<dword> v;
  for (dword n = from; n <= to; n += step) v.push_back(n);
  return v;
}

TEST(SdmKillSet, KillsAsEachKillInTurnDoes) {
  reliability::StartLibrary();
  const struct {
    const char* name;
    std::vector<dword> numbers;
  } cases[] = {
      {"few, the mark lowered", {5, 12, 31, 35, 40}},
      {"above the mark", Range(31, 40)},
      {"all mail", Range(2, 40)},
      {"every other", Range(3, 39, 2)},
      {"stopped by a file too short", {10, 25, 30}},
      {"stopped by a number not listed", {7, 39, 60}},
      {"stopped part way", {7, 12, 25, 33, 38}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    for (const bool read_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (read_first ? ", read first" : ", not read"));
      TempDir dir;
      MakeArea(dir / "t");
      CopyArea(dir / "t", dir / "each", kEcho);
      CopyArea(dir / "t", dir / "batch", kEcho);
      const State each = KillIn(dir / "each", c.numbers, read_first,
                                [&](MSG* a, dword* k) { return KillInTurn(a, c.numbers, k); });
      const State batch = KillIn(dir / "batch", c.numbers, read_first,
                                 [&](MSG* a, dword* k) { return KillAsOne(a, c.numbers, k); });
      EXPECT_EQ(batch.rc, each.rc);
      EXPECT_EQ(batch.error, each.error);
      EXPECT_EQ(batch.killed, each.killed);
      EXPECT_EQ(batch.num_msg, each.num_msg);
      EXPECT_EQ(batch.high_msg, each.high_msg);
      EXPECT_EQ(batch.mark, each.mark);
      EXPECT_EQ(batch.files, each.files);
    }
  }
}

// One file of the batch will not go (a directory now holds its name, or
// the seam fails it): it stays listed with the error a kill of it gives,
// and every other goes, whether helpers start or not.
TEST(SdmKillSet, WhatWillNotGoStaysAndTheRestGoes) {
  reliability::StartLibrary();
  const std::vector<dword> numbers = Range(2, 40, 2);
  enum class Fault { kDirectory, kSeam, kSeamWithoutHelpers };
  for (const Fault fault : {Fault::kDirectory, Fault::kSeam, Fault::kSeamWithoutHelpers}) {
    for (const dword stuck : {2u, 20u, 40u}) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at " +
                   std::to_string(stuck));
      TempDir dir;
      const std::string area = dir / "a";
      const std::string stuck_file = area + "/" + std::to_string(stuck) + ".msg";
      MakeArea(area);
      MSG* a = MSGOPENAREA(area.c_str(), AREAMODE_EXISTING, kEcho);
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a->api->Lock(a), 0);
      for (const dword n : numbers) a->api->CloseMsg(a->api->OpenMsg(a, MSGMODE_READ, n));
      word expect;
      if (fault == Fault::kDirectory) {
        ASSERT_EQ(unlink(stuck_file.c_str()), 0);
        ASSERT_EQ(mkdir(stuck_file.c_str(), 0700), 0);
        ASSERT_EQ(a->api->KillMsg(a, stuck), -1);  // what a kill of it gives
        expect = msgbaseerr;
      } else {
        expect = ERR_BAD_FILE;  // EIO
        // The stuck number's name is the (stuck / 2)th of the batch.
        faults::Arm(faults::Call::kOpen, stuck / 2);
        // After the batch's three arrays, every start of a helper refused.
        if (fault == Fault::kSeamWithoutHelpers)
          faults::Arm(faults::Call::kAlloc, 4, faults::Mode::kFail, ENOMEM, true);
      }
      dword killed = 0;
      EXPECT_EQ(KillAsOne(a, numbers, &killed), -1);
      EXPECT_EQ(killed, numbers.size() - 1);
      EXPECT_EQ(msgbaseerr, expect);
      faults::Reset();
      EXPECT_EQ(a->num_msg, 40u - numbers.size() + 1);
      EXPECT_EQ(a->high_msg, stuck == 40 ? 40u : 39u);
      EXPECT_EQ(a->api->CloseArea(a), 0);
      for (dword n = 1; n <= 40; ++n) {
        const bool kept = n % 2 == 1 || n == stuck;
        const std::string name = n == 5 ? "5.MSG" : std::to_string(n) + ".msg";
        EXPECT_EQ(FileExists(area + "/" + name), kept) << name;
      }
    }
  }
}

}  // namespace
}  // namespace purlex::testing
