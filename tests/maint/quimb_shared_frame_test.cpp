// Quimb bases whose index names one frame twice, or frames that share
// bytes: check names them, pack leaves them to repair, and repair keeps
// every message once.  The frames that overlap are ones a message's text
// holds, so every letter stays intact whatever the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/quimb/quimb_claims.h"
#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::testing {
namespace {

using namespace purlex::reliability;
using quimb::QuimbIndexEntry;

constexpr std::size_t kText = 700;
constexpr std::size_t kMiddle = 40;      // where letter 1 holds a frame header
constexpr std::size_t kFromEnd = 40;     // where letter 2 holds one
constexpr std::uint32_t kPlanted = 300;  // the data size the headers give

// The bytes of a sound message frame header of kPlanted data bytes.
std::string FrameBytes() {
  return LeU32(quimb::SQ_FRAME_SIGNATURE) + LeU32(0x01010101) + LeU32(0x01010101) +
         LeU32(kPlanted) + LeU32(kPlanted) + LeU32(0) + LeU32(quimb::SQ_FRAME_MESSAGE);
}

Letter Planted(std::uint32_t tag) {
  Letter l = MakeLetter(tag, kText);
  if (tag == 1) l.text.replace(kMiddle, 28, FrameBytes());
  if (tag == 2) l.text.replace(kText - kFromEnd, 28, FrameBytes());
  return l;
}

// The base: letters 1 to 5, 3 killed (its frame free, behind letter 2).
struct Layout {
  std::vector<QuimbIndexEntry> index;    // letters 1, 2, 4, 5
  std::uint32_t in_letter1, in_letter2;  // the frames their texts hold
};

struct Case {
  const char* name;
  std::uint32_t entry;  // the index entry (from 0) that comes to name `names`
  std::function<std::uint32_t(const Layout&)> names;
  int shares_with;  // the letter (from 0) whose frame it shares bytes with, or -1 if it is one
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"one_frame_named_twice", 1, [](auto& l) { return l.index[0].frame_ofs; }, -1},
      {"frame_inside_another", 1, [](auto& l) { return l.in_letter1; }, 0},
      // Starts in the last 256 bytes of letter 2 and runs into the free
      // frame: named after letter 2, and before it.
      {"frame_over_the_end_of_another", 2, [](auto& l) { return l.in_letter2; }, 1},
      {"frame_over_the_end_of_a_later_one", 0, [](auto& l) { return l.in_letter2; }, 1},
  };
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuimbSharedFrame : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    StartLibrary();
    path_ = dir_ / "base";
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 1; tag <= 5; ++tag) ASSERT_EQ(Post(a, Planted(tag)), 0);
    ASSERT_EQ(a->api->KillMsg(a, 3), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    l_.index = RawIndex(ReadFile(path_ + ".sqi"));
    const std::string sqd = ReadFile(path_ + ".sqd");
    const std::uint32_t end1 =
        l_.index[0].frame_ofs + 28 + RawFrame(sqd, l_.index[0].frame_ofs).used_size;
    const std::uint32_t end2 =
        l_.index[1].frame_ofs + 28 + RawFrame(sqd, l_.index[1].frame_ofs).used_size;
    l_.in_letter1 = end1 - static_cast<std::uint32_t>(kText) + kMiddle;
    l_.in_letter2 = end2 - static_cast<std::uint32_t>(kFromEnd);
    ASSERT_EQ(sqd.substr(l_.in_letter2, 28), FrameBytes());
    // What makes the last case hard: the frame starts in the last slot of
    // 256 bytes that letter 2 reaches, and ends inside the free frame.
    ASSERT_EQ(l_.in_letter2 / 256, (end2 - 1) / 256);
    ASSERT_EQ(RawBaseHeader(sqd).free_head, end2);
    ASSERT_GT(RawFrame(sqd, end2).data_size, kPlanted);
  }

  Expectation AllLetters() const {
    Expectation e;
    for (std::uint32_t tag : {1u, 2u, 4u, 5u}) e.must[tag] = Planted(tag);
    return e;
  }

  TempDir dir_;
  std::string path_;
  Layout l_;
};

