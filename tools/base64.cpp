/*
 * Turns bytes into padded base64 and back, three bytes to four characters. Decoding accepts one
 * spelling for each byte string and sets *out at the very end, so a refused text leaves it
 * untouched.
 */
#include "tools/base64.h"

namespace msgarea {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned Byte(char c) { return static_cast<unsigned char>(c); }

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = Byte(bytes[i]) << 16 | Byte(bytes[i + 1]) << 8 | Byte(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero. A lone byte 0x01 gives the values 0 and 16, so the result is
  // "AQ==".
  unsigned v = Byte(bytes[i]) << 16;
  if (rest == 2) v |= Byte(bytes[i + 1]) << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is recognised in the last group alone; an '=' elsewhere reaches Value(), gives -1
    // and is refused.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // Refuses a group such as "AB=C", where the one '=' is in third place.
    if (pad == 1 && text[i + 2] == '=') return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : Value(text[i + static_cast<std::size_t>(k)]);
      if (d < 0) return false;
      v = v << 6 | static_cast<unsigned>(d);
    }
    // Canonical only: the bits that padding drops are zero.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return false;
    bytes += static_cast<char>(v >> 16);
    if (pad < 2) bytes += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) bytes += static_cast<char>(v & 0xFF);
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace msgarea
