// Quimb bases met as a careless peer, a damaged disk or a hostile spool
// would leave them: header writes racing a lock holder, a file_end inside
// a frame, counts and sizes far beyond what the files hold, symbolic
// links where base files are made, and files the user may only read.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using namespace testing::layout::quimb_base;
using testing::layout::quimb_frame::kCtrlSize;
using testing::layout::quimb_frame::kDataSize;
using testing::layout::quimb_frame::kUsedSize;

class QuimbSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    base_ = dir_ / "base";
  }

  std::string sqd() const { return base_ + ".sqd"; }
  std::string sqi() const { return base_ + ".sqi"; }

  // A new base at path holding letters 1 to n.
  static void Make(const std::string& path, std::uint32_t n) {
    RemoveTree(path + ".sqd");
    RemoveTree(path + ".sqi");
    MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    for (std::uint32_t tag = 1; tag <= n; ++tag) ASSERT_EQ(Post(area, MakeLetter(tag)), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
  }
  void Make(std::uint32_t n) { Make(base_, n); }

  MSG* OpenBase(word mode = AREAMODE_EXISTING) {
    MSG* area = MSGOPENAREA(base_.c_str(), mode, AREA_QUIMB);
    EXPECT_NE(area, nullptr) << MSGERRTEXT(msgbaseerr);
    return area;
  }

  // The letters, intact, and nothing else, along the links and by index.
  void ExpectLetters(const std::vector<std::uint32_t>& tags) {
    Expectation expect;
    for (std::uint32_t t : tags) expect.must[t] = MakeLetter(t);
    for (bool by_index : {false, true}) {
      std::vector<Seen> seen;
      ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &seen, nullptr, by_index));
      for (const std::string& d : Compare(seen, expect)) ADD_FAILURE() << d;
    }
  }

  std::string Files() const { return ReadFile(sqd()) + "|" + ReadFile(sqi()); }

  TempDir dir_;
  std::string base_;
};

// A mark or limit set on an unlocked area reaches the header at close,
// under the lock: while another process holds it the close fails, keeps
// the area and changes nothing, and goes through once the lock is free.
TEST_F(QuimbSafety, HeaderChangesAtCloseWaitForTheLock) {
  struct Case {
    const char* what;
    std::function<void(MSG*)> change;
    std::size_t field;
    std::uint32_t stored;
  } cases[] = {
      {"mark", [](MSG* a) { ASSERT_EQ(a->api->SetHighWater(a, 2), 0); }, kHwmUid, 2},
      {"limit", [](MSG* a) { QUIMBSETMAXMSG(a, 10, 0xFFFFFFFFu, 0xFFFFFFFFu); }, kMsgLimit, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(3);
    MSG* holder = OpenBase();
    ASSERT_EQ(holder->api->Lock(holder), 0);
    MSG* reader = OpenBase();
    ASSERT_NE(ReadAll(reader).size(), 0u);
    EXPECT_EQ(reader->api->CloseArea(reader), 0) << "a close that changed nothing needs no lock";

    MSG* area = OpenBase();
    c.change(area);
    const std::string before = Files();
    EXPECT_EQ(area->api->CloseArea(area), -1);
    EXPECT_EQ(msgbaseerr, ERR_LOCKED);
    EXPECT_EQ(area->id, AREA_HANDLE_ID) << "the area stays open";
    EXPECT_EQ(Files(), before);

    ASSERT_EQ(holder->api->Unlock(holder), 0);
    ASSERT_EQ(holder->api->CloseArea(holder), 0);
    ASSERT_EQ(area->api->CloseArea(area), 0);
    EXPECT_EQ(GetU32At(sqd(), c.field), c.stored);
    EXPECT_TRUE(CheckArea(base_, AREA_QUIMB).empty());
  }
}

// A file_end inside the last frame of the message chain is moved to its
// end before a new frame goes there; one inside a frame no chain ends
// with refuses the post, writing nothing.
TEST_F(QuimbSafety, AFileEndInsideAFrameIsNeverWrittenOver) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    Make(2);
    PatchU32(sqd(), kFileEnd, GetU32At(sqd(), kFileEnd) - 30);
    MSG* area = OpenBase();
    if (locked) {
      ASSERT_EQ(area->api->Lock(area), 0);
    }
    ASSERT_EQ(Post(area, MakeLetter(3)), 0) << MSGERRTEXT(msgbaseerr);
    ASSERT_EQ(area->api->CloseArea(area), 0);
    ExpectLetters({1, 2, 3});
    EXPECT_TRUE(CheckArea(base_, AREA_QUIMB).empty());
  }

  // Message 1 replaced by a longer letter: its new frame is the last in
  // the file but ends no chain.
  Make(2);
  MSG* area = OpenBase();
  MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, 1);
  ASSERT_NE(m, nullptr);
  const Letter big = MakeLetter(9, 400);
  XMSG h = HeaderOf(big);
  std::string text = big.text;
  ASSERT_EQ(area->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(text.data()), text.size(),
                                text.size(), 0, nullptr),
            0);
  ASSERT_EQ(area->api->CloseMsg(m), 0);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  ASSERT_LT(GetU32At(sqd(), kMsgTail), GetU32At(sqi(), 0));
  PatchU32(sqd(), kFileEnd, GetU32At(sqd(), kFileEnd) - 30);
  const std::string before = Files();
  area = OpenBase();
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(Post(area, MakeLetter(3, 600)), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(MSGDISCARDAREA(area), 0);
  EXPECT_EQ(Files(), before);
}

