// The maintenance jobs against crashes and faults.  Each job is replayed
// dying before every write it makes (from that write on nothing reaches
// the disk), killed with SIGKILL at random moments, and run with each of
// its system calls and allocations failing in turn.  Afterwards the area
// opens, every letter that was there is there exactly once and byte for
// byte (only those the job itself removes may be missing), and a new run
// of the job finishes with a sound area.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "msgbase/quimb/quimb_maint.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using faults::Call;

struct JobCase {
  const char* name;
  word type;
  std::function<void(const std::string& path)> damage;  // after the letters; may be null
  std::function<sword(const std::string& path)> run;
  std::vector<std::uint32_t> removes = {};  // letters the job takes away
  std::vector<std::uint32_t> hidden = {};   // letters the damage hides until the job is done
  bool mendable = false;                    // a cut-short run may leave damage for repair
  std::vector<const char*> backed_up = {};  // files a copy of the original is kept of
  std::uint32_t more = 0;  // letters from 500 on, every other one local: a larger job
};

std::uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

sword Pack(const std::string& p, word t) {
  return MSGPACKAREA(p.c_str(), t, nullptr, nullptr, nullptr, nullptr);
}
sword Repair(const std::string& p, word t) {
  return MSGREPAIRAREA(p.c_str(), t, nullptr, nullptr, nullptr, nullptr);
}
sword Purge(const std::string& p, word t, dword flags) {
  MSGMAINTOPTS o{};
  // The fuller callback, so that the reads made for it fail too.
  o.flags = flags | MAINT_WITH_CHOSEN_MESSAGE;
  o.chosen_message = [](void*, MSG*, const MSGPURGEMESSAGE*) {};
  o.filters = PURGE_ATTR;
  o.attr_mask = ATTR_LOCAL;
  return MSGPURGEAREA(p.c_str(), t, &o, nullptr, nullptr, nullptr);
}

// A Quimb job writing the index in runs of two: a journal of many records.
sword InRunsOfTwo(const std::function<sword()>& job) {
  quimb::SetIndexRun(2);
  const sword rc = job();
  quimb::SetIndexRun(0);
  return rc;
}

const word kQ = AREA_QUIMB, kS = AREA_SDM | AREA_ECHO;

