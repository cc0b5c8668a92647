#include "cli/args.h"

namespace cli {
namespace {

bool LooksLikeOption(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  return !(word[1] >= '0' && word[1] <= '9');
}

const OptionDef* FindOption(std::span<const OptionDef> defs, std::string_view name) {
  for (const auto& d : defs) {
    if (name == d.name) return &d;
    if (d.short_name && name.size() == 2 && name[0] == '-' && name[1] == d.short_name) return &d;
  }
  return nullptr;
}

}  // namespace

bool ParsedArgs::Has(std::string_view name) const {
  for (const auto& [key, value] : options)
    if (key == name) return true;
  return false;
}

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
    if (options_done || !LooksLikeOption(word)) {
      out->positional.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = word;
    const std::string* inline_value = nullptr;
    std::string after_eq;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      after_eq = std::string(word.substr(eq + 1));
      inline_value = &after_eq;
    }
    const OptionDef* def = FindOption(defs, name);
    if (!def) {
      *error = "unknown option " + std::string(word);
      return false;
    }
    if (!def->takes_value && inline_value) {
      *error = std::string(name) + " takes no value";
      return false;
    }
    if (def->takes_value && !inline_value && i + 1 >= argc) {
      *error = std::string(name) + " needs a value";
      return false;
    }
    std::string value;
    if (def->takes_value) value = inline_value ? *inline_value : std::string(argv[++i]);
    out->options.emplace_back(def->name, std::move(value));
  }
  return true;
}

}  // namespace cli
