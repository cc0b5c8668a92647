// Texts moved in place down the .jdt, against a power loss: the process
// dies before a write or a sync, and every write it made that no sync had
// committed is gone (or all of them but the last to each file).  A mark must never reach the disk
// before the bytes it vouches for, nor the journal go before the files it wrote; whatever the loss
// leaves, the next finishing (itself cut short and lost again, too) ends
// with every message there once and byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/power_loss.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using faults::Call;
using testing::PowerLoss;

// Where a process may die: before its nth write or its nth sync.
struct Death {
  Call kind;
  std::uint64_t nth;
};

std::string Name(const Death& d) {
  return (d.kind == Call::kWrite ? "write " : "sync ") + std::to_string(d.nth);
}

// Every place fn may die, from a run that does not.
template <class Fn>
std::vector<Death> DeathsOf(Fn fn) {
  faults::Reset();
  EXPECT_EQ(fn(), 0) << MSGERRTEXT(msgbaseerr);
  std::vector<Death> out;
  for (Call kind : {Call::kWrite, Call::kSync})
    for (std::uint64_t n = 1; n <= faults::Count(kind); ++n) out.push_back({kind, n});
  faults::Reset();
  return out;
}

// fn dies there (nothing reaches the disk from there on), and what it
// had not synced is lost.
template <class Fn>
void Die(const Death& d, PowerLoss::Keep keep, Fn fn) {
  PowerLoss loss;
  faults::Reset();
  faults::ArmDeath(d.kind, d.nth);
  loss.DiesAt(d.kind, d.nth);
  (void)fn();
  faults::Reset();
  loss.Lose(keep);
}

const PowerLoss::Keep kKeeps[] = {PowerLoss::kNone, PowerLoss::kLastWrite};
const char* const kKeepNames[] = {"all lost", "the last write to each file kept"};

// 64 distinct bytes; a journal that writes "new!" at the start, moves
// runs from 4, 8, 12 and 20 bytes further up after it (so that a mark
// comes every few bytes), puts "tail" after them and cuts the file there.
struct Moves {
  std::string file, journal, original, committed, result;
  void Restore(const std::string& f, const std::string& j) const {
    WriteFile(file, f);
    WriteFile(journal, j);
  }
};

Moves MakeMoves(const TempDir& dir) {
  Moves m{dir / "base.jdt", dir / "base.jhr-journal", "", "", ""};
  for (int i = 0; i < 64; ++i) m.original += static_cast<char>('0' + i);
  WriteFile(m.file, m.original);
  maint::JournalWriter j;
  EXPECT_EQ(j.Create(m.journal.c_str(), maint::JournalWriter::kWithMoves), 0);
  EXPECT_EQ(j.BeginFile(m.file.c_str(), 0), 0);
  EXPECT_EQ(j.Write("new!", 4), 0);
  EXPECT_EQ(j.EndFile(maint::kNoCut), 0);
  EXPECT_EQ(j.BeginMoves(m.file.c_str(), 4), 0);
  for (auto [from, n] : {std::pair{8, 6}, {20, 4}, {24, 6}, {40, 8}}) EXPECT_EQ(j.Move(from, n), 0);
  EXPECT_EQ(j.EndFile(maint::kNoCut), 0);
  EXPECT_EQ(j.BeginFile(m.file.c_str(), 28), 0);
  EXPECT_EQ(j.Write("tail", 4), 0);
  EXPECT_EQ(j.EndFile(32), 0);
  EXPECT_EQ(j.Commit(), 0);
  m.committed = ReadFile(m.journal);
  m.result = "new!" + m.original.substr(8, 6) + m.original.substr(20, 10) +
             m.original.substr(40, 8) + "tail";
  return m;
}

