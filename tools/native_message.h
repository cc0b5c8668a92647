// A message read as its own kind of area stores it (a native record), for
// a copy into an area of the same kind that keeps what XMSG cannot carry.
#pragma once

#include <string>

#include "purlex/msgbase.h"
#include "tools/message.h"

namespace msgarea {

struct NativeMessage {
  dword number = 0;
  UMSGID uid = 0;
  XMSG header{};       // for its reply links, which the copy renumbers
  std::string record;  // the record as MSGREADNATIVE gave it
};

// Reads message number of area as a native record.  kAbsent: no message
// has that number; kFailed: it cannot be read, msgbaseerr says why.
ReadResult ReadNativeMessage(MSG* area, dword number, NativeMessage* out);

// Whether two areas exchange native records.
bool SameNativeKind(MSG* a, MSG* b);

}  // namespace msgarea
