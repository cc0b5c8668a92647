// The Quimb driver: an area is a .sqd data file and a .sqi index.
#pragma once

#include "purlex/msgbase.h"

MSG* QuimbOpenArea(const char* path, word mode, word type);
word QuimbValidate(const char* path);
// Closes without writing bookkeeping back (MSGDISCARDAREA).
sword QuimbDiscardArea(MSG* area);
// The message limit (QUIMBSETMAXMSG) of an area this driver opened.
void QuimbSetMaxMsg(MSG* area, dword max_msgs, dword protect_count, dword retention_value);