// A JAM base whose headers and texts are out of number order: letter 4's
// header grown (written anew at the end of the .jhr), letter 2's text
// copied to the end of the .jdt and its header pointed there.
void Disorder(const std::string& p) {
  MSG* a = MSGOPENAREA(p.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 4);
  ASSERT_NE(m, nullptr);
  XMSG h;
  ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  std::snprintf(reinterpret_cast<char*>(h.to), sizeof h.to, "%s", "A name longer than before");
  ASSERT_EQ(a->api->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  a->api->CloseMsg(m);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  const std::uint32_t h2 = GetU32At(p + ".jdx", 8 + 4);
  const std::string jdt = ReadFile(p + ".jdt");
  WriteFile(p + ".jdt",
            jdt + jdt.substr(GetU32At(p + ".jhr", h2 + 60), GetU32At(p + ".jhr", h2 + 64)));
  PatchU32(p + ".jhr", h2 + 60, static_cast<std::uint32_t>(jdt.size()));
}

std::vector<JobCase> Cases() {
  return {
      {"quimb_pack", kQ, nullptr, [](auto& p) { return Pack(p, kQ); }, {}},
      {"quimb_pack_disordered", kQ, [](auto& p) { testing::QuimbMoveFrameToEnd(p, 3); },
       [](auto& p) { return Pack(p, kQ); }},
      {"quimb_pack_in_runs",
       kQ,
       nullptr,
       [](auto& p) { return InRunsOfTwo([&] { return Pack(p, kQ); }); },
       {}},
      {"quimb_repair",
       kQ,
       [](auto& p) { testing::PatchU32(p + ".sqi", 12, 0); },  // letter 2 named by no entry
       [](auto& p) { return Repair(p, kQ); },
       {},
       {2},
       false,
       {".sqd", ".sqi"}},
      {"quimb_repair_in_runs",
       kQ,
       [](auto& p) { testing::PatchU32(p + ".sqi", 12, 0); },
       [](auto& p) { return InRunsOfTwo([&] { return Repair(p, kQ); }); },
       {},
       {2},
       false,
       {".sqd", ".sqi"}},
      {"quimb_purge", kQ, nullptr, [](auto& p) { return Purge(p, kQ, 0); }, {2, 5}, {}, true},
      {"quimb_purge_pack",
       kQ,
       nullptr,
       [](auto& p) { return Purge(p, kQ, MAINT_PACK_AFTER); },
       {2, 5},
       {},
       true},
      {"jam_pack", AREA_JAM, nullptr, [](auto& p) { return Pack(p, AREA_JAM); }, {}},
      {"jam_pack_disordered", AREA_JAM, Disorder, [](auto& p) { return Pack(p, AREA_JAM); }, {}},
      {"jam_purge",
       AREA_JAM,
       nullptr,
       [](auto& p) { return Purge(p, AREA_JAM, MAINT_PACK_AFTER); },
       {2, 5}},
      {"jam_renumber",
       AREA_JAM,
       nullptr,
       [](auto& p) {
         return MSGRENUMBERAREA(p.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr);
       },
       {}},
      {"jam_repair",
       AREA_JAM,
       [](auto& p) { PatchU32(p + ".jdx", 12, 99999); },
       [](auto& p) { return Repair(p, AREA_JAM); },
       {},
       {2},
       false,
       {".jhr", ".jdx"}},
      {"sdm_purge", kS, nullptr, [](auto& p) { return Purge(p, kS, 0); }, {2, 5}},
      // Enough kills for the unlinks to share out.
      {"sdm_purge_batch",
       kS,
       nullptr,
       [](auto& p) { return Purge(p, kS, 0); },
       {2, 5},
       {},
       false,
       {},
       40},
      {"sdm_renumber",
       kS,
       nullptr,
       [](auto& p) { return MSGRENUMBERAREA(p.c_str(), kS, nullptr, nullptr, nullptr, nullptr); },
       {}},
      {"sdm_repair",
       kS,
       [](auto& p) { WriteFile(p + "/40.msg", "short"); },
       [](auto& p) { return Repair(p, kS); },
       {}},
  };
}

// Whether one of file.bak, file.bak.1, ... holds what the original held.
bool HasCopyOfOriginal(const std::string& file, const std::string& original) {
  const std::string want = ReadFile(original);
  for (int i = 0; i < 10; ++i) {
    const std::string copy = file + ".bak" + (i ? "." + std::to_string(i) : "");
    if (FileExists(copy) && ReadFile(copy) == want) return true;
  }
  return false;
}

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class MaintSafety : public ::testing::TestWithParam<JobCase> {
 public:
  void SetUp() override {
    StartLibrary();
    tmpl_ = dir_ / "template";
    const JobCase& c = GetParam();
    MSG* a = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, c.type);
    ASSERT_NE(a, nullptr);
    // Six letters, 2 and 5 local (the purge takes them), 3 killed: a free
    // frame, a gap in the numbers.
    for (std::uint32_t tag = 1; tag <= 6; ++tag)
      ASSERT_EQ(Post(a, MakeLetter(tag, 0, tag == 2 || tag == 5 ? ATTR_LOCAL : 0)), 0);
    ASSERT_EQ(a->api->KillMsg(a, FindLetter(a, 3)), 0);
    for (std::uint32_t tag = 500; tag < 500 + c.more; ++tag)
      ASSERT_EQ(Post(a, MakeLetter(tag, 0, tag % 2 ? 0 : ATTR_LOCAL)), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    if (c.damage) c.damage(tmpl_);
    for (std::uint32_t tag : {1, 2, 4, 5, 6})
      expect_.must[tag] = MakeLetter(tag, 0, tag == 2 || tag == 5 ? ATTR_LOCAL : 0);
    std::vector<std::uint32_t> removes = c.removes;
    for (std::uint32_t tag = 500; tag < 500 + c.more; ++tag) {
      expect_.must[tag] = MakeLetter(tag, 0, tag % 2 ? 0 : ATTR_LOCAL);
      if (tag % 2 == 0 && !c.removes.empty()) removes.push_back(tag);
    }
    for (std::uint32_t tag : removes) {
      expect_.may[tag] = expect_.must[tag];
      expect_.must.erase(tag);
    }
  }

  std::string Fresh(const std::string& name) {
    const std::string path = dir_ / name;
    const word type = GetParam().type;
    if (type & AREA_JAM) {
      for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr", ".jhr-journal"}) {
        std::remove((path + ext).c_str());
        if (FileExists(tmpl_ + ext)) WriteFile(path + ext, ReadFile(tmpl_ + ext));
      }
      return path;
    }
    RemoveTree(path);
    CopyArea(tmpl_, path, type);
    return path;
  }

  // What a job that was cut short left: every letter once and intact; a
  // new run finishes and leaves a sound area with the job's work done.
  void Verify(const std::string& path, const std::string& what) {
    const JobCase& c = GetParam();
    // Until the next open finishes it, a journal left behind is all the
    // check names: the files under it are half the one base, half the other.
    const std::string journal = path + (c.type & AREA_JAM ? ".jhr" : ".sqd") + "-journal";
    if (!(c.type & AREA_SDM) && FileExists(journal)) {
      const std::vector<std::string> named = CheckArea(path, c.type);
      if (named.size() != 1 || named[0].find("cut short") == std::string::npos)
        ADD_FAILURE() << what << ": the check does not name the job left unfinished";
    }
    std::vector<Seen> seen;
    word err = 0;
    if (!Snapshot(path, c.type, &seen, &err)) {
      ADD_FAILURE() << what << ": the area no longer opens (" << MSGERRTEXT(err) << ")";
      return;
    }
    Expectation before = expect_;
    for (std::uint32_t tag : c.hidden) {
      before.may[tag] = before.must[tag];
      before.must.erase(tag);
    }
    for (const std::string& d : Compare(seen, before)) ADD_FAILURE() << what << ": " << d;
    // Kills under the lock that were cut short may leave what the check
    // names (frames on no chain, counts past the index); repair mends it.
    if (c.mendable && !CheckArea(path, c.type).empty()) {
      ++mended_;
      if (MSGREPAIRAREA(path.c_str(), c.type, nullptr, nullptr, nullptr, nullptr) != 0)
        ADD_FAILURE() << what << ": repair fails (" << MSGERRTEXT(msgbaseerr) << ")";
    }
    if (c.run(path) != 0) {
      ADD_FAILURE() << what << ": the next run fails (" << MSGERRTEXT(msgbaseerr) << ")";
      return;
    }
    for (const std::string& left : CheckArea(path, c.type))
      ADD_FAILURE() << what << ", then a new run: " << left;
    for (const char* ext : c.backed_up)
      if (!HasCopyOfOriginal(path + ext, tmpl_ + ext))
        ADD_FAILURE() << what << ", then a new run: no copy of the original " << ext << " kept";
    Expectation done = expect_;
    done.may.clear();
    ASSERT_TRUE(Snapshot(path, c.type, &seen));
    for (const std::string& d : Compare(seen, done))
      ADD_FAILURE() << what << ", then a new run: " << d;
  }

  void TearDown() override {
    if (mended_)
      std::printf("  %s: %d cut-short runs left damage that repair mended\n", GetParam().name,
                  mended_);
  }

  TempDir dir_;
  std::string tmpl_;
  Expectation expect_;
  int mended_ = 0;
};

