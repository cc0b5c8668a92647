// The journal's sums are taken in the pieces its writer happens to buffer
// and checked in the blocks its reader reads: the sum of a run must not
// depend on how it is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/crc32.h"

namespace {

using Sum = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

TEST(Crc32, TheCheckValueWhateverTheCuts) {
  const struct {
    const char* name;
    Sum sum;
    std::uint32_t check;
  } sums[] = {{"CRC-32", purlex::Crc32, 0xCBF43926u},
              {"CRC-32C", purlex::Crc32c, 0xE3069283u},
              {"CRC-32C by tables", purlex::Crc32cBySlices, 0xE3069283u}};
  const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
  std::vector<unsigned char> run(1000);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<unsigned char>(i * 131 + 7);
  for (const auto& s : sums) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.sum(0, digits, 9), s.check);
    const std::uint32_t whole = s.sum(0, run.data(), run.size());
    EXPECT_EQ(whole,
              s.sum == purlex::Crc32 ? whole : purlex::Crc32cBySlices(0, run.data(), run.size()));
    for (std::size_t cut : {1u, 7u, 15u, 16u, 17u, 333u}) {
      std::uint32_t crc = 0;
      for (std::size_t at = 0; at < run.size(); at += cut)
        crc = s.sum(crc, run.data() + at, at + cut < run.size() ? cut : run.size() - at);
      EXPECT_EQ(crc, whole) << "cut every " << cut;
    }
  }
}

// The processor sums long runs in three lanes side by side and joins the
// lanes' sums: every length around the joins gives the tables' sum.
TEST(Crc32, LongRunsSummedInLanesGiveTheTablesSum) {
  std::vector<unsigned char> run(40064);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  for (std::size_t len : {12287u, 12288u, 12289u, 12295u, 24576u, 24583u, 36871u, 39997u})
    for (std::size_t from : {0u, 1u, 5u}) {
      EXPECT_EQ(purlex::Crc32c(0, run.data() + from, len),
                purlex::Crc32cBySlices(0, run.data() + from, len))
          << len << " bytes from " << from;
      const std::uint32_t head = purlex::Crc32c(0, run.data() + from, 13);
      EXPECT_EQ(purlex::Crc32c(head, run.data() + from + 13, len - 13),
                purlex::Crc32cBySlices(0, run.data() + from, len))
          << len << " bytes from " << from << ", cut after 13";
    }
}

}  // namespace
