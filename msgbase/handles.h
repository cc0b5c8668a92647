// Pieces of area and message handling that both drivers share.
#pragma once

#include "purlex/msgbase.h"

namespace purlex {

inline void SetError(word code) { msgbaseerr = code; }

// The common first work of every driver's open: a zeroed MSG with its id,
// echo flag, length and its own copy of the driver's table.  Null with
// ERR_NO_MEMORY when the heap refuses.  apidata is left to the driver.
MSG* NewAreaHandle(word type, const struct _apifuncs& table);

// Clears the id and releases the table copy and the MSG (not apidata).
void FreeAreaHandle(MSG* area) noexcept;

}  // namespace purlex
