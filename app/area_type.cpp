/*
 * Tries the two names first, then reads a number; text with neither a name nor leading digits
 * gives 0.
 */
#include "app/area_type.h"

#include <strings.h>

#include <cstdlib>

sword AreaTypeFromWord(const char* text) {
  if (strcasecmp(text, "*.msg") == 0) return AREA_SDM;
  if (strcasecmp(text, "quimb") == 0) return AREA_QUIMB;
  // atol's manner, without its undefined overflow: keep the low 16 bits.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned long value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
  // Unsigned negation wraps, so "-1" leaves 0xFFFF in the low bits and returns as -1.
  if (negative) value = 0UL - value;
  return static_cast<sword>(static_cast<word>(value & 0xFFFF));
}
