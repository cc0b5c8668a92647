// The JAM driver: an area is BASE.jhr, .jdt, .jdx and .jlr.
#pragma once

#include "purlex/msgbase.h"

MSG* JamOpenArea(const char* path, word mode, word type);
word JamValidate(const char* path);
// Closes without writing bookkeeping back (MSGDISCARDAREA).
sword JamDiscardArea(MSG* area);
