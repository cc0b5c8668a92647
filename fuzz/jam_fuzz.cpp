// A JAM base made of arbitrary .jhr, .jdt, .jdx and .jlr bytes, opened,
// scanned, written and killed in as the program and other mail programs
// do, then checked.
//
// Input: a container (fuzz_support.h) whose records are the .jhr, .jdt,
// .jdx and .jlr files in that order; the first byte of the first record's
// name varies the walk.
#include <cstdint>

#include "area_walk.h"
#include "fuzz_support.h"
#include "purlex/msgbase.h"

namespace {

constexpr std::int64_t kGrowthLimit = 64 * 1024;
const char* const kExt[] = {".jhr", ".jdt", ".jdx", ".jlr"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace purlex::fuzz;
  const auto records = SplitRecords(data, size, 4);
  const std::string base = ScratchDir() + "/area";
  std::int64_t before[4];
  for (std::size_t i = 0; i < 4; ++i) {
    WriteFile(base + kExt[i], records.size() > i ? records[i].bytes : "");
    before[i] = FileSizeOf(base + kExt[i]);
  }
  const std::uint8_t flags = records.empty() || records[0].name.empty() ? 0 : records[0].name[0];
  WalkArea(base, (flags & 0x80) ? AREA_JAM | AREA_ECHO : AREA_JAM, flags);
  // The walk adds a handful of small messages; no damaged offset or count
  // may make a file grow further.
  for (std::size_t i = 0; i < 4; ++i)
    Require(FileSizeOf(base + kExt[i]) <= before[i] + kGrowthLimit,
            "the files grow by the messages written only");
  MSGCHECKAREA(base.c_str(), AREA_JAM, nullptr, nullptr);
  return 0;
}