// Counts near 2^32 (or 2^31) over two indexed messages: every walk ends
// at once, the check reports the count, and a lock holder's post mends it.
TEST_F(QuimbSafety, CountsBeyondTheFilesAreDamageThatAWriteMends) {
  HangGuard guard(60);
  for (std::uint32_t count : {0xFFFFFFF0u, 0x80000010u}) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (locked ? " locked" : ""));
      Make(2);
      PatchU32(sqd(), kMsgCount, count);
      PatchU32(sqd(), kTopMsgn, count);
      MSG* area = OpenBase();
      EXPECT_LE(area->high_msg, 3u);
      EXPECT_LE(area->num_msg, 3u);
      EXPECT_EQ(area->api->GetHighWater(area), 0u);
      EXPECT_EQ(area->api->CloseArea(area), 0);
      EXPECT_EQ(GetU32At(sqd(), kMsgCount), count) << "a reader writes nothing back";
      EXPECT_FALSE(CheckArea(base_, AREA_QUIMB).empty());
      ExpectLetters({1, 2});

      area = OpenBase();
      if (locked) {
        ASSERT_EQ(area->api->Lock(area), 0);
      }
      ASSERT_EQ(Post(area, MakeLetter(3)), 0) << MSGERRTEXT(msgbaseerr);
      if (locked) {
        ASSERT_EQ(area->api->Unlock(area), 0);
      }
      ASSERT_EQ(area->api->CloseArea(area), 0);
      EXPECT_EQ(GetU32At(sqd(), kMsgCount), 3u);
      EXPECT_EQ(GetU32At(sqd(), kTopMsgn), 3u);
      EXPECT_TRUE(CheckArea(base_, AREA_QUIMB).empty());
      ExpectLetters({1, 2, 3});
    }
  }
}

// A frame of a small base claiming gigabytes of text or control
// information: the lengths handed to callers (who size their buffers by
// them) are no more than the data file holds.
TEST_F(QuimbSafety, ClaimedSizesAreBoundedByTheFile) {
  struct Case {
    const char* what;
    std::uint32_t ctrl_size, used_size;
  } cases[] = {
      {"4 GiB of text", 10, 0xFFFFFF00u},
      {"1 GiB of control information", 0x40000000u, 0x40000000u + 238 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(1);
    const std::uint32_t frame = GetU32At(sqi(), 0);
    PatchU32(sqd(), frame + kDataSize, c.used_size);
    PatchU32(sqd(), frame + kUsedSize, c.used_size);
    PatchU32(sqd(), frame + kCtrlSize, c.ctrl_size);
    PatchU32(sqd(), kFileEnd, frame + 28 + c.used_size);
    const auto size = static_cast<dword>(FileSize(sqd()));
    MSG* area = OpenBase();
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, 1);
    ASSERT_NE(m, nullptr);
    const dword text_len = area->api->GetTextLen(m), ctrl_len = area->api->GetCtrlLen(m);
    EXPECT_LE(text_len, size);
    EXPECT_LE(ctrl_len, size);
    std::vector<byte> text(text_len + 1), ctrl(ctrl_len + 1);
    EXPECT_LE(area->api->ReadMsg(m, nullptr, 0, text_len, text.data(), ctrl_len, ctrl.data()),
              text_len);
    area->api->CloseMsg(m);
    EXPECT_EQ(MSGDISCARDAREA(area), 0);
  }
}

