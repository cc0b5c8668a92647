// The fault sweep: every main operation of both drivers, with each of its
// system calls and heap allocations failing in turn, one per run.
//
// A clean run of the operation counts its calls of one kind; then call 1,
// 2, ... N of that kind fails (or, for reads and writes, comes back short)
// in a run of its own, each on a fresh copy of the same area.  Every run
// must give a failure code that fits the fault (ERR_NO_MEMORY for the
// heap), leak nothing, and leave an area that opens again in which every
// letter committed before the operation reads back intact; only what the
// operation itself adds or removes may be missing or incomplete.  An
// operation that reports success must have done its work, and leave an
// area the integrity check passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/maint/maint.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using faults::Call;
using faults::Mode;

// How a site fails: that call alone, that call alone coming back short,
// or that call and every later one of its kind (a disk that has gone bad;
// it defeats retries).
enum class Variant { kOnce, kShort, kFromThenOn };

// msgbaseerr before each operation, to tell a code it set from none.
constexpr word kUnset = 0x5A5A;

struct OpRun {
  std::string path;
  word type = 0;
  MSG* area = nullptr;
  MSGH* msg = nullptr;
  // What the operation may change: after success these letters are there
  // and those tags gone; after a failure either may be half done.
  std::vector<Letter> adds;
  std::vector<std::uint32_t> removes;
  dword number = 0;            // the message the operation works on
  std::vector<dword> numbers;  // or the messages
  std::string wrong;           // a success that did not do its work, if any
};

// A fault the sweep found that waits for its fix (FINDINGS.md: id): a line
// from a site of this kind and mode that holds the text.
struct Known {
  const char* site;  // "write short #", "alloc #", ...
  const char* text;
  const char* id;
};

struct Case {
  const char* name;
  word type;
  std::function<bool(OpRun&)> before;  // unfaulted set-up
  std::function<bool(OpRun&)> op;      // under the fault; true on success
  std::vector<word> io_errors;         // codes that fit an I/O fault
  bool may_keep_code = false;          // a failure the API defines without a code
  bool fresh = false;                  // makes a new area: no letters before
  std::vector<Known> known = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool Valid(MSG* area) { return area && area->id == AREA_HANDLE_ID; }

dword NumberOf(MSG* area, std::uint32_t tag) {
  for (const Seen& s : ReadAll(area))
    if (TagOf(s.subject) == static_cast<std::int64_t>(tag)) return s.number;
  return 0;
}

bool Open(OpRun& r) {
  r.area = MSGOPENAREA(r.path.c_str(), AREAMODE_EXISTING, r.type);
  return r.area != nullptr;
}

bool OpenLocked(OpRun& r) { return Open(r) && r.area->api->Lock(r.area) == 0; }

// Closes whatever the run left open, without faults.
void CloseAll(OpRun& r) {
  if (r.msg && r.area && Valid(r.area)) r.area->api->CloseMsg(r.msg);
  r.msg = nullptr;
  if (!Valid(r.area)) return;  // a handle the library gave up
  if (r.area->locked) r.area->api->Unlock(r.area);
  if (r.area->api->CloseArea(r.area) != 0) MSGDISCARDAREA(r.area);
  r.area = nullptr;
}

// The program's reading of one message: open, sizes, header, control
// information and text.
bool ReadLetter(OpRun& r, std::uint32_t tag) {
  MSGH* m = r.area->api->OpenMsg(r.area, MSGMODE_READ, r.number);
  if (!m) return false;
  // The length queries have no failure value: a 0 that comes with an
  // error code is how they report one.
  msgbaseerr = kUnset;
  const dword ctrl_len = r.area->api->GetCtrlLen(m);
  const word ctrl_err = msgbaseerr;
  msgbaseerr = kUnset;
  const dword text_len = r.area->api->GetTextLen(m);
  const word text_err = msgbaseerr;
  for (word err : {ctrl_err, text_err}) {
    if (err != kUnset && err != ERR_NONE && (ctrl_len == 0 || text_len == 0)) {
      r.area->api->CloseMsg(m);
      msgbaseerr = err;
      return false;
    }
  }
  XMSG h;
  std::vector<byte> ctrl(ctrl_len + 1), text(text_len + 1);
  const dword got = r.area->api->ReadMsg(m, &h, 0, text_len, text.data(), ctrl_len, ctrl.data());
  const word err = msgbaseerr;
  const bool closed = r.area->api->CloseMsg(m) == 0;
  if (got == 0xFFFFFFFFu) msgbaseerr = err;
  if (got == 0xFFFFFFFFu || !closed) return false;
  // Fewer text bytes than the length said is an answer the caller sees.
  if (got < text_len) return true;
  Seen s;
  h.subj[sizeof h.subj - 1] = 0;
  s.subject = reinterpret_cast<const char*>(h.subj);
  s.attr = h.attr;
  s.ok = true;
  s.text.assign(reinterpret_cast<const char*>(text.data()), got);
  ctrl[ctrl_len] = 0;
  s.ctrl = reinterpret_cast<const char*>(ctrl.data());
  if (!Intact(s, MakeLetter(tag))) r.wrong = "the read reported success but gave wrong data";
  return true;
}

// Writes the last letter of r.adds as message number (0: a new one),
// answering replyto.
bool WriteLetter(OpRun& r, dword number, UMSGID replyto) {
  MSGH* m = r.area->api->OpenMsg(r.area, MSGMODE_CREATE, number);
  if (!m) return false;
  XMSG h = HeaderOf(r.adds.back());
  h.replyto = replyto;
  std::string ctrl = r.adds.back().ctrl, text = r.adds.back().text;
  const bool ok = r.area->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), text.size(),
                                        text.size(), ctrl.size() + 1,
                                        reinterpret_cast<byte*>(ctrl.data())) == 0;
  return r.area->api->CloseMsg(m) == 0 && ok;
}

