// Damaged Quimb bases: the library meets bad signatures, cycles in either
// chain, links past the end, sizes that contradict each other, truncated
// files and indexes that disagree with the counts.  Whatever it meets, it
// must not crash, hang or touch memory outside its buffers, must give a
// clear error where there is one to give, and must keep what it reports
// as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using namespace testing::layout::quimb_frame;
using namespace testing::layout::quimb_base;

class QuimbDamage : public ::testing::Test {
 public:
  void SetUp() override {
    StartLibrary();
    tmpl_ = dir_ / "template";
    MSG* area = MSGOPENAREA(tmpl_.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    ASSERT_NE(area, nullptr);
    // Five letters, the third killed (a free frame), a sixth after it;
    // letter 2 is private and received, so the scan kills it.
    for (std::uint32_t tag = 1; tag <= 6; ++tag) {
      const Letter l = MakeLetter(tag, 0, tag == 2 ? ATTR_PRIVATE | ATTR_RECEIVED : 0);
      if (tag == 6) {
        ASSERT_EQ(area->api->KillMsg(area, 3), 0);
      }
      ASSERT_EQ(Post(area, l), 0);
    }
    ASSERT_EQ(area->api->CloseArea(area), 0);
    ASSERT_TRUE(CheckArea(tmpl_, AREA_QUIMB).empty());
    base_ = dir_ / "base";
  }

  // A fresh copy of the template to damage.
  void Fresh() {
    RemoveTree(sqd());
    RemoveTree(sqi());
    CopyArea(tmpl_, base_, AREA_QUIMB);
  }

  std::string sqd() const { return base_ + ".sqd"; }
  std::string sqi() const { return base_ + ".sqi"; }
  // Frame offset of message n (1 to 5: letters 1, 2, 4, 5, 6).
  std::uint32_t Frame(std::uint32_t n) const { return GetU32At(sqi(), (n - 1) * 12); }
  std::uint32_t FreeFrame() const { return GetU32At(sqd(), kFreeHead); }

 protected:
  TempDir dir_;
  std::string tmpl_, base_;
};

struct Damage {
  const char* name;
  std::function<void(QuimbDamage&)> apply;
  word open_error;  // 0: the area opens
  // Checks the error the library gives for the damage, on the open area.
  std::function<void(MSG*)> probe;
  const char* finding = nullptr;  // the fault it shows, until fixed
  // A letter whose read the damage leaves undefined (its sizes).
  std::uint32_t blurred = 0;
};

void ExpectOpenFails(MSG* area, dword number, word err) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, number);
  EXPECT_EQ(m, nullptr) << "message " << number << " opens";
  if (m) {
    area->api->CloseMsg(m);
    return;
  }
  EXPECT_EQ(msgbaseerr, err) << "opening message " << number;
}

struct Outcome {
  std::vector<Letter> posted;        // writes reported done
  std::vector<std::int64_t> killed;  // tags of the messages killed
};

std::int64_t TagAt(MSG* area, dword number) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, number);
  if (!m) return -1;
  XMSG h;
  std::int64_t tag = -1;
  if (area->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) == 0) {
    h.subj[sizeof h.subj - 1] = 0;
    tag = TagOf(reinterpret_cast<const char*>(h.subj));
  }
  area->api->CloseMsg(m);
  return tag;
}

// The program's scan, a new message and a kill, under the lock and then
// without it.
Outcome Exercise(const std::string& base, const Damage& d) {
  Outcome out;
  for (int round = 0; round < 2; ++round) {
    MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_EXISTING, AREA_QUIMB);
    if (round == 0) {
      if (d.open_error) {
        EXPECT_EQ(area, nullptr);
        EXPECT_EQ(msgbaseerr, d.open_error);
      } else {
        EXPECT_NE(area, nullptr) << "error " << msgbaseerr;
      }
    }
    if (!area) return out;
    if (round == 0 && d.probe) d.probe(area);
    const bool locked = round == 0 && area->api->Lock(area) == 0;
    for (const Seen& s : ReadAll(area, 2000)) {
      const dword zap = ATTR_PRIVATE | ATTR_RECEIVED;
      // Kill what was judged: the number may name another message now.
      if (!s.ok || (s.attr & zap) != zap) continue;
      const std::int64_t tag = TagAt(area, s.number);
      if (tag >= 0 && area->api->KillMsg(area, s.number) == 0) out.killed.push_back(tag);
    }
    const Letter l = MakeLetter(100 + round, 90);
    if (Post(area, l) == 0) out.posted.push_back(l);
    if (round == 1) {
      const std::int64_t tag = TagAt(area, 1);
      if (tag >= 0 && area->api->KillMsg(area, 1) == 0) out.killed.push_back(tag);
    }
    if (locked) area->api->Unlock(area);
    if (area->api->CloseArea(area) != 0) {
      EXPECT_EQ(MSGDISCARDAREA(area), 0);
    }
  }
  return out;
}