TEST(JamMovesPowerLoss, TheFinishingAndItsOwnFinishingMayDieAnywhere) {
  StartLibrary();
  TempDir dir;
  const Moves m = MakeMoves(dir);
  auto finish = [&] { return maint::FinishJournal(m.journal.c_str()); };
  const std::vector<Death> deaths = DeathsOf(finish);
  ASSERT_EQ(ReadFile(m.file), m.result);
  for (int keep = 0; keep < 2; ++keep) {
    SCOPED_TRACE(kKeepNames[keep]);
    for (const Death& first : deaths) {
      m.Restore(m.original, m.committed);
      Die(first, kKeeps[keep], finish);
      const std::string file = ReadFile(m.file);
      if (!FileExists(m.journal)) {
        EXPECT_EQ(file, m.result) << "the journal went before the file was whole: " << Name(first);
        continue;
      }
      const std::string journal = ReadFile(m.journal);
      std::vector<Death> again = DeathsOf([&] {
        m.Restore(file, journal);
        return finish();
      });
      again.push_back({Call::kWrite, 0});  // and the next finishing not cut short
      for (const Death& second : again) {
        SCOPED_TRACE("dying at " + Name(first) + ", then at " + Name(second) + " of the next");
        m.Restore(file, journal);
        if (second.nth > 0) Die(second, kKeeps[keep], finish);
        ASSERT_EQ(finish(), 0) << MSGERRTEXT(msgbaseerr);
        ASSERT_EQ(ReadFile(m.file), m.result);
        EXPECT_FALSE(FileExists(m.journal));
      }
    }
  }
}

// A finishing that meets a failing or short call stops with an error and
// keeps its journal, unless the work is done (a trailer that cannot be
// read is no sign of a journal never committed); the next one ends it.
TEST(JamMovesPowerLoss, AFailingCallOfTheFinishingLosesNothing) {
  StartLibrary();
  TempDir dir;
  const Moves m = MakeMoves(dir);
  auto finish = [&] { return maint::FinishJournal(m.journal.c_str()); };
  const struct {
    Call call;
    faults::Mode mode;
  } sites[] = {{Call::kOpen, faults::Mode::kFail},   {Call::kRead, faults::Mode::kFail},
               {Call::kRead, faults::Mode::kShort},  {Call::kWrite, faults::Mode::kFail},
               {Call::kWrite, faults::Mode::kShort}, {Call::kSeek, faults::Mode::kFail},
               {Call::kSync, faults::Mode::kFail},   {Call::kDirSearch, faults::Mode::kFail},
               {Call::kAlloc, faults::Mode::kFail}};
  for (const Death& first : DeathsOf(finish)) {
    m.Restore(m.original, m.committed);
    Die(first, PowerLoss::kNone, finish);
    if (first.kind != Call::kWrite || !FileExists(m.journal)) continue;
    const std::string file = ReadFile(m.file), journal = ReadFile(m.journal);
    for (const auto& s : sites) {
      m.Restore(file, journal);
      faults::Reset();
      ASSERT_EQ(finish(), 0);
      const std::uint64_t calls = faults::Count(s.call);
      for (std::uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE("dying at " + Name(first) + ", then call " + std::to_string(nth) +
                     " of kind " + std::to_string(static_cast<int>(s.call)) + " failing");
        m.Restore(file, journal);
        faults::Reset();
        faults::Arm(s.call, nth, s.mode);
        msgbaseerr = ERR_NONE;
        const int rc = finish();
        const word err = msgbaseerr;
        faults::Reset();
        if (rc != 0) {
          EXPECT_NE(err, ERR_NONE) << "fails without a reason";
        }
        if (!FileExists(m.journal)) {
          ASSERT_EQ(ReadFile(m.file), m.result) << "the journal went before its work was done";
        }
        ASSERT_EQ(finish(), 0) << MSGERRTEXT(msgbaseerr);
        ASSERT_EQ(ReadFile(m.file), m.result);
      }
    }
  }
}

