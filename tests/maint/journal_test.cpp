// A journal found at the next lock: the builds before this one summed it
// with CRC-32, this one with CRC-32C; either is finished when whole, and
// one whose sums do not hold (or that no build wrote) changes nothing.
// One that moves bytes down a file in place is finished from its later
// sound mark, wherever its finishing was cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "msgbase/handles.h"
#include "purlex/msgbase.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/undo.h"
#include "support/crc32.h"
#include "support/faults.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/disk.h"
#include "tests/testlib/moves_journals.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::testing {
namespace {

using reliability::FileExists;
using Sum = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

std::uint32_t SumOf(Sum sum, std::uint32_t crc, const std::string& s) {
  return sum(crc, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string LeU64(std::uint64_t v) {
  return LeU32(static_cast<std::uint32_t>(v)) + LeU32(static_cast<std::uint32_t>(v >> 32));
}

// One record that puts data at offset 2 of `name` and cuts it there.
std::string Journal(const char* magic, Sum sum, const std::string& name, const std::string& data,
                    std::uint32_t data_crc) {
  const std::string tail = LeU64(2) + LeU64(data.size()) + LeU64(2 + data.size()) + LeU32(data_crc);
  std::string j =
      std::string(magic) + LeU32(static_cast<std::uint32_t>(name.size())) + name + tail + data;
  const std::uint32_t heads = SumOf(sum, SumOf(sum, 0, name), tail);
  return j + "PXCOMMIT" + LeU32(1) + LeU64(j.size()) + LeU32(heads);
}

TEST(Journal, EitherSumIsFinishedADamagedOneChangesNothing) {
  const std::string data = "NEW";
  const struct {
    const char* what;
    const char* magic;
    Sum sum;
    bool bad_crc;
    bool finished;
  } cases[] = {
      {"CRC-32C", "PXJOURN2", Crc32c, false, true},
      {"CRC-32, of an earlier build", "PXJOURN1", Crc32, false, true},
      {"a data sum that does not hold", "PXJOURN2", Crc32c, true, false},
      {"CRC-32 under the new magic", "PXJOURN2", Crc32, false, false},
      {"a magic no build wrote", "PXJOURN9", Crc32c, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "base.jdt", journal = dir / "base.jhr-journal";
    WriteFile(file, "0123456789");
    const std::uint32_t crc = SumOf(c.sum, 0, data) ^ (c.bad_crc ? 1u : 0u);
    WriteFile(journal, Journal(c.magic, c.sum, "base.jdt", data, crc));
    const int rc = maint::FinishJournal(journal.c_str());
    EXPECT_EQ(rc, c.finished ? 0 : -1);
    EXPECT_EQ(ReadFile(file), c.finished ? "01NEW" : "0123456789");
    if (!c.finished) {
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    }
    EXPECT_EQ(FileExists(journal), !c.finished) << "a journal not finished is left for a look";
  }
}

// A record count that the bytes before the trailer could not hold is
// refused before a byte of memory is taken for it.
TEST(Journal, ACountLargerThanTheJournalChangesNothing) {
  TempDir dir;
  const std::string file = dir / "base.jdt", journal = dir / "base.jhr-journal";
  WriteFile(file, "0123456789");
  const std::string name = "base.jdt", data = "NEW";
  const std::string tail = LeU64(2) + LeU64(data.size()) + LeU64(5) + LeU32(SumOf(Crc32c, 0, data));
  const std::string j = "PXJOURN2" + LeU32(3) + name + tail + data;
  const std::uint32_t heads = SumOf(Crc32c, SumOf(Crc32c, 0, name), tail);
  WriteFile(journal, j + "PXCOMMIT" + LeU32(0xFFFFFFFFu) + LeU64(j.size()) + LeU32(heads));
  EXPECT_EQ(maint::FinishJournal(journal.c_str()), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(ReadFile(file), "0123456789");
  EXPECT_TRUE(FileExists(journal)) << "a journal not finished is left for a look";
}

// An undo record puts every file back from its copy, and removes the one
// that was not there; one whose copy is gone or changed changes nothing.
TEST(Journal, AnUndoRecordPutsTheFilesBackFromTheirCopies) {
  const struct {
    const char* what;
    const char* copy_now;  // what the copy holds when the record is found; null: gone
    bool finished;
  } cases[] = {
      {"the copy as it was", "OLD-DATA", true},
      {"a copy changed since", "OLD-DATA!", false},
      {"a copy of the same length changed", "OLD-DAT?", false},
      {"a copy gone", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string data = dir / "base.sqd", index = dir / "base.sqi";
    const std::string copy = dir / "base.sqd.bak", record = dir / "base.sqd-journal";
    WriteFile(copy, "OLD-DATA");
    const std::uint32_t crc = Crc32c(0, reinterpret_cast<const unsigned char*>("OLD-DATA"), 8);
    const maint::UndoFile files[2] = {{data.c_str(), copy.c_str(), 8, crc},
                                      {index.c_str(), nullptr, 0, 0}};
    WriteFile(data, "half written, and longer");
    WriteFile(index, "new index");
    ASSERT_EQ(maint::WriteUndo(record.c_str(), files), 0);
    if (c.copy_now)
      WriteFile(copy, c.copy_now);
    else
      std::remove(copy.c_str());
    EXPECT_EQ(maint::FinishJournal(record.c_str()), c.finished ? 0 : -1);
    EXPECT_EQ(ReadFile(data), c.finished ? "OLD-DATA" : "half written, and longer");
    EXPECT_EQ(FileExists(index), !c.finished);
    EXPECT_EQ(FileExists(record), !c.finished) << "a record not applied is left for a look";
    if (!c.finished) {
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    }
  }
}

class JournalMoves : public ::testing::TestWithParam<bool> {};

TEST_P(JournalMoves, CutShortAnywhereTheNextFinishingEndsTheSame) {
  TempDir dir;
  const std::string file = dir / "base.jdt", journal = dir / "base.jhr-journal";
  const MovesJournal c =
      GetParam() ? MakePiecesJournal(file, journal) : MakeMovesJournal(file, journal);
  faults::Reset();
  ASSERT_EQ(maint::FinishJournal(journal.c_str()), 0);
  const std::uint64_t writes = faults::Count(faults::Call::kWrite);
  EXPECT_GE(faults::Count(faults::Call::kSync), 8u) << "marks between the moves";
  EXPECT_EQ(ReadFile(file), c.result);
  EXPECT_FALSE(FileExists(journal));
  // Dying before a write (none reaches the disk from there on), or with a
  // write torn half way (a mark among them): the next finishing ends it.
  int torn_marks = 0;
  for (const faults::Mode mode : {faults::Mode::kFail, faults::Mode::kShort}) {
    for (std::uint64_t nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE((mode == faults::Mode::kFail ? "dying before write " : "torn write ") +
                   std::to_string(nth));
      WriteFile(file, c.original);
      WriteFile(journal, c.committed);
      faults::Reset();
      faults::Arm(faults::Call::kWrite, nth, mode, 5, mode == faults::Mode::kFail);
      (void)maint::FinishJournal(journal.c_str());
      faults::Reset();
      // A mark torn half way: its magic stands, its sum does not hold.
      const std::string marks = FileExists(journal) ? ReadFile(journal).substr(8, 64) : "";
      for (std::size_t at : {0, 32})
        if (!marks.empty() && marks.compare(at, 8, "PXMOVED1") == 0 &&
            SumOf(Crc32c, 0, marks.substr(at, 24)) != RawU32(marks, at + 24))
          ++torn_marks;
      ASSERT_EQ(maint::FinishJournal(journal.c_str()), 0) << MSGERRTEXT(msgbaseerr);
      EXPECT_EQ(ReadFile(file), c.result);
      EXPECT_FALSE(FileExists(journal));
    }
  }
  EXPECT_GT(torn_marks, 0) << "no finishing went on past a torn mark";
}

INSTANTIATE_TEST_SUITE_P(Tables, JournalMoves, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "pieces" : "moves";
                         });

// Moves that could overwrite a source before it is read are refused
// before a byte is written: the file and the journal are left as they are.
TEST(JournalMovesRefused, AMoveNotFromAboveTheOneBeforeChangesNothing) {
  const struct {
    const char* what;
    std::uint64_t to;
    std::pair<std::uint64_t, std::uint64_t> moves[2];
  } cases[] = {
      {"a move from where it goes", 4, {{4, 4}, {20, 4}}},
      {"a move from below where it goes", 8, {{2, 4}, {20, 4}}},
      {"sources going down", 0, {{30, 4}, {20, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "base.jdt", journal = dir / "base.jhr-journal";
    WriteFile(file, std::string(40, 'x') + "0123456789");
    {
      maint::JournalWriter j;
      ASSERT_EQ(j.Create(journal.c_str(), maint::JournalWriter::kWithMoves), 0);
      ASSERT_EQ(j.BeginMoves(file.c_str(), c.to), 0);
      for (auto [from, n] : c.moves) ASSERT_EQ(j.Move(from, n), 0);
      ASSERT_EQ(j.EndFile(16), 0);
      ASSERT_EQ(j.Commit(), 0);
    }
    const std::string committed = ReadFile(journal);
    EXPECT_EQ(maint::FinishJournal(journal.c_str()), -1);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    EXPECT_EQ(ReadFile(file), std::string(40, 'x') + "0123456789");
    EXPECT_EQ(ReadFile(journal), committed) << "a journal not finished is left for a look";
  }
}

// A pieces journal that no writer of ours makes: its table or its pieces
// do not fit its record, a piece is empty or comes from below where it
// goes or from past the file's end, the data file's header overlaps the
// frames or comes with them, or a record names what cannot be opened.
// Each is refused before a byte is written.
TEST(JournalMovesRefused, PiecesThatDoNotHoldChangeNothing) {
  const std::string carried = LeU64(~std::uint64_t{0});
  const struct {
    const char* what;
    std::string table;  // of the pieces record at 8
    std::uint64_t head_at, head_len;
    std::uint64_t head_cut;
    bool more_after = false;          // a frames record after the head
    const char* last_file = nullptr;  // a record of bytes for it at the end
  } cases[] = {
      {"a carried piece past its record", carried + LeU64(9) + "12345678", 0, 8, maint::kNoCut},
      {"a table that ends inside a piece", carried + LeU64(2) + "ab" + LeU64(30), 0, 8,
       maint::kNoCut},
      {"an empty carried piece", carried + LeU64(0) + LeU64(30) + LeU64(4), 0, 8, maint::kNoCut},
      {"an empty moved piece", LeU64(30) + LeU64(0), 0, 8, maint::kNoCut},
      {"a piece moved from below", carried + LeU64(4) + "abcd" + LeU64(10) + LeU64(4), 0, 8,
       maint::kNoCut},
      {"a header overlapping the frames", LeU64(30) + LeU64(4), 4, 8, maint::kNoCut},
      {"a header that cuts", LeU64(30) + LeU64(4), 0, 8, 12},
      {"frames after the header", LeU64(30) + LeU64(4), 0, 8, maint::kNoCut, true},
      {"a piece moved from past the end", LeU64(9) + LeU64(4) + LeU64(46) + LeU64(8), 0, 8,
       maint::kNoCut},
      {"a file that cannot be opened", LeU64(30) + LeU64(4), 0, 8, maint::kNoCut, false, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "base.sqd", journal = dir / "base.sqd-journal";
    const std::string original = std::string(40, 'x') + "0123456789";
    WriteFile(file, original);
    {
      maint::JournalWriter j;
      ASSERT_EQ(j.Create(journal.c_str(), maint::JournalWriter::kWithMoves), 0);
      ASSERT_EQ(j.BeginPieces(file.c_str(), 8), 0);
      ASSERT_EQ(j.Write(c.table.data(), c.table.size()), 0);
      ASSERT_EQ(j.EndFile(maint::kNoCut), 0);
      ASSERT_EQ(j.BeginFile(file.c_str(), c.head_at), 0);
      ASSERT_EQ(j.Write("HEADHEAD", c.head_len), 0);
      ASSERT_EQ(j.EndFile(c.head_cut), 0);
      if (c.more_after) {
        ASSERT_EQ(j.BeginPieces(file.c_str(), 20), 0);
        ASSERT_EQ(j.Move(44, 2), 0);
        ASSERT_EQ(j.EndFile(maint::kNoCut), 0);
      }
      if (c.last_file) {
        ASSERT_EQ(j.BeginFile((dir / c.last_file).c_str(), 0), 0);
        ASSERT_EQ(j.Write("x", 1), 0);
        ASSERT_EQ(j.EndFile(maint::kNoCut), 0);
      }
      ASSERT_EQ(j.Commit(), 0);
    }
    const std::string committed = ReadFile(journal);
    EXPECT_EQ(maint::FinishJournal(journal.c_str()), -1);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    EXPECT_EQ(ReadFile(file), original);
    EXPECT_EQ(ReadFile(journal), committed) << "a journal not finished is left for a look";
  }
}

}  // namespace
}  // namespace purlex::testing