bool Holds(const std::vector<Seen>& seen, const Letter& l) {
  for (const Seen& s : seen)
    if (Intact(s, l)) return true;
  return false;
}

// Every kind of damage the library meets in a base of the fixture's.
std::vector<Damage> Cases() {
  return {
      {"bad frame signature", [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(2), 0x12345678); }, 0,
       [](MSG* a) { ExpectOpenFails(a, 2, ERR_BAD_FILE); }},
      {"message chain loops back to its head",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(3) + kNext, q.Frame(1)); }, 0, nullptr},
      {"message frame links to itself",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(1) + kNext, q.Frame(1)); }, 0,
       [](MSG* a) {
         MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
         ASSERT_NE(m, nullptr);
         a->api->CloseMsg(m);
         EXPECT_EQ(TagAt(a, MSGN_NEXT), 2) << "the index names the next message, not the link";
       }},
      {"back link loops", [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(2) + kPrev, q.Frame(4)); },
       0, nullptr},
      {"free chain loops",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.FreeFrame() + kNext, q.FreeFrame()); }, 0, nullptr},
      {"free head is a message frame",
       [](QuimbDamage& q) { PatchU32(q.sqd(), kFreeHead, q.Frame(1)); }, 0, nullptr},
      {"free tail past the end", [](QuimbDamage& q) { PatchU32(q.sqd(), kFreeTail, 0x7FFFFFF0); },
       0, nullptr},
      {"next link past the end",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(1) + kNext, 0x7FFFFFF0); }, 0,
       [](MSG* a) {
         MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
         ASSERT_NE(m, nullptr);
         a->api->CloseMsg(m);
         EXPECT_EQ(TagAt(a, MSGN_NEXT), 2) << "the index names the next message, not the link";
       }},
      {"index entry past the end", [](QuimbDamage& q) { PatchU32(q.sqi(), 12, 0x7FFFFFF0); }, 0,
       [](MSG* a) { ExpectOpenFails(a, 2, ERR_BAD_FILE); }},
      {"index entry inside the base header", [](QuimbDamage& q) { PatchU32(q.sqi(), 24, 100); }, 0,
       nullptr},
      {"index entry names a free frame",
       [](QuimbDamage& q) { PatchU32(q.sqi(), 12, q.FreeFrame()); }, 0, nullptr},
      {"message head past the end", [](QuimbDamage& q) { PatchU32(q.sqd(), kMsgHead, 0xFFFFFF00); },
       0, nullptr},
      {"used size above the data size",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(2) + kUsedSize, 0x00FFFFFF); }, 0, nullptr},
      {"used size below the header",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(2) + kUsedSize, 10); }, 0, nullptr},
      {"control size above the used size",
       [](QuimbDamage& q) { PatchU32(q.sqd(), q.Frame(2) + kCtrlSize, 0xFFFFFFF0); }, 0, nullptr},
      {"data size past the end of the file",
       [](QuimbDamage& q) {
         PatchU32(q.sqd(), q.Frame(5) + kDataSize, 0x7FFFFFFF);
         PatchU32(q.sqd(), q.Frame(5) + kUsedSize, 0x7FFFFFFF);
       },
       0, nullptr, nullptr, 6},
      {"message frame marked free",
       [](QuimbDamage& q) { PatchU16(q.sqd(), q.Frame(2) + kKind, 1); }, 0,
       [](MSG* a) {
         MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 2);
         if (m) {
           XMSG h;
           EXPECT_EQ(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
           EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
           a->api->CloseMsg(m);
         }
         EXPECT_EQ(a->api->KillMsg(a, 2), -1);
         EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
       }},
      {"frame header size zero", [](QuimbDamage& q) { PatchU16(q.sqd(), kFrameHeaderSize, 0); },
       ERR_BAD_FILE, nullptr},
      {"frame header size huge",
       [](QuimbDamage& q) { PatchU16(q.sqd(), kFrameHeaderSize, 0xFFFF); }, ERR_BAD_FILE, nullptr},
      {"data file cut inside the last frame",
       [](QuimbDamage& q) { TruncateFile(q.sqd(), q.Frame(5) + 40); }, 0, nullptr},
      {"data file cut inside a frame header",
       [](QuimbDamage& q) { TruncateFile(q.sqd(), q.Frame(3) + 10); }, 0, nullptr},
      {"data file shorter than its header", [](QuimbDamage& q) { TruncateFile(q.sqd(), 100); },
       ERR_BAD_FILE, nullptr},
      {"index cut inside an entry", [](QuimbDamage& q) { TruncateFile(q.sqi(), 30); }, 0, nullptr},
      {"index shorter than the counts", [](QuimbDamage& q) { TruncateFile(q.sqi(), 12); }, 0,
       nullptr},
      {"index longer than the counts",
       [](QuimbDamage& q) {
         std::string idx = ReadFile(q.sqi());
         idx += idx;
         WriteFile(q.sqi(), idx);
       },
       0, nullptr},
      {"counts far above the index",
       [](QuimbDamage& q) {
         PatchU32(q.sqd(), kMsgCount, 50000);
         PatchU32(q.sqd(), kTopMsgn, 50000);
       },
       0, nullptr},
      {"counts below the index",
       [](QuimbDamage& q) {
         PatchU32(q.sqd(), kMsgCount, 2);
         PatchU32(q.sqd(), kTopMsgn, 2);
       },
       0, nullptr},
      {"file end before the last frame",
       [](QuimbDamage& q) { PatchU32(q.sqd(), kFileEnd, q.Frame(2)); }, 0, nullptr},
      {"file end far past the file",
       [](QuimbDamage& q) { PatchU32(q.sqd(), kFileEnd, 0xF0000000); }, 0, nullptr},
  };
}

