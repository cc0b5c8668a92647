#include "cli/area_type.h"

#include <strings.h>

#include <string>

namespace cli {
namespace {

const TypeWord* FindWord(std::string_view text) {
  for (const auto& t : kTypeWords)
    if (text.size() == std::char_traits<char>::length(t.name) &&
        strncasecmp(text.data(), t.name, text.size()) == 0)
      return &t;
  return nullptr;
}

}  // namespace

sword AreaTypeFromWord(const char* text) {
  if (const TypeWord* t = FindWord(text)) return static_cast<sword>(t->type);
  // atol's manner, without its undefined overflow: keep the low 16 bits.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned long value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
  if (negative) value = 0UL - value;
  return static_cast<sword>(static_cast<word>(value & 0xFFFF));
}

bool StrictAreaType(std::string_view text, word* out) {
  if (const TypeWord* t = FindWord(text)) {
    *out = t->type;
    return true;
  }
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  for (const auto& t : kTypeWords) {
    if (value == t.type || value == (t.type | AREA_ECHO)) {
      *out = static_cast<word>(value);
      return true;
    }
  }
  return false;
}

std::string TypeWordsHelp() {
  std::string words, numbers;
  for (const auto& t : kTypeWords) {
    words += words.empty() ? "" : ", ";
    words += t.name;
    numbers += numbers.empty() ? "" : ", ";
    numbers += std::to_string(t.type) + ", " + std::to_string(t.type | AREA_ECHO);
  }
  return words + " or a type number (" + numbers + ")";
}

bool IsSdmType(word type) {
  for (const auto& t : kTypeWords)
    if (t.type != AREA_SDM && (type & t.type)) return false;
  return true;
}

}  // namespace cli