// A set-up that opens the area (and locks it) and finds the letter the
// operation works on.
std::function<bool(OpRun&)> Target(std::uint32_t tag, bool lock = false) {
  return [tag, lock](OpRun& r) {
    if (!(lock ? OpenLocked(r) : Open(r))) return false;
    r.number = NumberOf(r.area, tag);
    return r.number != 0;
  };
}

const std::vector<word> kReadErrors = {ERR_BAD_FILE, ERR_NO_ENTRY};
const std::vector<word> kKillErrors = {ERR_BAD_FILE, ERR_NO_ENTRY, ERR_NO_DISK_SPACE};
const std::vector<word> kWriteErrors = {ERR_BAD_FILE, ERR_NO_DISK_SPACE, ERR_NO_ENTRY, ERR_LOCKED};

// The operations every driver with a base file and a lock has; the Quimb
// purge joins them for Quimb bases.
std::vector<Case> BaseCases(word q) {
  auto open_area = [](OpRun& r) { return Open(r); };
  auto post = [](std::uint32_t tag) {
    return [tag](OpRun& r) {
      r.adds.push_back(MakeLetter(tag, 40));
      return Post(r.area, r.adds.back()) == 0;
    };
  };
  auto kill_tag = [](std::uint32_t tag) {
    return [tag](OpRun& r) {
      r.removes.push_back(tag);
      return r.area->api->KillMsg(r.area, r.number) == 0;
    };
  };
  // Changes made under the lock, which the operation then commits.
  auto locked_changes = [](OpRun& r) {
    if (!OpenLocked(r)) return false;
    r.removes.push_back(2);
    r.adds.push_back(MakeLetter(205, 40));
    return r.area->api->KillMsg(r.area, NumberOf(r.area, 2)) == 0 &&
           Post(r.area, r.adds.back()) == 0;
  };
  return {
      {"open", q, [](OpRun&) { return true; }, open_area, {ERR_BAD_FILE, ERR_NO_ENTRY}},
      {"create",
       q,
       [](OpRun&) { return true; },
       [](OpRun& r) {
         r.area = MSGOPENAREA(r.path.c_str(), AREAMODE_CREATE_IF_MISSING, r.type);
         return r.area != nullptr;
       },
       {ERR_BAD_FILE, ERR_NO_ENTRY, ERR_NO_DISK_SPACE},
       false,
       true},
      {"lock",
       q,
       open_area,
       [](OpRun& r) { return r.area->api->Lock(r.area) == 0; },
       {ERR_BAD_FILE, ERR_LOCKED},
       true},
      {"read", q, Target(5), [](OpRun& r) { return ReadLetter(r, 5); }, kReadErrors, true},
      {"read_locked", q, Target(5, true), [](OpRun& r) { return ReadLetter(r, 5); }, kReadErrors,
       true},
      {"write", q, open_area, post(200), kWriteErrors},
      {"write_locked", q, OpenLocked, post(201), kWriteErrors},
      {"append", q,
       [](OpRun& r) {
         if (!Open(r)) return false;
         r.adds.push_back(MakeLetter(202, 150));
         r.msg = r.area->api->OpenMsg(r.area, MSGMODE_CREATE, 0);
         XMSG h = HeaderOf(r.adds.back());
         std::string ctrl = r.adds.back().ctrl, text = r.adds.back().text;
         return r.msg &&
                r.area->api->WriteMsg(r.msg, 0, &h, reinterpret_cast<byte*>(text.data()), 20, 150,
                                      ctrl.size() + 1, reinterpret_cast<byte*>(ctrl.data())) == 0;
       },
       [](OpRun& r) {
         std::string text = r.adds.back().text;
         bool ok = true;
         for (std::size_t at = 20; ok && at < text.size(); at += 65)
           ok = r.area->api->WriteMsg(r.msg, 1, nullptr, reinterpret_cast<byte*>(text.data() + at),
                                      std::min<std::size_t>(65, text.size() - at), 0, 0,
                                      nullptr) == 0;
         const bool closed = r.area->api->CloseMsg(r.msg) == 0;
         r.msg = nullptr;
         return ok && closed;
       },
       kWriteErrors},
      {"replace", q, Target(4),
       [](OpRun& r) {
         r.removes.push_back(4);
         r.adds.push_back(MakeLetter(203, 40));
         return WriteLetter(r, r.number, 0);
       },
       kWriteErrors},
      // A reply to letter 2, which a JAM base hangs on 2's chain.
      {"reply", q, Target(2),
       [](OpRun& r) {
         r.adds.push_back(MakeLetter(206, 40));
         return WriteLetter(r, 0, r.area->api->MsgnToUid(r.area, r.number));
       },
       kWriteErrors},
      // Letter 2's header rewritten to list 5 and 4 as its replies.
      {"relink", q, Target(2),
       [](OpRun& r) {
         MSGH* m = r.area->api->OpenMsg(r.area, MSGMODE_READWRITE, r.number);
         if (!m) return false;
         XMSG h;
         bool ok = r.area->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) != MSGBASE_FAILED;
         h.replies[0] = r.area->api->MsgnToUid(r.area, NumberOf(r.area, 5));
         h.replies[1] = r.area->api->MsgnToUid(r.area, NumberOf(r.area, 4));
         ok = ok && r.area->api->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
         return r.area->api->CloseMsg(m) == 0 && ok;
       },
       kWriteErrors},
      {"kill", q, Target(5), kill_tag(5), kKillErrors},
      {"kill_locked", q, Target(5, true), kill_tag(5), kKillErrors},
      {"unlock",
       q,
       locked_changes,
       [](OpRun& r) { return r.area->api->Unlock(r.area) == 0; },
       {ERR_BAD_FILE}},
      {"close",
       q,
       locked_changes,
       [](OpRun& r) {
         if (r.area->api->CloseArea(r.area) != 0) return false;
         r.area = nullptr;
         return true;
       },
       {ERR_BAD_FILE}},
  };
}

