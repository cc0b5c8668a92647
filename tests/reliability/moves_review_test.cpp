// Bytes moved in place down a file (a JAM pack's texts down the .jdt, a
// Quimb pack's frames down the .sqd), against a power loss: the process
// dies before a write or a sync, and every write it made that no sync had
// committed is gone (or all of them but the last to each file).  A mark
// must never reach the disk before the bytes it vouches for, nor the
// journal go before the files it wrote; whatever the loss leaves, the
// next finishing (itself cut short and lost again, too) ends with every
// message there once and byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"
#include "support/faults.h"
#include "tests/testlib/moves_journals.h"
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

// A finishing test's file and journal, and what they hold before and after.
struct Moves {
  std::string file, journal, original, committed, result;
  void Restore(const std::string& f, const std::string& j) const {
    WriteFile(file, f);
    WriteFile(journal, j);
  }
};

// The journals of the finishing tests, a JAM pack's or a Quimb pack's.
Moves MakeJournal(const TempDir& dir, bool pieces) {
  Moves m{dir / (pieces ? "base.sqd" : "base.jdt"),
          dir / (pieces ? "base.sqd-journal" : "base.jhr-journal"), "", "", ""};
  const testing::MovesJournal j = pieces ? testing::MakePiecesJournal(m.file, m.journal)
                                         : testing::MakeMovesJournal(m.file, m.journal);
  m.original = j.original;
  m.committed = j.committed;
  m.result = j.result;
  return m;
}

class MovesPowerLoss : public ::testing::TestWithParam<bool> {};

TEST_P(MovesPowerLoss, TheFinishingAndItsOwnFinishingMayDieAnywhere) {
  StartLibrary();
  TempDir dir;
  const Moves m = MakeJournal(dir, GetParam());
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
TEST_P(MovesPowerLoss, AFailingCallOfTheFinishingLosesNothing) {
  StartLibrary();
  TempDir dir;
  const Moves m = MakeJournal(dir, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Tables, MovesPowerLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "pieces" : "moves";
                         });

// A base whose pack moves texts (JAM) or frames' data between their new
// headers (Quimb) far down, one of them by less than its own length (its
// source and the place it goes overlap), keeps the ones in between and
// drops the rest: letters 2, 6 and 11 killed.  Disordered, letter 3's
// text or frame is a copy at the end of the .jdt or .sqd (its first place
// left to nothing), as one rewritten is: it cannot move, those after it
// still do.
struct PackCase {
  word type;
  bool disordered;
};

void PrintTo(const PackCase& c, std::ostream* os) {
  *os << (c.type == AREA_JAM ? "JAM" : "Quimb") << (c.disordered ? ", disordered" : "");
}

class PackPowerLoss : public ::testing::TestWithParam<PackCase> {
 protected:
  void SetUp() override {
    StartLibrary();
    tmpl_ = dir_ / "template";
    const word type = GetParam().type;
    MSG* a = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, type);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 1; tag <= 16; ++tag) {
      const Letter l = MakeLetter(tag, tag == 2 ? 1500 : 1200 + 150 * tag);
      ASSERT_EQ(Post(a, l), 0);
      if (tag != 2 && tag != 6 && tag != 11) expect_.must[tag] = l;
    }
    for (std::uint32_t tag : {2, 6, 11}) ASSERT_EQ(a->api->KillMsg(a, FindLetter(a, tag)), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    if (GetParam().disordered)
      (type == AREA_JAM ? DisorderJam() : testing::QuimbMoveFrameToEnd(tmpl_, 2));
  }
  void DisorderJam() {
    const std::uint32_t h3 = GetU32At(tmpl_ + ".jdx", 2 * 8 + 4);
    const std::string jdt = ReadFile(tmpl_ + ".jdt");
    WriteFile(tmpl_ + ".jdt", jdt + jdt.substr(GetU32At(tmpl_ + ".jhr", h3 + 60),
                                               GetU32At(tmpl_ + ".jhr", h3 + 64)));
    PatchU32(tmpl_ + ".jhr", h3 + 60, static_cast<std::uint32_t>(jdt.size()));
  }
  std::string Journal(const std::string& path) const {
    return path + (GetParam().type == AREA_JAM ? ".jhr-journal" : ".sqd-journal");
  }
  std::string Fresh() {
    const std::string path = dir_ / "base";
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr", ".sqd", ".sqi"}) {
      std::remove((path + ext).c_str());
      if (FileExists(tmpl_ + ext)) WriteFile(path + ext, ReadFile(tmpl_ + ext));
    }
    std::remove(Journal(path).c_str());
    return path;
  }
  int Pack(const std::string& p) const {
    return MSGPACKAREA(p.c_str(), GetParam().type, nullptr, nullptr, nullptr, nullptr);
  }
  // A Quimb pack of the base it packed writes it again byte for byte: so
  // must one of what the power loss left.
  void Packed(const std::string& path) {
    if (GetParam().type == AREA_QUIMB) packed_ = ReadFile(path + ".sqd") + ReadFile(path + ".sqi");
  }
  void Verify(const std::string& path, const std::string& what) {
    const word type = GetParam().type;
    std::vector<Seen> seen;
    word err = 0;
    ASSERT_TRUE(Snapshot(path, type, &seen, &err)) << what << ": " << MSGERRTEXT(err);
    for (const std::string& d : Compare(seen, expect_)) ADD_FAILURE() << what << ": " << d;
    ASSERT_EQ(Pack(path), 0) << what;
    for (const std::string& left : CheckArea(path, type)) ADD_FAILURE() << what << ": " << left;
    if (type == AREA_QUIMB) {
      EXPECT_EQ(ReadFile(path + ".sqd") + ReadFile(path + ".sqi"), packed_) << what;
    }
  }

  TempDir dir_;
  std::string tmpl_, packed_;
  Expectation expect_;
};

