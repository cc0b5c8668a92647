// The pieces of the control-information routines that the *.MSG driver
// calls directly, to take a kludge block into storage of its own.
#pragma once

#include <cstddef>

#include "purlex/msgbase.h"

namespace purlex {

// Walks the kludge block at the start of text; with out null it only
// counts.  Returns the bytes the control buffer needs (entries and
// terminator) and sets *stop to the first byte after the block.  With out
// given, writes that buffer there; out holds at least that many bytes.
std::size_t WalkKludgeBlock(const char* text, char* out, const char** stop);

// CONVERTCONTROLINFO as the control-information routines define it, a
// search by name over the buffer as the last removal left it.  The public
// routine gives the same in one pass wherever it can; this is the rest,
// and the yardstick it is tested against.
void ConvertControlByName(char* ctrl, NETADDR* orig, NETADDR* dest);

}  // namespace purlex
