// One command-line parser for our programs: options from a table, and the
// words between them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct OptionDef {
  const char* name;  // with its dashes: "--wait"
  char short_name;   // 'w' for "-w", or 0
  bool takes_value;  // "--wait 5", "--wait=5", "-w 5"
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // by long name, in given order

  bool Has(std::string_view name) const;
  // The last value given for name, or null.
  const std::string* Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

// Splits argv[first..] into options (only those in defs) and words.  A
// word is an option when it starts with '-' and is neither "-" alone nor a
// negative number ("-1" is an argument); "--" ends the options.  False with
// a message in *error for an unknown option or a missing or unwanted value.
bool ParseArgs(int argc, char** argv, int first, std::span<const OptionDef> defs, ParsedArgs* out,
               std::string* error);

}  // namespace cli
