// The pieces of the control-information routines that the *.MSG driver
// calls directly, to take a kludge block into storage of its own.
#pragma once

#include <cstddef>

namespace purlex {

// Walks the kludge block at the start of text; with out null it only
// counts.  Returns the bytes the control buffer needs (entries and
// terminator) and sets *stop to the first byte after the block.  With out
// given, writes that buffer there; out holds at least that many bytes.
std::size_t WalkKludgeBlock(const char* text, char* out, const char** stop);

}  // namespace purlex