std::vector<Case> QuimbCases() {
  const word q = AREA_QUIMB;
  auto post = [](std::uint32_t tag) {
    return [tag](OpRun& r) {
      r.adds.push_back(MakeLetter(tag, 40));
      return Post(r.area, r.adds.back()) == 0;
    };
  };
  std::vector<Case> cases = BaseCases(q);
  cases.push_back({"purge", q,
                   [](OpRun& r) {
                     if (!Open(r)) return false;
                     QUIMBSETMAXMSG(r.area, r.area->num_msg, 1, 0xFFFFFFFF);
                     r.removes.push_back(2);  // message 2, the oldest not protected
                     return true;
                   },
                   post(204), kWriteErrors});
  // A purge's kills all at once, then their write-back: the first and the
  // last message, a run of two, a live message between two runs.
  cases.push_back({"kill_set", q,
                   [](OpRun& r) {
                     if (!OpenLocked(r)) return false;
                     for (const std::uint32_t tag : {1, 4, 5, 7})
                       r.numbers.push_back(NumberOf(r.area, tag));
                     return true;
                   },
                   [](OpRun& r) {
                     r.removes = {1, 4, 5, 7};
                     maint::Job job(nullptr, nullptr, nullptr, nullptr);
                     const bool killed = maint::KillSetFor(r.type)(r.area, r.numbers, job) == 0;
                     // Unlock writes back what the kills left, and fails alike.
                     return r.area->api->Unlock(r.area) == 0 && killed;
                   },
                   kWriteErrors});
  return cases;
}