// A base whose pack moves texts far down, one of them by less than its own
// length (its source and the place it goes overlap), keeps the ones in
// between and drops the rest: letters 2 (a long text), 6 and 11 killed.
// Disordered, letter 3's text is a copy at the end of the .jdt, as a text
// rewritten is.
class JamPackPowerLoss : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    StartLibrary();
    tmpl_ = dir_ / "template";
    MSG* a = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, AREA_JAM);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 1; tag <= 16; ++tag) {
      const Letter l = MakeLetter(tag, tag == 2 ? 2600 : 1200 + 150 * tag);
      ASSERT_EQ(Post(a, l), 0);
      if (tag != 2 && tag != 6 && tag != 11) expect_.must[tag] = l;
    }
    for (std::uint32_t tag : {2, 6, 11}) ASSERT_EQ(a->api->KillMsg(a, FindLetter(a, tag)), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    if (!GetParam()) return;
    const std::uint32_t h3 = GetU32At(tmpl_ + ".jdx", 2 * 8 + 4);
    const std::string jdt = ReadFile(tmpl_ + ".jdt");
    WriteFile(tmpl_ + ".jdt", jdt + jdt.substr(GetU32At(tmpl_ + ".jhr", h3 + 60),
                                               GetU32At(tmpl_ + ".jhr", h3 + 64)));
    PatchU32(tmpl_ + ".jhr", h3 + 60, static_cast<std::uint32_t>(jdt.size()));
  }
  std::string Fresh() {
    const std::string path = dir_ / "base";
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr", ".jhr-journal"}) {
      std::remove((path + ext).c_str());
      if (FileExists(tmpl_ + ext)) WriteFile(path + ext, ReadFile(tmpl_ + ext));
    }
    return path;
  }
  void Verify(const std::string& path, const std::string& what) {
    std::vector<Seen> seen;
    word err = 0;
    ASSERT_TRUE(Snapshot(path, AREA_JAM, &seen, &err)) << what << ": " << MSGERRTEXT(err);
    for (const std::string& d : Compare(seen, expect_)) ADD_FAILURE() << what << ": " << d;
    ASSERT_EQ(MSGPACKAREA(path.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0) << what;
    for (const std::string& left : CheckArea(path, AREA_JAM)) ADD_FAILURE() << what << ": " << left;
  }

  TempDir dir_;
  std::string tmpl_;
  Expectation expect_;
};

TEST_P(JamPackPowerLoss, EveryWriteIsASafePlaceToLosePower) {
  auto pack = [](const std::string& p) {
    return MSGPACKAREA(p.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr);
  };
  const std::string path = Fresh();
  const std::vector<Death> deaths = DeathsOf([&] { return pack(path); });
  for (int keep = 0; keep < 2; ++keep) {
    for (const Death& d : deaths) {
      const std::string p = Fresh();
      Die(d, kKeeps[keep], [&] { return pack(p); });
      Verify(p, "power lost at " + Name(d) + ", " + kKeepNames[keep]);
    }
  }
}

// The journal is removed only once the files it wrote are on disk, and its
// removal made lasting before the job says it is done: a directory that
// cannot be synced is an error, not a pack.
TEST_P(JamPackPowerLoss, AJournalsRemovalThatCannotBeSyncedIsAnError) {
  const std::string path = Fresh();
  faults::Reset();
  ASSERT_EQ(MSGPACKAREA(path.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  const std::uint64_t syncs = faults::Count(Call::kSync);
  const std::string p = Fresh();
  faults::Reset();
  faults::Arm(Call::kSync, syncs, faults::Mode::kFail, 5, true);
  EXPECT_EQ(MSGPACKAREA(p.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  faults::Reset();
  EXPECT_FALSE(FileExists(p + ".jhr-journal"));
  Verify(p, "after the failing sync");
}

INSTANTIATE_TEST_SUITE_P(Bases, JamPackPowerLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "disordered" : "in_order";
                         });

}  // namespace
}  // namespace purlex::reliability
