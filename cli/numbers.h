// Numbers given on the command line: whole words, refused when they do not
// fit rather than cut.
#pragma once

#include <string_view>

#include "purlex/msgbase.h"

namespace cli {

// A whole word as an unsigned number of at most max, decimal or 0x-hex.
bool ParseNumber(std::string_view text, dword max, dword* out);

// The same up to 0xFFFFFFFF.
inline bool ParseDword(std::string_view text, dword* out) {
  return ParseNumber(text, 0xFFFFFFFFUL, out);
}

}  // namespace cli