TEST_P(PackPowerLoss, EveryWriteIsASafePlaceToLosePower) {
  const std::string path = Fresh();
  const std::vector<Death> deaths = DeathsOf([&] { return Pack(path); });
  Packed(path);
  // Bytes moved, not only carried: more syncs than the journal's and the
  // files' own, for the marks between the moves.
  std::size_t syncs = 0;
  for (const Death& d : deaths) syncs += d.kind == Call::kSync;
  EXPECT_GE(syncs, 8u);
  for (int keep = 0; keep < 2; ++keep) {
    for (const Death& d : deaths) {
      const std::string p = Fresh();
      Die(d, kKeeps[keep], [&] { return Pack(p); });
      Verify(p, "power lost at " + Name(d) + ", " + kKeepNames[keep]);
    }
  }
}

// The journal is removed only once the files it wrote are on disk, and its
// removal made lasting before the job says it is done: a directory that
// cannot be synced is an error, not a pack.
TEST_P(PackPowerLoss, AJournalsRemovalThatCannotBeSyncedIsAnError) {
  const std::string path = Fresh();
  faults::Reset();
  ASSERT_EQ(Pack(path), 0);
  Packed(path);
  const std::uint64_t syncs = faults::Count(Call::kSync);
  const std::string p = Fresh();
  faults::Reset();
  faults::Arm(Call::kSync, syncs, faults::Mode::kFail, 5, true);
  EXPECT_EQ(Pack(p), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  faults::Reset();
  EXPECT_FALSE(FileExists(Journal(p)));
  Verify(p, "after the failing sync");
}

INSTANTIATE_TEST_SUITE_P(Bases, PackPowerLoss,
                         ::testing::Values(PackCase{AREA_JAM, false}, PackCase{AREA_JAM, true},
                                           PackCase{AREA_QUIMB, false}, PackCase{AREA_QUIMB, true}),
                         [](const ::testing::TestParamInfo<PackCase>& i) {
                           return std::string(i.param.type == AREA_JAM ? "jam_" : "quimb_") +
                                  (i.param.disordered ? "disordered" : "in_order");
                         });

}  // namespace
}  // namespace purlex::reliability
