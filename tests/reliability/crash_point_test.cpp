// Crashes at every point of an operation, replayed exactly: from the Nth
// write of the operation on, nothing reaches the disk any more (as when
// the process is killed just before that write), and the operation's
// handles are then dropped without a word to the files.
//
// After each such crash the area must open, every letter committed before
// the operation must read back intact (the one it was working on may be
// half done), and the library must go on working on what the crash left:
// a new letter is posted and a committed one killed under the lock, and
// both take effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "msgbase/maint/maint.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using faults::Call;

struct Op {
  const char* name;
  word type;
  bool lock;                           // the operation runs under Lock/Unlock
  std::function<int(MSG*)> run;        // 0 when it did its work
  std::vector<std::uint32_t> touches;  // letters it adds or removes
  std::uint32_t neighbour;             // a letter next to the change, killed afterwards
};

int KillTag(MSG* a, std::uint32_t tag) {
  const dword n = FindLetter(a, tag);
  return n ? a->api->KillMsg(a, n) : -1;
}

int ReplaceTag(MSG* a, std::uint32_t tag, const Letter& l) {
  const dword n = FindLetter(a, tag);
  MSGH* m = n ? a->api->OpenMsg(a, MSGMODE_CREATE, n) : nullptr;
  if (!m) return -1;
  XMSG h = HeaderOf(l);
  std::string ctrl = l.ctrl, text = l.text;
  const int rc =
      a->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), text.size(), text.size(),
                       ctrl.size() + 1, reinterpret_cast<byte*>(ctrl.data()));
  return a->api->CloseMsg(m) == 0 ? rc : -1;
}

// The numbers of an area whose open fails without an error code.
std::vector<dword> OpenedWithoutReason(const std::string& path, word type) {
  std::vector<dword> silent;
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  if (!area) return silent;
  for (dword n = 1; n <= area->high_msg && n <= 1000; ++n) {
    msgbaseerr = ERR_NONE;
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
    if (m)
      area->api->CloseMsg(m);
    else if (msgbaseerr == ERR_NONE)
      silent.push_back(n);
  }
  MSGDISCARDAREA(area);
  return silent;
}

// A scan's run of kills under one lock, the first message among them.
int KillThree(MSG* a) {
  int failed = 0;
  for (std::uint32_t tag : {1, 5, 4}) failed |= KillTag(a, tag);
  return failed;
}
// A purge's kills, all at once.
int KillAtOnce(MSG* a, std::initializer_list<std::uint32_t> tags) {
  std::vector<dword> numbers;
  for (const std::uint32_t tag : tags) numbers.push_back(FindLetter(a, tag));
  std::sort(numbers.begin(), numbers.end());
  if (numbers.front() == 0) return -1;
  maint::Job job(nullptr, nullptr, nullptr, nullptr);
  return maint::KillSetFor(a->type)(a, numbers, job);
}
int PostOne(MSG* a) { return Post(a, MakeLetter(200)); }
int KillFive(MSG* a) { return KillTag(a, 5); }
int ReplaceFour(MSG* a) { return ReplaceTag(a, 4, MakeLetter(201, 30)); }

std::vector<Op> Ops() {
  const word q = AREA_QUIMB, s = AREA_SDM | AREA_ECHO, j = AREA_JAM;
  return {
      {"quimb_post", q, false, PostOne, {200}, 6},
      {"quimb_post_locked", q, true, PostOne, {200}, 6},
      {"quimb_kill", q, false, KillFive, {5}, 4},
      {"quimb_kill_locked", q, true, KillFive, {5}, 4},
      {"quimb_kills_locked", q, true, KillThree, {1, 4, 5}, 6},
      // The first message, a run of two and one live between them.
      {"quimb_kill_set",
       q,
       true,
       [](MSG* a) {
         return KillAtOnce(a, {1, 4, 5});
       },
       {1, 4, 5},
       6},
      {"quimb_kill_set_last",
       q,
       true,
       [](MSG* a) {
         return KillAtOnce(a, {2, 6});
       },
       {2, 6},
       5},
      {"quimb_replace", q, false, ReplaceFour, {4, 201}, 2},
      {"quimb_purge",
       q,
       false,
       [](MSG* a) {
         QUIMBSETMAXMSG(a, a->num_msg, 1, 0xFFFFFFFF);
         return Post(a, MakeLetter(202));
       },
       {2, 202},
       1},
      {"jam_post", j, false, PostOne, {200}, 6},
      {"jam_post_locked", j, true, PostOne, {200}, 6},
      {"jam_kill", j, false, KillFive, {5}, 4},
      {"jam_kills_locked", j, true, KillThree, {1, 4, 5}, 6},
      {"jam_kill_set",
       j,
       true,
       [](MSG* a) {
         return KillAtOnce(a, {1, 4, 5});
       },
       {1, 4, 5},
       6},
      {"jam_replace", j, false, ReplaceFour, {4, 201}, 2},
      {"sdm_post", s, false, [](MSG* a) { return Post(a, MakeLetter(200)); }, {200}, 6},
  };
}

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

class CrashPoint : public ::testing::TestWithParam<Op> {
 protected:
  void SetUp() override {
    StartLibrary();
    tmpl_ = dir_ / "template";
    MSG* area = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, GetParam().type);
    ASSERT_NE(area, nullptr);
    // Six letters, the third killed: a free frame for reuse.
    for (std::uint32_t tag = 1; tag <= 6; ++tag) ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
    ASSERT_EQ(KillTag(area, 3), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
    for (std::uint32_t tag : {1, 2, 4, 5, 6}) fixture_[tag] = MakeLetter(tag);
  }