// A sparse index of 1 GiB behind two entries: the lock loads what the
// file really holds, and the base goes on working.
TEST_F(QuimbSafety, ASparseIndexLoadsWhatItHolds) {
  Make(2);
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  TruncateFile(sqi(), kGiB);
  MSG* area = OpenBase();
  EXPECT_LE(area->high_msg, 2u);
  const std::size_t mapped = mallinfo2().hblkhd;
  ASSERT_EQ(area->api->Lock(area), 0);
  EXPECT_LT(mallinfo2().hblkhd, mapped + (std::size_t{64} << 20)) << "the index was loaded whole";
  ASSERT_EQ(area->api->KillMsg(area, 1), 0);
  ASSERT_EQ(Post(area, MakeLetter(3)), 0);
  ASSERT_EQ(area->api->Unlock(area), 0);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  EXPECT_EQ(FileSize(sqi()), static_cast<std::int64_t>(kGiB)) << "an index is never shortened";
  ExpectLetters({2, 3});
}

// Base files are never created, written or cut through a symbolic link;
// a base the sysop linked from elsewhere still opens and works.
TEST_F(QuimbSafety, BaseFilesAreNeverMadeThroughALink) {
  const std::string victim = dir_ / "victim", ghost = dir_ / "ghost";
  const std::string precious = "precious bytes";
  struct Case {
    const char* what;
    const char* link_ext;  // the base file that is a link
    bool dangling;
    word mode;
  } cases[] = {
      {"data file links to a file", ".sqd", false, AREAMODE_CREATE_IF_MISSING},
      {"data file links to a file, created anew", ".sqd", false, AREAMODE_CREATE},
      {"index links to a file", ".sqi", false, AREAMODE_CREATE_IF_MISSING},
      {"index links to nothing", ".sqi", true, AREAMODE_CREATE_IF_MISSING},
      {"data file links to nothing", ".sqd", true, AREAMODE_CREATE_IF_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(sqd());
    RemoveTree(sqi());
    RemoveTree(ghost);
    WriteFile(victim, precious);
    ASSERT_EQ(symlink((c.dangling ? ghost : victim).c_str(), (base_ + c.link_ext).c_str()), 0);
    MSG* area = MSGOPENAREA(base_.c_str(), c.mode, AREA_QUIMB);
    EXPECT_EQ(area, nullptr);
    if (area) area->api->CloseArea(area);
    EXPECT_EQ(ReadFile(victim), precious);
    EXPECT_FALSE(FileExists(ghost));
  }

  RemoveTree(sqd());
  RemoveTree(sqi());
  const std::string elsewhere = dir_ / "elsewhere";
  Make(elsewhere, 2);
  ASSERT_EQ(symlink((elsewhere + ".sqd").c_str(), sqd().c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + ".sqi").c_str(), sqi().c_str()), 0);
  MSG* area = OpenBase(AREAMODE_CREATE_IF_MISSING);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(Post(area, MakeLetter(3)), 0);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  ExpectLetters({1, 2, 3});
}

