// Command-line plumbing shared by the msgarea commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "purlex/msgbase.h"

namespace msgarea {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;     // also: the area cannot be opened
inline constexpr int kExitFailed = 2;    // an operation of the library failed
inline constexpr int kExitProblems = 3;  // check found damage

struct OptionDef {
  const char* name;  // with its dashes: "--from"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in given order

  bool Has(std::string_view name) const;
  // The last value given for name, or null.
  const std::string* Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

// Splits argv[first..] into options (only those in defs) and positional
// words; "--" ends the options, a lone "-" is a word.  False with a message
// in *error for an unknown option or a missing value.
bool ParseArgs(int argc, char** argv, int first, std::span<const OptionDef> defs, ParsedArgs* out,
               std::string* error);

// A whole word as an unsigned 32-bit number, decimal or 0x-hex.
bool ParseDword(std::string_view text, dword* out);

// Prints "msgarea: <text>" on stderr.
void Complain(const std::string& text);

}  // namespace msgarea
