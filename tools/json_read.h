// Reading JSON text: one value, as the lines msgarea export writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msgarea {

struct JsonValue {
  // Made and destroyed out of line, where the type is complete: a vector of
  // pairs holding the type itself cannot be instantiated inside it.
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // Numbers: whole ones from 0 to 2^64-1, or negative ones, are exact;
  // others (fractions, exponents, too large) are not whole.
  bool whole = false;
  bool negative = false;
  unsigned long long magnitude = 0;
  std::string text;  // a string's UTF-8
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // A member of an object, or null.
  const JsonValue* Get(std::string_view key) const;
};

// Exactly one value (blanks around it allowed); false with what is wrong
// and where in *error.
bool ParseJson(std::string_view text, JsonValue* out, std::string* error);

}  // namespace msgarea
