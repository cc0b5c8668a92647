// Fixed-width little-endian encoding of on-disk integers.
//
// Every record the library stores is written and read field by field with
// these helpers, so the files are the same whatever the host's byte order
// or struct layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace purlex::codec {

inline void PutU16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void PutU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint16_t GetU16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Copies a fixed-size byte field (names, subjects, date texts).
inline void PutBytes(unsigned char* p, const void* src, std::size_t n) { std::memcpy(p, src, n); }

inline void GetBytes(void* dst, const unsigned char* p, std::size_t n) { std::memcpy(dst, p, n); }

}  // namespace purlex::codec
