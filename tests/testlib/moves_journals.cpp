/*
 * Writes a file of known bytes, records a plan of writes and moves within it through a
 * JournalWriter, and commits that journal. Both builders return the file's first bytes, the
 * journal's bytes and the expected result, which is worked out from the original and not by
 * running the journal.
 */
#include "tests/testlib/moves_journals.h"

#include <gtest/gtest.h>

#include <utility>

#include "msgbase/maint/journal.h"
#include "tests/testlib/app_run.h"

namespace purlex::testing {
namespace {

// The bytes run from 0x30 to 0x6F without a repeat, so a run taken from the wrong place shows in
// the result.
std::string SixtyFourBytes(const std::string& file) {
  std::string original;
  for (int i = 0; i < 64; ++i) original += static_cast<char>('0' + i);
  WriteFile(file, original);
  return original;
}

}  // namespace

MovesJournal MakeMovesJournal(const std::string& file, const std::string& journal) {
  const std::string original = SixtyFourBytes(file);
  maint::JournalWriter j;
  EXPECT_EQ(j.Create(journal.c_str(), maint::JournalWriter::kWithMoves), 0);
  EXPECT_EQ(j.BeginFile(file.c_str(), 0), 0);
  EXPECT_EQ(j.Write("new!", 4), 0);
  EXPECT_EQ(j.EndFile(maint::kNoCut), 0);
  EXPECT_EQ(j.BeginMoves(file.c_str(), 4), 0);
  // The runs land one after another from 4: at 4, 10, 14 and 20, ending at 28, where "tail" goes.
  for (auto [from, n] : {std::pair{8, 6}, {20, 4}, {24, 6}, {40, 8}}) EXPECT_EQ(j.Move(from, n), 0);
  EXPECT_EQ(j.EndFile(maint::kNoCut), 0);
  EXPECT_EQ(j.BeginFile(file.c_str(), 28), 0);
  EXPECT_EQ(j.Write("tail", 4), 0);
  EXPECT_EQ(j.EndFile(32), 0);
  EXPECT_EQ(j.Commit(), 0);
  return {
      original, ReadFile(journal),
      "new!" + original.substr(8, 6) + original.substr(20, 10) + original.substr(40, 8) + "tail"};
}

MovesJournal MakePiecesJournal(const std::string& file, const std::string& journal) {
  const std::string original = SixtyFourBytes(file);
  maint::JournalWriter j;
  EXPECT_EQ(j.Create(journal.c_str(), maint::JournalWriter::kWithMoves), 0);
  // From 8 the pieces fill 8-9, 10-15, 16-17, 18-21, 22-24 and 25-32, which is why the cut is at
  // 33.
  EXPECT_EQ(j.BeginPieces(file.c_str(), 8), 0);
  EXPECT_EQ(j.Carry("h1", 2), 0);
  EXPECT_EQ(j.Move(12, 6), 0);
  EXPECT_EQ(j.Carry("h2", 2), 0);
  EXPECT_EQ(j.Move(24, 2), 0);
  EXPECT_EQ(j.Move(26, 2), 0);
  EXPECT_EQ(j.Carry("h3!", 3), 0);
  EXPECT_EQ(j.Move(40, 8), 0);
  EXPECT_EQ(j.EndFile(33), 0);
  EXPECT_EQ(j.BeginFile(file.c_str(), 0), 0);
  EXPECT_EQ(j.Write("HEAD!!!!", 8), 0);
  EXPECT_EQ(j.EndFile(maint::kNoCut), 0);
  EXPECT_EQ(j.Commit(), 0);
  return {original, ReadFile(journal),
          "HEAD!!!!h1" + original.substr(12, 6) + "h2" + original.substr(24, 4) + "h3!" +
              original.substr(40, 8)};
}

}  // namespace purlex::testing
