// String and FidoNet-address helpers shared by the API core and drivers.
// All work in place on NUL-terminated strings and never allocate.
#pragma once

#include "support/types.h"

// Start of word number word_index (from 1) of text, or null.
const char* FIRSTCHAR(const char* text, const char* separators, word word_index);

// Sorts count 16-bit values ascending, signed comparison, in place.
void QKSORT(sword* values, word count);

// First match of needle in haystack without regard to ASCII case, or null.
const char* STRISTR(const char* haystack, const char* needle);

// Copies source (with its NUL) to target; the two may overlap.
char* STROCPY(char* target, const char* source);

// Remove / add one trailing ch.  Null or empty text is left alone.
char* STRIP_TRAILING(char* text, char ch);
char* ADD_TRAILING(char* text, char ch);  // needs room for one more byte

#include <cstdint>

namespace purlex {

// Reads a decimal number as atol does: leading white space, one sign, then
// digits up to the first other byte.  The value wraps modulo 2^32 instead
// of overflowing.  *end (when wanted) gets the first byte not taken, which
// is text itself when no digit was found.
std::uint32_t ScanDecimal(const char* text, const char** end = nullptr);

// atol kept to its low 16 bits; no digits give 0.
inline word AtolWord(const char* text) { return static_cast<word>(ScanDecimal(text)); }

}  // namespace purlex