// A purge's kills all at once: the headers marked, then the base header.
Case KillSetCase(word type, std::vector<word> errors) {
  return {"kill_set", type,
          [](OpRun& r) {
            if (!OpenLocked(r)) return false;
            for (const std::uint32_t tag : {1, 4, 5, 7}) r.numbers.push_back(NumberOf(r.area, tag));
            return true;
          },
          [](OpRun& r) {
            r.removes = {1, 4, 5, 7};
            maint::Job job(nullptr, nullptr, nullptr, nullptr);
            return maint::KillSetFor(r.type)(r.area, r.numbers, job) == 0;
          },
          std::move(errors)};
}

std::vector<Case> JamCases() {
  std::vector<Case> cases = BaseCases(AREA_JAM);
  cases.push_back(KillSetCase(AREA_JAM, kWriteErrors));
  return cases;
}

std::vector<Case> SdmCases() {
  const word s = AREA_SDM | AREA_ECHO;
  auto open_area = [](OpRun& r) { return Open(r); };
  return {
      {"open", s, [](OpRun&) { return true; }, open_area, {ERR_NO_ENTRY, ERR_BAD_FILE}},
      {"create",
       s,
       [](OpRun&) { return true; },
       [](OpRun& r) {
         r.area = MSGOPENAREA(r.path.c_str(), AREAMODE_CREATE, r.type);
         return r.area != nullptr;
       },
       {ERR_NO_ENTRY, ERR_BAD_FILE},
       false,
       true},
      {"read", s, Target(5), [](OpRun& r) { return ReadLetter(r, 5); }, kReadErrors, true},
      {"write", s, open_area,
       [](OpRun& r) {
         r.adds.push_back(MakeLetter(200, 40));
         return Post(r.area, r.adds.back()) == 0;
       },
       kWriteErrors},
      {"append", s, open_area,
       [](OpRun& r) {
         r.adds.push_back(MakeLetter(202, 150));
         return Post(r.area, r.adds.back(), 50) == 0;
       },
       kWriteErrors},
      {"kill", s, Target(5),
       [](OpRun& r) {
         r.removes.push_back(5);
         return r.area->api->KillMsg(r.area, r.number) == 0;
       },
       kKillErrors},
      // A purge's kills all at once: their files unlinked together.
      KillSetCase(s, kKillErrors),
      {"close",
       s,
       [](OpRun& r) { return Open(r) && r.area->api->SetHighWater(r.area, 3) == 0; },
       [](OpRun& r) {
         if (r.area->api->CloseArea(r.area) != 0) return false;
         r.area = nullptr;
         return true;
       },
       {ERR_BAD_FILE}},
  };
}

std::string KindName(Call k) {
  static const char* const kNames[] = {"open", "read",      "write", "seek", "lock",
                                       "sync", "dirsearch", "alloc", "copy"};
  return kNames[static_cast<int>(k)];
}

