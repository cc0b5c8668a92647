// The *.MSG driver: an area is a directory of numbered message files.
#pragma once

#include "purlex/msgbase.h"

MSG* SdmOpenArea(const char* path, word mode, word type);
word SdmValidate(const char* path);
// Closes without writing bookkeeping back (MSGDISCARDAREA).
sword SdmDiscardArea(MSG* area);
// MSGMARKNUMBER for a *.MSG area: 1 when message 1 is the mark message.
dword SdmMarkNumber(MSG* area);
