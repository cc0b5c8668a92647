// MSGCHECKAREA on JAM bases: each damage brings its report, a sound base
// none, and no byte changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

struct Found {
  std::vector<std::string> lines;
};
void Collect(void* ctx, const char* where, const char* problem) {
  static_cast<Found*>(ctx)->lines.push_back(std::string(where) + ": " + problem);
}

class JamCheckTest : public JamTest {
 protected:
  // Header offset of message n, from the index.
  std::uint32_t At(std::uint32_t n) { return RawU32(Jdx(), (n - 1) * 8 + 4); }
  Found Check() {
    Found f;
    const auto before = SnapshotFiles(dir_.path());
    const sdword n = MSGCHECKAREA(path_.c_str(), AREA_JAM, Collect, &f);
    EXPECT_EQ(n, static_cast<sdword>(f.lines.size()));
    EXPECT_EQ(SnapshotFiles(dir_.path()), before) << "the check changes nothing";
    return f;
  }
};

TEST_F(JamCheckTest, ASoundBaseHasNoProblems) {
  MakeBase(4);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  Close(a);
  EditHeader(3, [](XMSG* h) { std::strcpy(reinterpret_cast<char*>(h->subj), "A longer one now"); });
  EXPECT_TRUE(Check().lines.empty());
}

TEST_F(JamCheckTest, EachDamageIsReported) {
  struct Case {
    const char* file;
    std::uint32_t message;  // the field is in this message's header; 0: at an absolute offset
    std::uint32_t at;
    std::uint32_t value;
    const char* report;  // part of the one line expected
  } cases[] = {
      {".jhr", 0, 12, 9, "active_msgs is 9, but 3 headers are live"},
      {".jdx", 0, 12, 99999, "message 2: index record 1 points at 99999, outside"},
      {".jdx", 0, 12, 1030, "where no header starts"},
      {".jhr", 2, 48, 7, "says it is number 7"},
      {".jhr", 3, 76 + 4, 5000, "message 3: a subfield's length runs past"},
      {".jhr", 3, 8, 90000, "subfield_len 90000 runs past"},
      {".jhr", 1, 64, 500, "message 1: its text 0..500 runs past"},
      {".jhr", 2, 60, 3, "overlaps the text of message"},
      {".jdx", 0, 16, 1, "message 3: index to_crc 00000001"},
      {".jhr", 1, 24, 8, "reply_to 8 is outside the numbers 1..3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    MakeBase(3);
    PatchU32(path_ + c.file, (c.message ? At(c.message) : 0) + c.at, c.value);
    const Found f = Check();
    // A header that cannot be reached also leaves the active count wrong.
    std::string all;
    for (const auto& line : f.lines) all += line + "\n";
    EXPECT_NE(all.find(c.report), std::string::npos) << all;
    EXPECT_LE(f.lines.size(), 2u) << all;
  }
}

TEST_F(JamCheckTest, WhatCannotBeABase) {
  EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  WriteFile(path_ + ".jhr", "JAM");
  const Found f = Check();
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("shorter than its 1024-byte header"), std::string::npos);
}

}  // namespace
