// Pack of a JAM base with deletions at its start, middle and end: the
// exact files, worked out from the base before; numbers kept, the .jlr
// untouched, and a program that held the base open sees the new one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

using testing::LeU32;
using testing::RawU32;

class JamPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    path_ = dir_ / "base";
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, AREA_JAM);
    ASSERT_NE(a, nullptr);
    for (std::uint32_t tag = 1; tag <= 5; ++tag) ASSERT_EQ(Post(a, MakeLetter(tag)), 0);
    ASSERT_EQ(a->api->SetHighWater(a, 4), 0);
    for (dword n : {1u, 3u, 5u}) ASSERT_EQ(a->api->KillMsg(a, n), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
  }
  std::string File(const char* ext) { return ReadFile(path_ + ext); }

  TempDir dir_;
  std::string path_;
};

// The journal is copied back by the kernel, or (0: refused with each
// error that says it cannot copy) through read and write.
class JamPackBytes : public JamPackTest, public ::testing::WithParamInterface<int> {};

TEST_P(JamPackBytes, WritesTheWorkedOutBytes) {
  const std::string jhr = File(".jhr"), jdt = File(".jdt"), jdx = File(".jdx"), jlr = File(".jlr");
  ASSERT_EQ(jdx.size(), 40u);
  // Messages 2 and 4 live on: their headers and texts as they stand.
  auto header = [&](int n) {
    const std::uint32_t at = RawU32(jdx, static_cast<std::size_t>(n - 1) * 8 + 4);
    return jhr.substr(at, 76 + RawU32(jhr, at + 8));
  };
  auto text = [&](const std::string& h) { return jdt.substr(RawU32(h, 60), RawU32(h, 64)); };
  std::string h2 = header(2), h4 = header(4);
  const std::string t2 = text(h2), t4 = text(h4);
  h2.replace(60, 4, LeU32(0));
  h4.replace(60, 4, LeU32(static_cast<std::uint32_t>(t2.size())));
  std::string base = jhr.substr(0, 1024);
  base.replace(8, 4, LeU32(RawU32(jhr, 8) + 1));  // mod_counter
  base.replace(12, 4, LeU32(2));                  // active_msgs
  base.replace(20, 4, LeU32(2));                  // base_msg_num: number 1 is gone
  const std::string none = LeU32(0xFFFFFFFFu) + LeU32(0xFFFFFFFFu);
  const std::string index = jdx.substr(8, 4) + LeU32(1024) + none + jdx.substr(24, 4) +
                            LeU32(1024 + static_cast<std::uint32_t>(h2.size())) + none;

  MSGMAINTRESULT r;
  faults::Reset();
  if (GetParam() != 0) faults::Arm(faults::Call::kCopy, 1, faults::Mode::kFail, GetParam(), true);
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr, nullptr, &r), 0);
  EXPECT_GT(faults::Count(faults::Call::kCopy), 0u);
  faults::Reset();
  EXPECT_TRUE(File(".jhr") == base + h2 + h4);
  EXPECT_TRUE(File(".jdt") == t2 + t4);
  EXPECT_EQ(File(".jdx"), index);
  EXPECT_EQ(File(".jlr"), jlr);
  EXPECT_EQ(r.kept, 2u);
  EXPECT_FALSE(FileExists(path_ + ".jhr-journal"));
  EXPECT_TRUE(CheckArea(path_, AREA_JAM).empty());

  // The numbers, the mark and the next number stand.
  MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(FindLetter(a, 2), 2u);
  EXPECT_EQ(FindLetter(a, 4), 4u);
  EXPECT_EQ(a->api->GetHighWater(a), 4u);
  ASSERT_EQ(Post(a, MakeLetter(6)), 0);
  EXPECT_EQ(FindLetter(a, 6), 6u);
  ASSERT_EQ(a->api->CloseArea(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Copy, JamPackBytes,
                         ::testing::Values(0, EXDEV, ENOSYS, EINVAL, EOPNOTSUPP));

// A new base at path with letters 1..n, open; null when it cannot be made.
MSG* NewBase(const std::string& path, std::uint32_t n) {
  StartLibrary();
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_JAM);
  for (std::uint32_t tag = 1; a && tag <= n; ++tag) {
    if (Post(a, MakeLetter(tag)) != 0) {
      a->api->CloseArea(a);
      return nullptr;
    }
  }
  return a;
}