// A base opened read-only reads (also under its lock, which keeps
// writers out) and refuses every change with ERR_ACCESS.
TEST_F(QuimbSafety, AReadOnlyBaseReadsAndRefusesEveryChange) {
  Make(3);
  const std::string before = Files();
  MSG* area = OpenBase(AREAMODE_READONLY);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(ReadAll(area).size(), 3u);
  ASSERT_EQ(area->api->Lock(area), 0);
  MSG* writer = OpenBase();
  EXPECT_EQ(writer->api->Lock(writer), -1) << "the shared lock keeps writers out";
  EXPECT_EQ(ReadAll(area, 100000, true).size(), 3u);

  const std::vector<std::pair<const char*, std::function<int()>>> changes = {
      {"post", [&] { return Post(area, MakeLetter(4)); }},
      {"kill", [&] { return area->api->KillMsg(area, 1); }},
      {"mark", [&] { return area->api->SetHighWater(area, 2); }},
      {"limit",
       [&] {
         QUIMBSETMAXMSG(area, 2, 0, 0);
         return msgbaseerr == ERR_ACCESS ? -1 : 0;
       }},
  };
  for (const auto& [what, change] : changes) {
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(change(), -1) << what;
    EXPECT_EQ(msgbaseerr, ERR_ACCESS) << what;
  }
  ASSERT_EQ(area->api->Unlock(area), 0);
  EXPECT_EQ(writer->api->Lock(writer), 0);
  ASSERT_EQ(writer->api->Unlock(writer), 0);
  ASSERT_EQ(writer->api->CloseArea(writer), 0);
  ASSERT_EQ(area->api->CloseArea(area), 0);
  EXPECT_EQ(Files(), before);
}

// Files the user may read but not write: an open for writing says so
// (ERR_ACCESS), and a read-only open reads them.
TEST_F(QuimbSafety, PermissionRefusalsAreAccessErrors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's part";
  Make(2);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(sqd().c_str(), 0644), 0);
  ASSERT_EQ(chmod(sqi().c_str(), 0644), 0);
  const std::string base = base_;
  const int status = WaitChild(SpawnChild([&base] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    StartLibrary();
    MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    if (area || msgbaseerr != ERR_ACCESS) return 11;
    area = MSGOPENAREA(base.c_str(), AREAMODE_READONLY, AREA_QUIMB);
    if (!area) return 12;
    if (ReadAll(area).size() != 2) return 13;
    if (area->api->Lock(area) != 0 || area->api->Unlock(area) != 0) return 14;
    return area->api->CloseArea(area) == 0 ? 0 : 15;
  }));
  EXPECT_EQ(status, 0);
}

// A message that is there but cannot be read is damage, not a gap; only a
// number with no message is ERR_NO_ENTRY.
TEST_F(QuimbSafety, FailuresSayWhatTheyAre) {
  Make(3);
  PatchU32(sqd(), GetU32At(sqi(), 12), 0x12345678);  // message 2 lost its signature
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    MSG* area = OpenBase();
    if (locked) {
      ASSERT_EQ(area->api->Lock(area), 0);
    }
    const struct {
      dword number;
      word error;
    } cases[] = {
        {2, ERR_BAD_FILE}, {4, ERR_NO_ENTRY}, {9, ERR_NO_ENTRY}, {0xFFFF0000u, ERR_NO_ENTRY}};
    MSGH* first = area->api->OpenMsg(area, MSGMODE_READ, 1);
    ASSERT_NE(first, nullptr);
    area->api->CloseMsg(first);
    for (const auto& c : cases) {
      msgbaseerr = ERR_NONE;
      EXPECT_EQ(area->api->OpenMsg(area, MSGMODE_READ, c.number), nullptr) << c.number;
      EXPECT_EQ(msgbaseerr, c.error) << c.number;
    }
    EXPECT_EQ(MSGDISCARDAREA(area), 0);
  }
}

// The check names the message whose frame the end of the data file cuts.
TEST_F(QuimbSafety, TheCheckNamesTheMessageACutFileEndsIn) {
  Make(2);
  const std::uint32_t frame = GetU32At(sqi(), 12);
  TruncateFile(sqd(), static_cast<std::size_t>(FileSize(sqd())) - 30);
  bool named = false;
  for (const std::string& p : CheckArea(base_, AREA_QUIMB))
    named = named || (p.find("ends at") != std::string::npos &&
                      p.find("frame at " + std::to_string(frame) + " (message 2)") != p.npos);
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace purlex::reliability
