// The area type word given on the command line of our programs.
#pragma once

#include "purlex/msgbase.h"

// "*.msg" (any case) gives AREA_SDM, "quimb" (any case) AREA_QUIMB, and
// anything else its leading decimal number, low 16 bits, as atol reads it.
sword AreaTypeFromWord(const char* text);
