// The journal's sums are taken in the pieces its writer happens to buffer
// and checked in the blocks its reader reads: the sum of a run must not
// depend on how it is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/crc32.h"

namespace {

TEST(Crc32, TheCheckValueWhateverTheCuts) {
  const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
  EXPECT_EQ(purlex::Crc32(0, digits, 9), 0xCBF43926u);
  std::vector<unsigned char> run(1000);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::uint32_t whole = purlex::Crc32(0, run.data(), run.size());
  for (std::size_t cut : {1u, 7u, 15u, 16u, 17u, 333u}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < run.size(); at += cut)
      crc = purlex::Crc32(crc, run.data() + at, at + cut < run.size() ? cut : run.size() - at);
    EXPECT_EQ(crc, whole) << "cut every " << cut;
  }
}

}  // namespace
