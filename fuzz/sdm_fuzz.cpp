// A *.MSG area made of arbitrary message files (as they arrive from the
// network), opened, scanned, written and killed in as the program and
// other mail programs do.
//
// Input: one byte of flags, then a container (fuzz_support.h) of files;
// each record's name, made safe, is the file's name in the area.
#include <cstdint>

#include "area_walk.h"
#include "fuzz_support.h"
#include "purlex/msgbase.h"

namespace {

constexpr std::size_t kMaxFiles = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace purlex::fuzz;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string dir = ScratchDir() + "/area";
  ResetDir(dir);
  for (const Record& r : SplitRecords(data + 1, size - 1, kMaxFiles))
    WriteFile(dir + "/" + SafeName(r.name), r.bytes);
  const word type = (flags & 0x80) ? AREA_SDM | AREA_ECHO : AREA_SDM;
  WalkArea(dir, type, flags);
  MSGCHECKAREA(dir.c_str(), type, nullptr, nullptr);
  return 0;
}