  // Runs the operation with every write from the nth on lost (0: none);
  // returns the writes it made.
  std::uint64_t Crash(const std::string& path, std::uint64_t nth) {
    const Op& op = GetParam();
    MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, op.type);
    EXPECT_NE(area, nullptr);
    if (!area) return 0;
    if (op.lock) {
      EXPECT_EQ(area->api->Lock(area), 0);
    }
    faults::Reset();
    if (nth) faults::Arm(Call::kWrite, nth, faults::Mode::kFail, 5, true);
    const int result = op.run(area);
    // Without a crash the operation must do its work, or no crash point
    // below says anything.
    if (!nth) {
      EXPECT_EQ(result, 0) << "the run without a crash fails: " << MSGERRTEXT(msgbaseerr);
    }
    if (op.lock) area->api->Unlock(area);
    const std::uint64_t writes = faults::Count(Call::kWrite);
    // The process dies here: nothing more is written, and nothing held in
    // memory survives.
    if (nth) {
      if (area->id == AREA_HANDLE_ID && MSGDISCARDAREA(area) != 0) area->api->CloseArea(area);
    } else {
      EXPECT_EQ(area->api->CloseArea(area), 0);
    }
    faults::Reset();
    return writes;
  }

  // After a crash at write nth: the letters, and the library at work.
  void Verify(const std::string& path, std::uint64_t nth) {
    const Op& op = GetParam();
    Expectation e;
    e.must = fixture_;
    for (std::uint32_t tag : op.touches) {
      e.must.erase(tag);
      e.may[tag] = tag == 201 ? MakeLetter(201, 30) : MakeLetter(tag);
    }
    std::vector<Seen> seen;
    word err = 0;
    // Read as a program that never takes the lock reads: along the links,
    // and through the index.
    for (bool by_index : {false, true}) {
      if (!Snapshot(path, op.type, &seen, &err, by_index)) {
        ADD_FAILURE() << "crash at write " << nth << ": the area no longer opens ("
                      << MSGERRTEXT(err) << ")";
        return;
      }
      for (const std::string& d : Compare(seen, e))
        ADD_FAILURE() << "crash at write " << nth << (by_index ? ", by index: " : ": ") << d;
    }
    for (dword n : OpenedWithoutReason(path, op.type))
      ADD_FAILURE() << "crash at write " << nth << ": message " << n
                    << " does not open, and the library gives no reason";
    const std::vector<std::string> left = CheckArea(path, op.type);
    if (!left.empty()) ++damaged_;
    // Space a crash loses is tolerable; a free chain that leads to a
    // message hands that message's frame to the next post.
    for (const std::string& problem : left)
      if (problem.find("both the message chain and the free chain") != std::string::npos ||
          problem.find("on the free chain but has frame_kind 0") != std::string::npos)
        ADD_FAILURE() << "crash at write " << nth << ": " << problem;

    // Work goes on: a new letter, and the committed letter next to the
    // change killed under the lock.
    MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, op.type);
    ASSERT_NE(area, nullptr);
    if (op.type & AREA_QUIMB) QUIMBSETMAXMSG(area, 0, 0, 0xFFFFFFFF);  // no purge now
    const int posted = Post(area, MakeLetter(900));
    const word post_err = msgbaseerr;
    int killed = -1;
    word kill_err = 0;
    if (area->api->Lock(area) == 0) {
      killed = KillTag(area, op.neighbour);
      kill_err = msgbaseerr;
      if (area->api->Unlock(area) != 0) killed = -1;
    }
    if (area->api->CloseArea(area) != 0) MSGDISCARDAREA(area);
    const std::string first = left.empty() ? "" : " (the check: " + left.front() + ")";
    auto refused = [&](const char* what, word code) {
      ADD_FAILURE() << "crash at write " << nth << ": the next " << what << " fails ("
                    << MSGERRTEXT(code) << ")" << first;
    };
    if (posted != 0) refused("post", post_err);
    if (killed != 0) refused("kill", kill_err);
    if (posted != 0 || killed != 0) return;
    e.must.erase(op.neighbour);
    e.must[900] = MakeLetter(900);
    ASSERT_TRUE(Snapshot(path, op.type, &seen));
    for (const std::string& d : Compare(seen, e))
      ADD_FAILURE() << "crash at write " << nth << ", then a post and a kill: " << d;
  }

  TempDir dir_;
  std::string tmpl_;
  std::map<std::uint32_t, Letter> fixture_;
  int damaged_ = 0;
};

TEST_P(CrashPoint, EveryWriteIsASafePlaceToDie) {
  const Op& op = GetParam();
  const word type = op.type;
  const std::string clean = dir_ / "clean";
  CopyArea(tmpl_, clean, type);
  const std::uint64_t writes = Crash(clean, 0);
  ASSERT_GE(writes, 1u) << "the operation wrote nothing: there is no point to crash at";
  for (std::uint64_t nth = 1; nth <= writes; ++nth) {
    // CRASH_AT=n replays that crash only (to trace it).
    if (std::getenv("CRASH_AT") && std::to_string(nth) != std::getenv("CRASH_AT")) continue;
    const std::string path = dir_ / ("crash" + std::to_string(nth));
    CopyArea(tmpl_, path, type);
    Crash(path, nth);
    Verify(path, nth);
  }
  std::printf("crash points %s: %llu (every write), %d left damage the check reports\n", op.name,
              static_cast<unsigned long long>(writes), damaged_);
}

INSTANTIATE_TEST_SUITE_P(Ops, CrashPoint, ::testing::ValuesIn(Ops()),
                         [](const ::testing::TestParamInfo<Op>& i) { return i.param.name; });

}  // namespace
}  // namespace purlex::reliability