const char* VariantName(Variant v) {
  switch (v) {
    case Variant::kOnce:
      return "";
    case Variant::kShort:
      return " short";
    case Variant::kFromThenOn:
      return " from";
  }
  return "";
}

class FaultSweep : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    StartLibrary();
    const Case& c = GetParam();
    tmpl_ = dir_ / "template";
    if (c.fresh) return;
    MSG* area = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, c.type);
    ASSERT_NE(area, nullptr);
    // Six letters, the third killed, then a seventh: a Quimb base with a
    // free frame, a *.MSG area with a gap; and a high-water mark.
    for (std::uint32_t tag = 1; tag <= 7; ++tag) {
      if (tag == 7) {
        ASSERT_EQ(area->api->KillMsg(area, NumberOf(area, 3)), 0);
      }
      ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
    }
    ASSERT_EQ(area->api->SetHighWater(area, NumberOf(area, 4)), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
    for (std::uint32_t tag : {1, 2, 4, 5, 6, 7}) fixture_[tag] = MakeLetter(tag);
  }

  Expectation Expect(const OpRun& r, bool ok) const {
    Expectation e;
    e.must = fixture_;
    for (std::uint32_t tag : r.removes) {
      if (!ok) e.may[tag] = e.must[tag];
      e.must.erase(tag);
    }
    for (const Letter& l : r.adds) (ok ? e.must : e.may)[l.tag] = l;
    return e;
  }

  // One run: nth = 0 is the clean run.  Returns the calls of the kind the
  // operation made; appends what went wrong to faults_.
  std::uint64_t RunOnce(Call kind, Variant variant, std::uint64_t nth) {
    const Case& c = GetParam();
    const std::string site = KindName(kind) + VariantName(variant) + " #" + std::to_string(nth);
    OpRun r;
    r.type = c.type;
    r.path = dir_ / ("run" + std::to_string(runs_++));
    if (!c.fresh) CopyArea(tmpl_, r.path, c.type);

    faults::Reset();
    if (!c.before(r)) {
      ADD_FAILURE() << c.name << ": the set-up failed (" << msgbaseerr << ")";
      CloseAll(r);
      return 0;
    }
    faults::Reset();
    if (nth)
      faults::Arm(kind, nth, variant == Variant::kShort ? Mode::kShort : Mode::kFail, 5,
                  variant == Variant::kFromThenOn);
    msgbaseerr = kUnset;
    const bool ok = c.op(r);
    const word err = msgbaseerr;
    const std::uint64_t used = faults::Count(kind);
    faults::Reset();

    auto fault = [&](const std::string& what) {
      const std::string line = site + ": " + what;
      for (const Known& k : c.known)
        if (line.rfind(k.site, 0) == 0 && line.find(k.text) != std::string::npos) {
          known_.insert(std::string(k.id) + " at " + site);
          return;
        }
      faults_.push_back(line);
    };
    if (nth == 0 && !ok) fault("the clean run fails (" + std::to_string(err) + ")");
    if (!ok) {
      const std::vector<word>& fits =
          kind == Call::kAlloc ? std::vector<word>{ERR_NO_MEMORY} : c.io_errors;
      bool fit = std::find(fits.begin(), fits.end(), err) != fits.end();
      // A short read looks like a damaged file to the library.
      if (kind == Call::kRead && variant == Variant::kShort && err == ERR_BAD_CHAIN) fit = true;
      if (err == kUnset) fit = c.may_keep_code;
      if (!fit)
        fault(err == kUnset
                  ? "fails without an error code"
                  : "fails with error " + std::to_string(err) + " (" + MSGERRTEXT(err) + ")");
    }
    if (ok && !r.wrong.empty()) fault(r.wrong);
    const Expectation expect = Expect(r, ok);
    // What the open area shows right after the operation.
    if (Valid(r.area) && !r.msg)
      for (const std::string& d : Compare(ReadAll(r.area), expect)) fault("in the open area: " + d);
    CloseAll(r);
    if (r.area) fault("the area handle can no longer be closed");

    std::vector<Seen> seen;
    word open_error = 0;
    if (Snapshot(r.path, c.type, &seen, &open_error)) {
      for (const std::string& d : Compare(seen, expect)) fault(d);
      const std::vector<std::string> problems = CheckArea(r.path, c.type);
      // A short read looks like damage, which the library may step round.
      const bool looked_damaged = kind == Call::kRead && variant == Variant::kShort;
      if (ok && !looked_damaged)
        for (const std::string& p : problems) fault("after success, the check finds: " + p);
      else if (!problems.empty())
        ++damaged_runs_;
    } else if (!c.fresh || ok) {
      fault("the area no longer opens (" + std::string(MSGERRTEXT(open_error)) + ")");
    } else {
      // A failed creation may leave nothing, but never a stump that
      // blocks the next attempt.
      MSG* again = MSGOPENAREA(r.path.c_str(), AREAMODE_CREATE_IF_MISSING, c.type);
      if (!again)
        fault("after the failed creation the area can neither be opened nor created (" +
              std::string(MSGERRTEXT(msgbaseerr)) + ")");
      else
        again->api->CloseArea(again);
    }
    if (!leaked_ && LeakCheckAvailable() && LeaksNow()) {
      leaked_ = true;
      fault("memory leaked (LeakSanitizer report above)");
    }
    RemoveTree(r.path);
    for (const char* ext : {".sqd", ".sqi", ".jhr", ".jdt", ".jdx", ".jlr"})
      RemoveTree(r.path + ext);
    return used;
  }

  TempDir dir_;
  std::string tmpl_;
  std::map<std::uint32_t, Letter> fixture_;
  std::vector<std::string> faults_;
  std::set<std::string> known_;
  int runs_ = 0;
  int damaged_runs_ = 0;
  bool leaked_ = false;
};