// The letters of the fixture the damaged base still reads back intact.
std::vector<Letter> Readable(const std::string& base, const Damage& d) {
  std::vector<Seen> before;
  std::vector<Letter> readable;
  if (Snapshot(base, AREA_QUIMB, &before))
    for (std::uint32_t tag = 1; tag <= 6; ++tag)
      if (tag != d.blurred && Holds(before, MakeLetter(tag))) readable.push_back(MakeLetter(tag));
  return readable;
}

TEST_F(QuimbDamage, EveryDamageIsMetSafely) {
  const std::vector<Damage> cases = Cases();

  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    Fresh();
    d.apply(*this);
    if (d.finding) {
      std::printf("skipped until fixed (%s): %s\n", d.finding, d.name);
      continue;
    }
    EXPECT_GT(CheckArea(base_, AREA_QUIMB).size(), 0u)
        << "the integrity check does not see the damage";
    const std::vector<Letter> readable = Readable(base_, d);
    const std::int64_t sqd_before = FileSize(sqd());
    const std::int64_t sqi_before = FileSize(sqi());
    Outcome out;
    {
      HangGuard guard(60);
      out = Exercise(base_, d);
      CheckArea(base_, AREA_QUIMB);
    }
    // Two small letters were posted; nothing else may make the files grow.
    EXPECT_LE(FileSize(sqd()), sqd_before + 4096);
    EXPECT_LE(FileSize(sqi()), sqi_before + 4096);
    // Writes reported done can be read back, and no letter that could be
    // read before was lost except by a kill.
    std::vector<Seen> after;
    if (!Snapshot(base_, AREA_QUIMB, &after)) continue;
    for (const Letter& l : out.posted)
      EXPECT_TRUE(Holds(after, l)) << "letter " << l.tag << " was posted but is lost";
    for (const Letter& l : readable) {
      bool killed = false;
      for (std::int64_t t : out.killed) killed = killed || t == l.tag;
      EXPECT_TRUE(killed || l.tag == d.blurred || Holds(after, l))
          << "letter " << l.tag << " was lost";
    }
  }
}

// Repair mends each of them: the check is clean afterwards, and every
// letter the damaged base still read back is read back the same.
TEST_F(QuimbDamage, RepairMendsEveryDamage) {
  for (const Damage& d : Cases()) {
    SCOPED_TRACE(d.name);
    Fresh();
    d.apply(*this);
    const std::vector<Letter> readable = Readable(base_, d);
    {
      HangGuard guard(60);
      ASSERT_EQ(MSGREPAIRAREA(base_.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), 0)
          << MSGERRTEXT(msgbaseerr);
    }
    for (const std::string& left : CheckArea(base_, AREA_QUIMB)) ADD_FAILURE() << left;
    std::vector<Seen> after;
    ASSERT_TRUE(Snapshot(base_, AREA_QUIMB, &after));
    for (const Letter& l : readable)
      EXPECT_TRUE(Holds(after, l)) << "letter " << l.tag << " was lost";
  }
}

}  // namespace
}  // namespace purlex::reliability
