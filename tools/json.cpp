/*
 * Builds JSON text by appending to a string. Keys and string values go through one escaping
 * routine, while numbers and ready-made JSON are added directly. Each member call writes its
 * separator first and returns the object, so calls can be chained until Done() adds the closing
 * brace.
 */
#include "tools/json.h"

#include <cstdio>

#include "tools/charset.h"

namespace msgarea {

void AppendJsonString(std::string& out, std::string_view utf8) {
  out += '"';
  while (!utf8.empty()) {
    const std::size_t n = Utf8SequenceLength(utf8);
    if (n == 0) {
      // A length of 0 marks a byte that starts no valid sequence. Dropping just that byte keeps
      // the loop moving and lets the next one be tried afresh.
      out += "\xEF\xBF\xBD";
      utf8.remove_prefix(1);
      continue;
    }
    const auto c = static_cast<unsigned char>(utf8[0]);
    // U+0080-U+009F, the C1 controls, escaped like C0.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0;
    if (c1) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(utf8[1]));
      out += escaped;
    } else if (n > 1) {
      out.append(utf8.substr(0, n));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    utf8.remove_prefix(n);
  }
  out += '"';
}

void JsonObject::Key(std::string_view key) {
  // The opening brace alone has size 1, so the first key gets no comma.
  if (body_.size() > 1) body_ += ", ";
  AppendJsonString(body_, key);
  body_ += ": ";
}

JsonObject& JsonObject::String(std::string_view key, std::string_view utf8) {
  Key(key);
  AppendJsonString(body_, utf8);
  return *this;
}

JsonObject& JsonObject::Number(std::string_view key, unsigned long long value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

}  // namespace msgarea