// Runs the job once for each call of the kind that a clean run makes,
// with arm(nth) making that call the moment of the crash, and looks at
// what each crash left.
void CrashesAtEveryCall(MaintSafety& t, Call call, void (*arm)(std::uint64_t nth),
                        const char* what) {
  const JobCase& c = t.GetParam();
  faults::Reset();
  ASSERT_EQ(c.run(t.Fresh("clean")), 0);
  const std::uint64_t calls = faults::Count(call);
  for (std::uint64_t nth = 1; nth <= calls; ++nth) {
    const std::string path = t.Fresh("crash");
    faults::Reset();
    arm(nth);
    c.run(path);
    faults::Reset();
    t.Verify(path, what + std::to_string(nth));
  }
}

TEST_P(MaintSafety, EveryWriteIsASafePlaceToDie) {
  CrashesAtEveryCall(
      *this, Call::kWrite,
      [](std::uint64_t nth) { faults::Arm(Call::kWrite, nth, faults::Mode::kFail, 5, true); },
      "crash before write ");
}

// The same for the opens, creations, renames and removals, every call
// failing from there on: a death at any of them (a removal in the middle
// of a batch among them) leaves every letter once, or gone when the job
// takes it away.
TEST_P(MaintSafety, EveryOpenOrRemovalIsASafePlaceToDie) {
  CrashesAtEveryCall(
      *this, Call::kOpen, [](std::uint64_t nth) { faults::ArmDeath(Call::kOpen, nth); },
      "death at open or removal ");
}

