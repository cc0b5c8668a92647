/*
 * Finds words and substrings, sorts 16-bit values, adds or drops a closing character and reads
 * decimal numbers. The functions share no state and can be called in any order; the byte rules
 * they loop over, such as what separates words or which two bytes form one character, sit in the
 * file-local helpers. Null text is accepted except by STROCPY, which needs two valid pointers.
 */
#include "support/strings.h"

#include <cstring>

namespace {

bool IsSeparator(char c, const char* separators) {
  // strchr also finds the closing NUL of its list, so without the first test the skip loop in
  // FIRSTCHAR would run past the end of the text.
  return c != '\0' && separators && std::strchr(separators, c) != nullptr;
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Length of the character at p: 2 for a double-byte pair, else 1.
std::size_t CharLength(const unsigned char* p) {
  // p[1] is read only after a nonzero p[0], so it is at worst the NUL; that lies in neither range,
  // and a step of 2 never passes the end.
  if (p[0] >= 0x81 && p[0] <= 0xFE &&
      ((p[1] >= 0x40 && p[1] <= 0x7E) || (p[1] >= 0xA1 && p[1] <= 0xFE)))
    return 2;
  return 1;
}

void Swap(sword* a, sword* b) {
  const sword t = *a;
  *a = *b;
  *b = t;
}

// Sorts values[first..last].  The smaller part recurses and the larger one
// loops, so the depth stays logarithmic; the parts are disjoint, so the
// result is the same as sorting them in order.
void SortRange(sword* values, std::size_t first, std::size_t last) {
  while (first < last) {
    Swap(&values[first], &values[first + (last - first) / 2]);
    const sword pivot = values[first];
    std::size_t l = first;
    for (std::size_t i = first + 1; i <= last; ++i)
      if (values[i] < pivot) Swap(&values[++l], &values[i]);
    // Here values[first + 1..l] are below the pivot and the rest are not, so this swap puts the
    // pivot in its final place.
    Swap(&values[first], &values[l]);

    const std::size_t below = l - first;  // elements before l
    const std::size_t above = last - l;   // elements after l
    if (below <= above) {
      // A part of fewer than two elements is already sorted. The test also keeps l - 1 from
      // wrapping when l is 0.
      if (below >= 2) SortRange(values, first, l - 1);
      if (above < 2) return;
      first = l + 1;
    } else {
      if (above >= 2) SortRange(values, l + 1, last);
      if (below < 2) return;
      last = l - 1;
    }
  }
}

}  // namespace

const char* FIRSTCHAR(const char* text, const char* separators, word word_index) {
  if (!text || !*text) return nullptr;
  const char* start = text;
  while (IsSeparator(*start, separators)) ++start;
  if (!*start) return nullptr;

  // A word starts where a separator is followed by a non-separator, so runs count once: with a
  // blank as separator, word 2 of "a  b" is found at the second blank, and p + 1 is the b.
  word count = 0;
  for (const char* p = start; *p; ++p) {
    if (p == start) {
      count = 1;
    } else if (IsSeparator(*p, separators) && p[1] != '\0' && !IsSeparator(p[1], separators)) {
      ++count;
    }
    if (count == word_index) return p == start ? start : p + 1;
  }
  return nullptr;
}

void QKSORT(sword* values, word count) {
  if (!values || count < 2) return;
  SortRange(values, 0, static_cast<std::size_t>(count) - 1);
}

const char* STRISTR(const char* haystack, const char* needle) {
  // An empty needle matches nothing: the only caller looks for a word.
  if (!haystack || !needle || !*needle) return nullptr;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack);
  const auto* n = reinterpret_cast<const unsigned char*>(needle);
  const std::size_t needle_len = std::strlen(needle);
  std::size_t matched = 0;
  while (*h) {
    // A double-byte pair is stepped over whole, so its second byte is not taken for a letter.
    const std::size_t hlen = CharLength(h);
    const std::size_t nlen = CharLength(n + matched);
    if (hlen == 1 && nlen == 1 && FoldCase(*h) == FoldCase(n[matched])) {
      matched += 1;
      h += 1;
      if (matched == needle_len) return reinterpret_cast<const char*>(h) - needle_len;
    } else if (matched > 0) {
      matched = 0;  // no backing up: retry this position from the start
    } else {
      h += hlen;
    }
  }
  return nullptr;
}

char* STROCPY(char* target, const char* source) {
  std::memmove(target, source, std::strlen(source) + 1);
  return const_cast<char*>(source);
}

char* STRIP_TRAILING(char* text, char ch) {
  if (text && *text) {
    const std::size_t len = std::strlen(text);
    if (text[len - 1] == ch) text[len - 1] = '\0';
  }
  return text;
}

char* ADD_TRAILING(char* text, char ch) {
  if (text && *text) {
    const std::size_t len = std::strlen(text);
    if (text[len - 1] != ch) {
      text[len] = ch;
      text[len + 1] = '\0';
    }
  }
  return text;
}

namespace purlex {

std::uint32_t ScanDecimal(const char* text, const char** end) {
  const char* p = text;
  if (!p) {
    if (end) *end = text;
    return 0;
  }
  while (IsSpace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const char* digits = p;
  std::uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
  if (p == digits) {
    if (end) *end = text;
    return 0;
  }
  if (end) *end = p;
  // "-1" gives 0xFFFFFFFF, which AtolWord cuts to 65535.
  return negative ? 0u - value : value;
}

}  // namespace purlex
