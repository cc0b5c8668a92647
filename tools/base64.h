// Base64 (RFC 4648, with padding): stored bytes carried through JSON text.
#pragma once

#include <string>
#include <string_view>

namespace msgarea {

std::string Base64Encode(std::string_view bytes);
// False for anything but canonical padded base64.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace msgarea
