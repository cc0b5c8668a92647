// A message on its way from one area to another, and its form as one line
// of JSON (the schema of `show --json`, with the stored bytes in base64
// and the header fields that schema leaves out).
#pragma once

#include <string>
#include <string_view>

#include "purlex/msgbase.h"
#include "tools/message.h"

namespace msgarea {

struct TransferMessage {
  dword number = 0;  // where it was read (for reports)
  UMSGID uid = 0;    // its UID there: what reply links in other messages name
  XMSG header{};
  std::string ctrl;  // control information: entries each after 0x01, no NUL
  std::string text;  // the stored bytes
};

// The message read, as the transfer takes it.
TransferMessage FromStored(StoredMessage&& m);

// The JSON line of a message read with its text (without the newline).
std::string ExportLine(const StoredMessage& m);

// One line of an export, checked in full; false with what is wrong.
bool ParseExportLine(std::string_view line, TransferMessage* out, std::string* error);

// The DOS-packed stamp as one number, date word low, time word high.
dword PackedStamp(const struct _stamp& s);
struct _stamp UnpackedStamp(dword packed);

}  // namespace msgarea
