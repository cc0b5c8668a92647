/*
 * Sorts command-line words into positional words and name/value pairs, then looks the pairs up by
 * exact name. ParseArgs appends to the ParsedArgs it is given without clearing it, so after a
 * failure the words read before the bad one remain there. It checks only that a value is present;
 * ParseDword judges numbers separately.
 */
#include "tools/cli.h"

#include <cstdio>

namespace msgarea {

bool ParsedArgs::Has(std::string_view name) const {
  for (const auto& [key, value] : options)
    if (key == name) return true;
  return false;
}

// The pointer goes into options, so adding to that vector can invalidate it.
const std::string* ParsedArgs::Value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : options)
    if (key == name) found = &value;
  return found;
}

std::vector<std::string> ParsedArgs::Values(std::string_view name) const {
  std::vector<std::string> all;
  for (const auto& [key, value] : options)
    if (key == name) all.push_back(value);
  return all;
}

bool ParseArgs(int argc, char** argv, int first, std::span<const OptionDef> defs, ParsedArgs* out,
               std::string* error) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (options_done || word.size() < 2 || word[0] != '-') {
      out->positional.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = word;
    std::string_view inline_value;
    bool has_inline = false;
    // Only the first '=' splits: "--from=a=b" gives the value "a=b", and "--from=" an empty one
    // that still counts as given.
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
      has_inline = true;
    }
    const OptionDef* def = nullptr;
    for (const auto& s : defs)
      if (name == s.name) def = &s;
    if (!def) {
      *error = "unknown option " + std::string(word);
      return false;
    }
    if (!def->takes_value) {
      if (has_inline) {
        *error = std::string(name) + " takes no value";
        return false;
      }
      // A flag is stored with an empty value, so Has finds it.
      out->options.emplace_back(std::string(name), std::string());
      continue;
    }
    if (has_inline) {
      out->options.emplace_back(std::string(name), std::string(inline_value));
    } else if (i + 1 < argc) {
      // The next word is taken whatever it looks like, even "--" or another option's name.
      out->options.emplace_back(std::string(name), std::string(argv[++i]));
    } else {
      *error = std::string(name) + " needs a value";
      return false;
    }
  }
  return true;
}

bool ParseDword(std::string_view text, dword* out) {
  unsigned base = 10;
  // A bare "0x" stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value * base + digit;
    // Checking after each digit keeps the 64-bit value from wrapping: 4294967296 fails at its last
    // digit, and *out stays untouched.
    if (value > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<dword>(value);
  return true;
}

void Complain(const std::string& text) { std::fprintf(stderr, "msgarea: %s\n", text.c_str()); }

}  // namespace msgarea