// The lines of a pack or repair of the base (kind, then "where: text").
std::vector<std::string> RunJob(const std::string& path, bool repair, sword* rc, word* err) {
  std::vector<std::string> lines;
  MSGMAINTOPTS o{};
  o.report = [](void* ctx, int kind, const char* where, const char* text) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(std::to_string(kind) + " " + where +
                                                           ": " + text);
  };
  o.report_ctx = &lines;
  *rc = repair ? MSGREPAIRAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, nullptr)
               : MSGPACKAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, nullptr);
  *err = msgbaseerr;
  return lines;
}

TEST_P(QuimbSharedFrame, PackRefusesCheckNamesRepairKeepsEachOnce) {
  const Case& c = GetParam();
  const std::uint32_t named = c.names(l_);
  PatchU32(path_ + ".sqi", c.entry * 12, named);
  EXPECT_FALSE(CheckArea(path_, AREA_QUIMB).empty()) << "check must name the damage";
  const std::string sqd = ReadFile(path_ + ".sqd"), sqi = ReadFile(path_ + ".sqi");

  sword rc;
  word err;
  const std::string refused = std::to_string(MAINT_LINE_DAMAGE) + " message " +
                              std::to_string(c.entry + 1) +
                              ": its index entry names a frame that shares bytes with another "
                              "message's frame (offset " +
                              std::to_string(named) + "): run repair";
  // Unsure meetings are settled at the end, or half way when they fill
  // the room kept for them.
  for (std::uint32_t room : {0u, 2u}) {
    SCOPED_TRACE("room for " + std::to_string(room));
    quimb::SetUnsureRoom(room);
    const std::vector<std::string> packed = RunJob(path_, false, &rc, &err);
    quimb::SetUnsureRoom(0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ERR_BAD_FILE);
    EXPECT_EQ(packed, std::vector<std::string>{refused});
    EXPECT_TRUE(ReadFile(path_ + ".sqd") == sqd);
    EXPECT_TRUE(ReadFile(path_ + ".sqi") == sqi);
    EXPECT_FALSE(FileExists(path_ + ".sqd-journal"));
  }

  const std::vector<std::string> mended = RunJob(path_, true, &rc, &err);
  EXPECT_EQ(rc, 0);
  // The entry goes; the frame it named stays only as part of the message
  // whose frame it is.
  const std::string uid = std::to_string(l_.index[c.entry].uid);
  const std::string dropped =
      std::to_string(MAINT_LINE_DROPPED) + " frame at " + std::to_string(named) +
      ": named by the index entry of UID " + uid +
      (c.shares_with < 0
           ? " too: kept once, with UID " + std::to_string(l_.index[0].uid) + ", that entry dropped"
           : ", shares bytes with the frame at " +
                 std::to_string(l_.index[c.shares_with].frame_ofs) + ": the entry is dropped");
  EXPECT_EQ(std::count(mended.begin(), mended.end(), dropped), 1) << dropped;
  // Every frame still named by its own entry keeps its place and its UID.
  const std::vector<QuimbIndexEntry> now = RawIndex(ReadFile(path_ + ".sqi"));
  for (std::uint32_t k = 0; k < l_.index.size(); ++k) {
    if (k == c.entry || l_.index[k].frame_ofs == 0) continue;  // past the count
    auto same = [&](const QuimbIndexEntry& x) {
      return x.frame_ofs == l_.index[k].frame_ofs && x.uid == l_.index[k].uid;
    };
    EXPECT_EQ(std::count_if(now.begin(), now.end(), same), 1)
        << "letter at " << l_.index[k].frame_ofs;
  }
  for (const std::string& left : CheckArea(path_, AREA_QUIMB)) ADD_FAILURE() << left;
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
  for (const std::string& left : CheckArea(path_, AREA_QUIMB)) ADD_FAILURE() << left;
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_QUIMB, &seen));
  for (const std::string& diff : Compare(seen, AllLetters())) ADD_FAILURE() << diff;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuimbSharedFrame, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Frames that meet in one slot of 256 bytes, the first holding what looks
