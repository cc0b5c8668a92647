// JSON text: strings as valid UTF-8 with every control character (C0, DEL
// and C1) escaped.
#pragma once

#include <string>
#include <string_view>

namespace msgarea {

// Appends utf8 as a quoted JSON string; bytes that are not UTF-8 become
// U+FFFD, so the output is valid whatever it is given.
void AppendJsonString(std::string& out, std::string_view utf8);

// Builds one flat JSON object, key by key, in the order given.
class JsonObject {
 public:
  JsonObject& String(std::string_view key, std::string_view utf8);
  JsonObject& Number(std::string_view key, unsigned long long value);
  // value is already JSON (an array, another object).
  JsonObject& Raw(std::string_view key, std::string_view json);
  std::string Done() const { return body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_ = "{";
};

}  // namespace msgarea
