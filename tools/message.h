// One message as read through the area's table, and its presentation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "purlex/msgbase.h"

namespace msgarea {

struct StoredMessage {
  dword number = 0;
  UMSGID uid = 0;
  XMSG header{};
  std::vector<std::string> kludges;  // control entries, without 0x01
  std::string text;                  // raw bytes; only when asked for
  dword text_length = 0;             // as the area claims it
  bool text_cut = false;             // text holds the first kMaxText bytes only
};

// The most of a text that is read (a damaged or sparse file may claim
// gigabytes): 64 MiB.
inline constexpr std::size_t kMaxText = std::size_t{64} << 20;

enum class ReadResult { kOk, kAbsent, kFailed };

// Reads message number of area (its header and control information, and
// its text when with_text, up to kMaxText).  kAbsent: no message has that
// number (a gap); kFailed: it exists but cannot be read, msgbaseerr says why.
ReadResult ReadStoredMessage(MSG* area, dword number, bool with_text, StoredMessage* out);

// The entries of a control-information buffer.
std::vector<std::string> SplitKludges(const std::string& ctrl);

// The header's NUL-terminated byte fields as strings.
std::string FieldText(const byte* field, std::size_t size);
std::string_view FieldTextView(const byte* field, std::size_t size);

// "Pvt Rcvd Sent ..." for the FidoNet attribute bits set in attr.
std::string AttributeNames(dword attr);

}  // namespace msgarea
