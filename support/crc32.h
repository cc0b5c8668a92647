// CRC-32 (reflected 0xEDB88320) over a run of bytes, sixteen at a time: the
// journal sums every byte it carries, so this is on the path of every
// pack and repair.
#pragma once

#include <cstddef>
#include <cstdint>

namespace purlex {

// The CRC of crc's run followed by n bytes at p (0 to start a run).
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* p, std::size_t n);

}  // namespace purlex
