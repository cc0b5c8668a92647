// The pieces of the control-information routines that the drivers call
// directly: to take a kludge block into storage of their own, to clean
// header fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "purlex/msgbase.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace purlex {

// Walks the kludge block at the start of text; with out null it only
// counts.  Returns the bytes the control buffer needs (entries and
// terminator) and sets *stop to the first byte after the block.  With out
// given, writes that buffer there; out holds at least that many bytes.
std::size_t WalkKludgeBlock(const char* text, char* out, const char** stop);

// CONVERTCONTROLINFO as the control-information routines define it, a
// search by name over the buffer as the last removal left it.  The public
// routine gives the same in one pass wherever it can; this is the rest,
// and the yardstick it is tested against.
void ConvertControlByName(char* ctrl, NETADDR* orig, NETADDR* dest);

// StripNasties over a field that ends in a NUL, 16 bytes at a time with
// SSE2, else eight: the drivers run it over three fields of every message
// they read.  Blocks overlap at the field's end; a byte blanked already
// stays as it is.
template <std::size_t N>
void BlankControls(byte (&field)[N]) {
#if defined(__SSE2__)
  static_assert(N >= 16);
  const __m128i kLastControl = _mm_set1_epi8(0x1F);
  for (std::size_t at = 0;; at = at + 32 <= N ? at + 16 : N - 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + at));
    const auto nul =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
    // Bytes 0x00 to 0x1F: those that the unsigned minimum with 0x1F leaves.
    auto control =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, kLastControl), x)));
    if (nul) control &= (nul & (~nul + 1)) - 1;  // the bytes before the first NUL
    for (; control; control &= control - 1)
      field[at + static_cast<unsigned>(std::countr_zero(control))] = ' ';
    if (nul || at + 16 >= N) return;
  }
#else
  static_assert(N >= 8);
  if constexpr (std::endian::native != std::endian::little) {
    StripNasties(reinterpret_cast<char*>(field));
  } else {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    // Whole words, then one that ends with the field.
    for (std::size_t at = 0;; at = at + 16 <= N ? at + 8 : N - 8) {
      std::uint64_t x;
      std::memcpy(&x, field + at, 8);
      // High bit of each byte below 0x20, and of each NUL.
      const std::uint64_t control = ~(((x & ~kHigh) + 0x6060606060606060u) | x) & kHigh;
      const std::uint64_t nul = (x - kOnes) & ~x & kHigh;  // exact up to the first
      std::uint64_t before = ~std::uint64_t{0};
      if (nul) before = ((nul & (~nul + 1)) >> 7) - 1;  // the bytes before the NUL
      const std::uint64_t blank = ((control & before) >> 7) * 0xFF;
      if (blank) {
        x = (x & ~blank) | (0x2020202020202020u & blank);
        std::memcpy(field + at, &x, 8);
      }
      if (nul || at + 8 >= N) return;
    }
  }
#endif
}

}  // namespace purlex
