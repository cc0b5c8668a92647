// The area type word given on the command line of our programs.
#pragma once

#include <string>
#include <string_view>

#include "purlex/msgbase.h"

namespace cli {

struct TypeWord {
  const char* name;  // compared without regard to case
  word type;
};

// Every area kind by its word.  A kind the library gains gets its line here;
// its number, alone or with AREA_ECHO, is then a type number msgarea takes.
inline constexpr TypeWord kTypeWords[] = {
    {"*.msg", AREA_SDM},
    {"quimb", AREA_QUIMB},
    {"jam", AREA_JAM},
};

// purlex's rule: a type word gives its type, anything else its leading
// decimal number, low 16 bits, as atol reads it (no number: 0).
sword AreaTypeFromWord(const char* text);

// msgarea's rule: a type word, or a whole decimal number that is a kind's
// type, alone or with AREA_ECHO.  False for anything else.
bool StrictAreaType(std::string_view text, word* out);

// "*.msg, quimb, jam or a type number (1, 129, 2, 130, 8, 136)", for usage messages.
std::string TypeWordsHelp();

// A type that opens a *.MSG area: no other kind's bit is set.
bool IsSdmType(word type);

}  // namespace cli