TEST_P(MaintSafety, EveryFailingCallGivesAnErrorAndLosesNothing) {
  const JobCase& c = GetParam();
  struct Site {
    Call call;
    faults::Mode mode;
    const char* name;
  };
  const Site sites[] = {{Call::kRead, faults::Mode::kFail, "read"},
                        {Call::kRead, faults::Mode::kShort, "short read"},
                        {Call::kWrite, faults::Mode::kFail, "write"},
                        {Call::kWrite, faults::Mode::kShort, "short write"},
                        {Call::kCopy, faults::Mode::kFail, "copy"},
                        {Call::kCopy, faults::Mode::kShort, "short copy"},
                        {Call::kSync, faults::Mode::kFail, "sync"},
                        {Call::kOpen, faults::Mode::kFail, "open or rename"},
                        {Call::kDirSearch, faults::Mode::kFail, "directory"},
                        {Call::kSeek, faults::Mode::kFail, "seek"},
                        {Call::kLock, faults::Mode::kFail, "lock"},
                        {Call::kAlloc, faults::Mode::kFail, "alloc"}};
  faults::Reset();
  ASSERT_EQ(c.run(Fresh("clean")), 0);
  std::uint64_t counts[static_cast<int>(Call::kCount)];
  for (int k = 0; k < static_cast<int>(Call::kCount); ++k)
    counts[k] = faults::Count(static_cast<Call>(k));
  for (const Site& s : sites) {
    for (std::uint64_t nth = 1; nth <= counts[static_cast<int>(s.call)]; ++nth) {
      const std::string path = Fresh("fault");
      const std::string what = std::string(s.name) + " #" + std::to_string(nth);
      faults::Reset();
      faults::Arm(s.call, nth, s.mode);
      msgbaseerr = ERR_NONE;
      const sword rc = c.run(path);
      const word err = msgbaseerr;
      const bool fired = !faults::Pending();
      faults::Reset();
      if (rc != 0 && err == ERR_NONE) ADD_FAILURE() << what << ": fails without a reason";
      if (rc != 0 && s.call == Call::kAlloc && err != ERR_NO_MEMORY)
        ADD_FAILURE() << what << ": fails with " << MSGERRTEXT(err) << ", not out of memory";
      if (!fired) continue;
      Verify(path, what);
    }
  }
}

// SIGKILL at random moments of a job on a larger area.
TEST_P(MaintSafety, KilledAtRandomTheAreaStaysWhole) {
  const JobCase& c = GetParam();
  {
    MSG* a = MSGOPENAREA(tmpl_.c_str(), AREAMODE_EXISTING, c.type);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 100; tag < 400; ++tag) {
      ASSERT_EQ(Post(a, MakeLetter(tag, 0, tag % 7 == 0 ? ATTR_LOCAL : 0)), 0);
      expect_.must[tag] = MakeLetter(tag, 0, tag % 7 == 0 ? ATTR_LOCAL : 0);
      if (tag % 7 == 0 && !c.removes.empty()) {
        expect_.may[tag] = expect_.must[tag];
        expect_.must.erase(tag);
      }
    }
    ASSERT_EQ(a->api->CloseArea(a), 0);
  }
  const std::uint64_t start = NowUs();
  ASSERT_EQ(c.run(Fresh("timed")), 0);
  const std::uint64_t took = NowUs() - start + 1;
  Rng rng(17);
  for (int round = 0; round < 12; ++round) {
    const std::string path = Fresh("killed");
    const int pid = SpawnChild([&] { return c.run(path) == 0 ? 0 : 1; });
    usleep(static_cast<useconds_t>(rng.Below(static_cast<std::uint32_t>(took))));
    kill(pid, SIGKILL);
    WaitChild(pid);
    Verify(path, "killed in round " + std::to_string(round));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, MaintSafety, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<JobCase>& i) { return i.param.name; });

}  // namespace
}  // namespace purlex::reliability