// like a frame signature near its end, share no bytes: pack goes on.
TEST_F(QuimbSharedFrame, PacksFramesThatOnlyMeet) {
  const std::string sig = LeU32(quimb::SQ_FRAME_SIGNATURE);
  std::string sqd = ReadFile(path_ + ".sqd");
  const std::uint32_t end2 = RawBaseHeader(sqd).free_head;
  ASSERT_EQ(sqd.substr(end2, 4), sig);  // the free frame: its signature counts for nothing
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
  sqd = ReadFile(path_ + ".sqd");
  const std::vector<QuimbIndexEntry> index = RawIndex(ReadFile(path_ + ".sqi"));
  // Letter 2's planted signature now lies in the slot where letter 4 starts.
  ASSERT_EQ(sqd.substr(index[2].frame_ofs - kFromEnd, 4), sig);
  ASSERT_EQ((index[2].frame_ofs - kFromEnd) / 256, index[2].frame_ofs / 256);
  const std::string before = sqd;
  for (std::uint32_t room : {0u, 2u}) {
    quimb::SetUnsureRoom(room);
    const sword rc = MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr);
    quimb::SetUnsureRoom(0);
    ASSERT_EQ(rc, 0) << "room for " << room;
    EXPECT_TRUE(ReadFile(path_ + ".sqd") == before) << "room for " << room;
  }
  for (const std::string& left : CheckArea(path_, AREA_QUIMB)) ADD_FAILURE() << left;
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_QUIMB, &seen));
  for (const std::string& diff : Compare(seen, AllLetters())) ADD_FAILURE() << diff;
}

// A data file grown past 4 GiB (a sparse gap here) holds a frame beyond what a
// base can address: pack leaves it to repair, its bits covering no more.
TEST_F(QuimbSharedFrame, AFramePastWhatABaseAddressesIsLeftToRepair) {
  constexpr std::uint32_t kFar = 0xFFFFFF00u;
  PatchFile(path_ + ".sqd", kFar, FrameBytes() + std::string(4096, 'x'));
  PatchU32(path_ + ".sqi", 36, kFar);
  sword rc;
  word err;
  EXPECT_EQ(RunJob(path_, false, &rc, &err),
            std::vector<std::string>{std::to_string(MAINT_LINE_DAMAGE) +
                                     " message 4: its index entry names a frame that runs past "
                                     "the 4 GiB a base can address (offset " +
                                     std::to_string(kFar) + "): run repair"});
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ERR_BAD_FILE);
}

// Every failing read or allocation of a pack that settles, at the end or
// half way, gives an error or gets past it, and leaves the base as it was.
TEST_F(QuimbSharedFrame, ASettlingPackThatFailsLeavesTheBase) {
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0);
  const std::string sqd = ReadFile(path_ + ".sqd"), sqi = ReadFile(path_ + ".sqi");
  for (std::uint32_t room : {0u, 2u})
    for (faults::Call call : {faults::Call::kAlloc, faults::Call::kRead})
      for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("room " + std::to_string(room) + ", call " +
                     std::to_string(static_cast<int>(call)) + " " + std::to_string(nth));
        faults::Reset();
        faults::Arm(call, nth);
        quimb::SetUnsureRoom(room);
        const sword rc = MSGPACKAREA(path_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr);
        const word err = msgbaseerr;
        quimb::SetUnsureRoom(0);
        const bool reached = faults::Count(call) >= nth;
        faults::Reset();
        ASSERT_TRUE(ReadFile(path_ + ".sqd") == sqd);
        ASSERT_TRUE(ReadFile(path_ + ".sqi") == sqi);
        ASSERT_FALSE(FileExists(path_ + ".sqd-journal"));
        if (!reached) {
          EXPECT_EQ(rc, 0);
          break;
        }
        // A packed base packs into the same bytes, so a job that gets past
        // the fault leaves them too.
        if (rc != 0) {
          EXPECT_TRUE(err == ERR_NO_MEMORY || err == ERR_BAD_FILE) << err;
        }
      }
}

}  // namespace
}  // namespace purlex::testing
