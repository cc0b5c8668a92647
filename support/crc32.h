// CRC-32 (reflected 0xEDB88320) and CRC-32C (reflected 0x82F63B78) over a
// run of bytes: the journal sums every byte it carries, so these are on
// the path of every pack and repair.  CRC-32C uses the processor's own
// instruction where it has one (three runs side by side), else both take
// sixteen bytes a step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace purlex {

// The CRC of crc's run followed by n bytes at p (0 to start a run).
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* p, std::size_t n);
std::uint32_t Crc32c(std::uint32_t crc, const unsigned char* p, std::size_t n);
// CRC-32C by the tables whatever the processor (what Crc32c falls back on).
std::uint32_t Crc32cBySlices(std::uint32_t crc, const unsigned char* p, std::size_t n);

}  // namespace purlex
