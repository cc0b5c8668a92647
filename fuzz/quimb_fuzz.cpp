// A Quimb base made of arbitrary .sqd and .sqi bytes, opened, scanned,
// written and killed in as the program and other mail programs do.
//
// Input: a container (fuzz_support.h) whose first record is the .sqd file
// and whose second is the .sqi file; the first byte of the first record's
// name varies the walk.
#include <cstdint>

#include "area_walk.h"
#include "fuzz_support.h"
#include "purlex/msgbase.h"

namespace {

constexpr std::int64_t kGrowthLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace purlex::fuzz;
  const auto records = SplitRecords(data, size, 2);
  const std::string base = ScratchDir() + "/area";
  WriteFile(base + ".sqd", records.size() > 0 ? records[0].bytes : "");
  WriteFile(base + ".sqi", records.size() > 1 ? records[1].bytes : "");
  const std::uint8_t flags = records.empty() || records[0].name.empty() ? 0 : records[0].name[0];
  const std::int64_t sqd_before = FileSizeOf(base + ".sqd");
  const std::int64_t sqi_before = FileSizeOf(base + ".sqi");
  WalkArea(base, AREA_QUIMB, flags);
  // The walk adds a handful of small messages; a damaged count or end
  // offset must not make the files grow further (into sparse gigabytes).
  Require(FileSizeOf(base + ".sqi") <= sqi_before + kGrowthLimit,
          "the index grows by the messages written only");
  Require(FileSizeOf(base + ".sqd") <= sqd_before + kGrowthLimit,
          "the data file grows by the messages written only");
  // The integrity check reads the same bytes and must cope as well.
  MSGCHECKAREA(base.c_str(), AREA_QUIMB, nullptr, nullptr);
  return 0;
}