TEST_P(FaultSweep, EveryCallFailsSafely) {
  const Case& c = GetParam();
  std::string sites;
  std::uint64_t total = 0;
  for (int k = 0; k < static_cast<int>(Call::kCount); ++k) {
    const Call kind = static_cast<Call>(k);
    for (Variant v : {Variant::kOnce, Variant::kShort, Variant::kFromThenOn}) {
      const bool transfer = kind == Call::kRead || kind == Call::kWrite;
      if (v != Variant::kOnce && !transfer) continue;
      const std::uint64_t n = RunOnce(kind, v, 0);
      for (std::uint64_t i = 1; i <= n; ++i) {
        // SWEEP_SITE="write short #7" runs that one site only (to trace it).
        const char* only = std::getenv("SWEEP_SITE");
        if (!only || KindName(kind) + VariantName(v) + " #" + std::to_string(i) == only)
          RunOnce(kind, v, i);
      }
      if (n) sites += " " + KindName(kind) + VariantName(v) + " " + std::to_string(n);
      total += n;
    }
  }
  std::printf(
      "fault sweep %s/%s: %llu sites:%s; %zu faults, %zu known, %d failed runs "
      "left damage\n",
      (c.type & AREA_QUIMB) ? "quimb"
      : (c.type & AREA_JAM) ? "jam"
                            : "sdm",
      c.name, static_cast<unsigned long long>(total), sites.c_str(), faults_.size(), known_.size(),
      damaged_runs_);
  for (const std::string& k : known_) std::printf("  known, waiting for a fix: %s\n", k.c_str());
  for (std::size_t i = 0; i < faults_.size() && i < 40; ++i) ADD_FAILURE() << faults_[i];
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const word t = info.param.type;
  return std::string((t & AREA_QUIMB) ? "Quimb_"
                     : (t & AREA_JAM) ? "Jam_"
                                      : "Sdm_") +
         info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Quimb, FaultSweep, ::testing::ValuesIn(QuimbCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Sdm, FaultSweep, ::testing::ValuesIn(SdmCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Jam, FaultSweep, ::testing::ValuesIn(JamCases()), CaseName);

}  // namespace
}  // namespace purlex::reliability
