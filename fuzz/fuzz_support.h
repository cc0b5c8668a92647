// Shared pieces of the fuzz harnesses: a scratch directory per process and
// the container that packs several files into one fuzz input.
//
// Container: a sequence of records, each a name ended by a NUL (at most
// kMaxName bytes; a longer run is cut there), a 32-bit little-endian length
// and that many bytes.  A truncated record takes what is left, so every
// byte string is a valid container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace purlex::fuzz {

inline constexpr std::size_t kMaxName = 32;

struct Record {
  std::string name;
  std::string bytes;
};

std::vector<Record> SplitRecords(const std::uint8_t* data, std::size_t size,
                                 std::size_t max_records);
std::string PackRecords(const std::vector<Record>& records);

// A directory of this process, on a memory file system when there is one
// (the drivers commit every change), removed when the process exits.
const std::string& ScratchDir();

// Empties dir (files only, one level) and creates it when missing.
void ResetDir(const std::string& dir);

// The size of a file, 0 when it is missing.
std::int64_t FileSizeOf(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// A name made safe for a file: [A-Za-z0-9._-] kept, anything else dropped;
// never empty, never "." or "..".
std::string SafeName(const std::string& name);

// Aborts with a message when a property of the library does not hold, so
// that the fuzzer records the input.
[[noreturn]] void Violation(const char* what);
inline void Require(bool ok, const char* what) {
  if (!ok) Violation(what);
}

}  // namespace purlex::fuzz