// Only the newest message deleted: every other header and text stands
// where it stood (they are not written again), and the files are cut.
TEST(JamPackTail, WhatStandsWhereItGoesStays) {
  TempDir dir;
  const std::string path = dir / "base";
  MSG* a = NewBase(path, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->api->KillMsg(a, 4), 0);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  const std::string jhr = ReadFile(path + ".jhr"), jdt = ReadFile(path + ".jdt");
  const std::string jdx = ReadFile(path + ".jdx");
  const std::uint32_t h4 = RawU32(jdx, 3 * 8 + 4);
  const std::uint32_t t4 = RawU32(jhr, h4 + 60);
  std::string base = jhr.substr(0, 1024);
  base.replace(8, 4, LeU32(RawU32(jhr, 8) + 1));  // mod_counter
  base.replace(12, 4, LeU32(3));                  // active_msgs
  faults::Reset();
  ASSERT_EQ(MSGPACKAREA(path.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(ReadFile(path + ".jhr") == base + jhr.substr(1024, h4 - 1024));
  EXPECT_TRUE(ReadFile(path + ".jdt") == jdt.substr(0, t4));
  EXPECT_EQ(ReadFile(path + ".jdx"), jdx.substr(0, 24) + LeU32(0xFFFFFFFFu) + LeU32(0xFFFFFFFFu));
  EXPECT_TRUE(CheckArea(path, AREA_JAM).empty());
}

// Points message n's header (found through the index) at a text.
void PointText(const std::string& path, int n, std::uint32_t offset, std::uint32_t len) {
  const std::uint32_t at = RawU32(ReadFile(path + ".jdx"), static_cast<std::size_t>(n - 1) * 8 + 4);
  PatchU32(path + ".jhr", at + 60, offset);
  PatchU32(path + ".jhr", at + 64, len);
}

std::pair<std::uint32_t, std::uint32_t> TextOf(const std::string& path, int n) {
  const std::string jhr = ReadFile(path + ".jhr");
  const std::uint32_t at = RawU32(ReadFile(path + ".jdx"), static_cast<std::size_t>(n - 1) * 8 + 4);
  return {RawU32(jhr, at + 60), RawU32(jhr, at + 64)};
}

// Headers and texts out of number order, and a text two headers share:
// every message reads as it did, and the base is sound (the shared text,
// which check names, given to each header as a copy of its own).
TEST(JamPackIrregular, EveryMessageReadsAsItDid) {
  TempDir dir;
  const std::string path = dir / "base";
  MSG* a = NewBase(path, 30);
  ASSERT_NE(a, nullptr);
  for (dword n = 3; n <= 30; n += 3) ASSERT_EQ(a->api->KillMsg(a, n), 0);
  // A header that grows is written anew at the end of the .jhr.
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 10);
  ASSERT_NE(m, nullptr);
  XMSG h;
  ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  std::strcpy(reinterpret_cast<char*>(h.to), "A name longer than any before");
  ASSERT_EQ(a->api->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  a->api->CloseMsg(m);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  // Message 5's text copied to the end of the .jdt; 20 shares 14's; 25
  // and 26 have each other's.
  const auto [t5, n5] = TextOf(path, 5);
  const std::string jdt = ReadFile(path + ".jdt");
  WriteFile(path + ".jdt", jdt + jdt.substr(t5, n5));
  PointText(path, 5, static_cast<std::uint32_t>(jdt.size()), n5);
  const auto [t14, n14] = TextOf(path, 14);
  PointText(path, 20, t14, n14);
  const auto [t25, n25] = TextOf(path, 25);
  const auto [t26, n26] = TextOf(path, 26);
  PointText(path, 25, t26, n26);
  PointText(path, 26, t25, n25);
  EXPECT_EQ(CheckArea(path, AREA_JAM),
            std::vector<std::string>{"message 14: its text overlaps the text of message 20"});
  std::vector<Seen> before, after;
  ASSERT_TRUE(Snapshot(path, AREA_JAM, &before));

  faults::Reset();
  ASSERT_EQ(MSGPACKAREA(path.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(CheckArea(path, AREA_JAM).empty());
  ASSERT_TRUE(Snapshot(path, AREA_JAM, &after));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(before[i].number));
    EXPECT_EQ(after[i].number, before[i].number);
    EXPECT_EQ(after[i].subject, before[i].subject);
    EXPECT_EQ(after[i].ctrl, before[i].ctrl);
    EXPECT_TRUE(after[i].text == before[i].text);
    EXPECT_EQ(after[i].attr, before[i].attr);
  }
}

// Damage met only at the last live message, after the texts before it
// were journaled or planned to move: the job stops, names it, and leaves
// the base as it was, with no journal.
TEST(JamPackDamage, FoundAtTheLastMessageLeavesTheBaseAsItWas) {
  const struct {
    const char* what;
    std::size_t file;  // 0 the .jhr at message 29's header, 1 the .jdx at its record
    std::size_t at;
    const char* says;
  } cases[] = {
      {"a text outside the .jdt", 0, 60, "its text lies outside the .jdt"},
      {"no header where the index points", 0, 0, "no header where its index points"},
      {"an index record outside the headers", 1, 4, "its index record points outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "base";
    MSG* a = NewBase(path, 30);
    ASSERT_NE(a, nullptr);
    for (dword n = 3; n <= 30; n += 3) ASSERT_EQ(a->api->KillMsg(a, n), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
    const std::uint32_t at = RawU32(ReadFile(path + ".jdx"), 28 * 8 + 4);
    PatchU32(path + (c.file == 0 ? ".jhr" : ".jdx"), (c.file == 0 ? at : 28 * 8) + c.at,
             0x7FFFFFF0u);
    const std::string jhr = ReadFile(path + ".jhr"), jdt = ReadFile(path + ".jdt");
    const std::string jdx = ReadFile(path + ".jdx");
    std::vector<std::string> lines;
    MSGMAINTOPTS o = DamageLinesInto(&lines);
    EXPECT_EQ(MSGPACKAREA(path.c_str(), AREA_JAM, &o, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("message 29: "), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_TRUE(ReadFile(path + ".jhr") == jhr && ReadFile(path + ".jdt") == jdt);
    EXPECT_EQ(ReadFile(path + ".jdx"), jdx);
    EXPECT_FALSE(FileExists(path + ".jhr-journal"));
  }
}

TEST_F(JamPackTest, AProgramHoldingTheBaseSeesTheNewOne) {
  MSG* held = MSGOPENAREA(path_.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(MSGPACKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(held->api->Lock(held), 0);
  ASSERT_EQ(Post(held, MakeLetter(7)), 0);
  ASSERT_EQ(held->api->Unlock(held), 0);
  ASSERT_EQ(held->api->CloseArea(held), 0);
  EXPECT_TRUE(CheckArea(path_, AREA_JAM).empty());
  Expectation e;
  for (std::uint32_t tag : {2u, 4u, 7u}) e.must[tag] = MakeLetter(tag);
  std::vector<Seen> seen;
  ASSERT_TRUE(Snapshot(path_, AREA_JAM, &seen));
  for (const std::string& d : Compare(seen, e)) ADD_FAILURE() << d;
}

// Renumber: the live messages become 1..n; the numbers in their headers,
// the reply links and the last-read numbers (the mark's among them) move.
TEST(JamRenumber, NumbersLinksAndLastReadMove) {
  TempDir dir;
  const std::string path = dir / "base";
  MSG* a = NewBase(path, 5);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->api->SetHighWater(a, 3), 0);
  ASSERT_EQ(a->api->CloseArea(a), 0);
  // 4 answers 2, 5 answers 3.
  const std::string jdx = ReadFile(path + ".jdx");
  auto at = [&](int n) { return RawU32(jdx, static_cast<std::size_t>(n - 1) * 8 + 4); };
  PatchU32(path + ".jhr", at(2) + 28, 4);
  PatchU32(path + ".jhr", at(4) + 24, 2);
  PatchU32(path + ".jhr", at(5) + 24, 3);
  a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(a, nullptr);
  for (dword n : {1u, 3u}) ASSERT_EQ(a->api->KillMsg(a, n), 0);
  ASSERT_EQ(a->api->CloseArea(a), 0);

  ASSERT_EQ(MSGRENUMBERAREA(path.c_str(), AREA_JAM, nullptr, nullptr, nullptr, nullptr), 0);
  const std::string jhr = ReadFile(path + ".jhr"), index = ReadFile(path + ".jdx");
  EXPECT_EQ(RawU32(jhr, 20), 1u);  // base_msg_num
  ASSERT_EQ(index.size(), 24u);
  auto field = [&](int n, std::size_t off) {
    return RawU32(jhr, RawU32(index, static_cast<std::size_t>(n - 1) * 8 + 4) + off);
  };
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(field(n, 48), static_cast<std::uint32_t>(n));
  EXPECT_EQ(field(1, 28), 2u);  // the former 2's first reply, the former 4
  EXPECT_EQ(field(2, 24), 1u);
  EXPECT_EQ(field(3, 24), 0u);  // it answered a message that is gone
  EXPECT_TRUE(CheckArea(path, AREA_JAM).empty());
  a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_JAM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 1u);  // the mark stood between 2 and 4
  EXPECT_EQ(FindLetter(a, 5), 3u);
  ASSERT_EQ(a->api->CloseArea(a), 0);
}

}  // namespace
}  // namespace purlex::reliability
