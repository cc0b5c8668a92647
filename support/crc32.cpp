#include "support/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace purlex {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

// Table k gives the CRC of a byte followed by k zero bytes.
constexpr Tables MakeTables(std::uint32_t poly) {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 16; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kCrc32 = MakeTables(0xEDB88320u);
constexpr Tables kCrc32c = MakeTables(0x82F63B78u);

std::uint32_t Word(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t BySlices(const Tables& t, std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  for (; n >= 16; n -= 16, p += 16) {
    const std::uint32_t a = Word(p) ^ crc, b = Word(p + 4), c = Word(p + 8), d = Word(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The instruction takes three cycles to give its result but can start one
// every cycle: three runs summed side by side go three times as fast.  The
// sums of the runs are then joined, each shifted over the bytes after it:
// multiplied by x^(8 * bytes) modulo the polynomial, a linear map of the
// register, here by tables of it a byte at a time.
constexpr std::size_t kLane = 4096;

// a(x) * b(x) modulo the polynomial, in the reflected order of the
// register (bit 31 is x^0); a must not be 0.
constexpr std::uint32_t MulMod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return p;
}

// x^(8 * bytes) modulo the polynomial.
constexpr std::uint32_t ShiftOver(std::uint64_t bytes) {
  std::uint32_t result = 1u << 31, square = 1u << 23;  // x^0, x^8
  for (; bytes; bytes >>= 1) {
    if (bytes & 1) result = MulMod(square, result);
    square = MulMod(square, square);
  }
  return result;
}

using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables MakeShift(std::uint64_t bytes) {
  const std::uint32_t k = ShiftOver(bytes);
  ShiftTables t{};
  for (std::size_t i = 0; i < 4; ++i)
    for (std::uint32_t b = 0; b < 256; ++b) t[i][b] = MulMod(k, b << (8 * i));
  return t;
}

constexpr ShiftTables kOverOneLane = MakeShift(kLane);
constexpr ShiftTables kOverTwoLanes = MakeShift(2 * kLane);

std::uint32_t Shift(const ShiftTables& t, std::uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

std::uint64_t Word64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Eight bytes a step; the words are read little-endian, as the
// instruction wants them on this (little-endian) processor.
__attribute__((target("sse4.2"))) std::uint32_t ByInstruction(std::uint32_t crc,
                                                              const unsigned char* p,
                                                              std::size_t n) {
  std::uint64_t c = ~crc & 0xFFFFFFFFu;
  for (; n >= 3 * kLane; n -= 3 * kLane, p += 3 * kLane) {
    std::uint64_t c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < kLane; i += 8) {
      c = __builtin_ia32_crc32di(c, Word64(p + i));
      c1 = __builtin_ia32_crc32di(c1, Word64(p + kLane + i));
      c2 = __builtin_ia32_crc32di(c2, Word64(p + 2 * kLane + i));
    }
    c = Shift(kOverTwoLanes, static_cast<std::uint32_t>(c)) ^
        Shift(kOverOneLane, static_cast<std::uint32_t>(c1)) ^ c2;
  }
  for (; n >= 8; n -= 8, p += 8) c = __builtin_ia32_crc32di(c, Word64(p));
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

// Asked here, at the first sum: the compiler's own feature test would
// bring in a constructor that questions the processor at the start of
// every program, which under a hypervisor costs a scan a good part of
// its start-up.
bool HasInstruction() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
  }();
  return has;
}
#endif

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return BySlices(kCrc32, crc, p, n);
}

std::uint32_t Crc32c(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (HasInstruction()) return ByInstruction(crc, p, n);
#endif
  return Crc32cBySlices(crc, p, n);
}

std::uint32_t Crc32cBySlices(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return BySlices(kCrc32c, crc, p, n);
}

}  // namespace purlex
