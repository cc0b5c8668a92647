// Opening JAM areas: the files, the open modes, read-only use, refusals
// that touch nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

class JamAreaTest : public JamTest {};

TEST_F(JamAreaTest, ATypeWithTwoDriversBitsIsRefusedTouchingNothing) {
  for (word mode : {AREAMODE_CREATE, AREAMODE_CREATE_IF_MISSING, AREAMODE_EXISTING}) {
    // Cleared on each pass, so that ERR_BAD_FILE must come from this open and not from a call of
    // the pass before.
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(Open(mode, AREA_QUIMB | AREA_JAM), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    EXPECT_EQ(MSGVALIDATE(AREA_QUIMB | AREA_JAM | AREA_ECHO, path_.c_str()), 0);
    EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_QUIMB | AREA_JAM, nullptr, nullptr), -1);
  }
  // The creating modes ran too, so an empty directory shows that the refusal leaves no file
  // behind.
  EXPECT_TRUE(SnapshotFiles(dir_.path()).empty());
}

TEST_F(JamAreaTest, ExtensionsAreFoundInAnyCaseAndMadeInLowerCase) {
  MakeBase(2);
  for (const char* ext : {"jhr", "jdt", "jdx", "jlr"}) {
    std::string upper = ext;
    // Works because the extensions are lower-case ASCII letters, which lie 32 above their
    // capitals: 'j' is 106 and becomes 'J', 74.
    for (char& c : upper) c = static_cast<char>(c - 32);
    ASSERT_EQ(rename((path_ + "." + ext).c_str(), (path_ + "." + upper).c_str()), 0);
  }
  EXPECT_EQ(MSGVALIDATE(AREA_JAM, path_.c_str()), 1);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  QuimbMessage m;
  ASSERT_TRUE(QuimbRead(a, 2, &m));
  EXPECT_EQ(m.text, "Text 2\r");
  ASSERT_EQ(QuimbAdd(a, JamHeader("x"), "", "t"), 0);
  Close(a);
  const auto files = SnapshotFiles(dir_.path());
  ASSERT_EQ(files.size(), 4u) << "no second set of files in lower case";
  EXPECT_EQ(files[0].first, "base.JDT");
}

TEST_F(JamAreaTest, MissingFilesBesideTheHeaders) {
  // Without .jhr there is no area; without .jdt or .jdx beside headers
  // that hold messages, opening fails and changes nothing; a missing .jlr
  // is made empty.
  EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  MakeBase(1);
  for (const char* ext : {".jdt", ".jdx"}) {
    SCOPED_TRACE(ext);
    const std::string kept = File(ext);
    ASSERT_EQ(remove((path_ + ext).c_str()), 0);
    // Taken after the removal, so the comparison below also fails if a refused open brings the
    // missing file back, AREAMODE_CREATE_IF_MISSING included.
    const auto before = SnapshotFiles(dir_.path());
    for (word mode : {AREAMODE_EXISTING, AREAMODE_CREATE_IF_MISSING, AREAMODE_READONLY}) {
      EXPECT_EQ(Open(mode), nullptr);
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    }
    EXPECT_EQ(SnapshotFiles(dir_.path()), before);
    // Put back so that the next pass lacks one file only, and the .jlr step below starts with
    // texts and index in place.
    WriteFile(path_ + ext, kept);
  }
  ASSERT_EQ(remove((path_ + ".jlr").c_str()), 0);
  Close(Open(AREAMODE_EXISTING));
  EXPECT_EQ(Jlr(), "");
}

TEST_F(JamAreaTest, ANewBaseIsNotMadeOverTextsWithoutHeaders) {
  WriteFile(path_ + ".jdt", "orphaned text");
  EXPECT_EQ(Open(AREAMODE_CREATE_IF_MISSING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  // The one file is the .jdt written above: no .jhr, .jdx or .jlr was left beside it.
  EXPECT_EQ(SnapshotFiles(dir_.path()).size(), 1u);
}

TEST_F(JamAreaTest, HeadersThatAreNoBaseAreRefused) {
  // Three ways to fail: too short and without the signature, the signature with nothing after it,
  // and a full 1024 bytes with the wrong signature. The explicit length 4 keeps the NUL, at which
  // a plain C string would end.
  const std::string cases[] = {std::string(100, '\0'), std::string("JAM\0", 4),
                               std::string(1024, 'x')};
  for (const std::string& jhr : cases) {
    WriteFile(path_ + ".jhr", jhr);
    EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    EXPECT_EQ(Jhr(), jhr);
  }
}

TEST_F(JamAreaTest, ReadOnlyReadsAndRefusesEveryChange) {
  MakeBase(2);
  // With .jlr gone, the snapshot also shows that a read-only open does not make it, unlike an
  // ordinary open, and GetHighWater below has to answer 0 without it.
  ASSERT_EQ(remove((path_ + ".jlr").c_str()), 0);
  const auto before = SnapshotFiles(dir_.path());
  MSG* a = Open(AREAMODE_READONLY);
  ASSERT_NE(a, nullptr);
  QuimbMessage m;
  EXPECT_TRUE(QuimbRead(a, 1, &m));
  EXPECT_EQ(a->api->Lock(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->KillMsg(a, 1), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(QuimbAdd(a, JamHeader("x"), "", "t"), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->SetHighWater(a, 1), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  Close(a);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

TEST_F(JamAreaTest, FilesTheSystemRefusesGiveErrAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root is refused nothing";
  MakeBase(1);
  ASSERT_EQ(chmod((path_ + ".jhr").c_str(), 0), 0);
  EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
}

TEST_F(JamAreaTest, TheHighWaterMarkLivesInALastReadRecordOfItsOwn) {
  MakeBase(3);
  // A reader's record is already there and must stay as it is.
  const std::string reader = LeU32(JamCrc("sysop")) + LeU32(7) + LeU32(2) + LeU32(3);
  WriteFile(path_ + ".jlr", reader);
  MSG* a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  EXPECT_EQ(a->api->SetHighWater(a, 2), 0);
  Close(a);
  // The mark's record has the same four fields as the reader's: the CRC of this fixed name fills
  // the first two and the mark itself the last two. It must be appended, so the reader's 16 bytes
  // stay in front and the file grows to 32.
  const std::uint32_t id = JamCrc("Purlex high-water mark");
  EXPECT_EQ(Jlr(), reader + LeU32(id) + LeU32(id) + LeU32(2) + LeU32(2));
  a = Open(AREAMODE_EXISTING);
  EXPECT_EQ(a->api->GetHighWater(a), 2u);
  EXPECT_EQ(a->api->SetHighWater(a, 3), 0);
  Close(a);
  EXPECT_EQ(Jlr(), reader + LeU32(id) + LeU32(id) + LeU32(3) + LeU32(3)) << "updated in place";
}

}  // namespace
