// The configuration file both programs read: the system's address and
// its areas by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "purlex/msgbase.h"

namespace cli {

struct ConfigArea {
  std::string name;
  std::string path;       // relative ones already made relative to the file's folder
  std::string type_word;  // as written
  word type = 0;          // as the programs map the word
  int line = 0;
};

struct Config {
  std::string file;  // the file read; empty when none was found
  std::optional<NETADDR> address;
  std::vector<ConfigArea> areas;

  const ConfigArea* FindArea(std::string_view name) const;
};

// Finds the configuration and reads it: explicit_file (from --config),
// else $PURLEX_CONFIG, else ~/.config/purlex/purlex.conf, else
// /etc/purlex.conf; the first one found is used alone, none is an empty
// configuration.  A file named by --config or $PURLEX_CONFIG must exist.
// False with "FILE:LINE: what is wrong" (or "FILE: why") in *error.
bool LoadConfig(const char* explicit_file, Config* out, std::string* error);

// The text of the configuration file `file`.
bool ParseConfig(std::string_view text, const std::string& file, Config* out, std::string* error);

// The zone for addresses that carry none: the command line's, else the
// configured address's, else zone 1.
word DefaultZone(const Config& config, std::optional<word> command_line);

// A whole word as a zone number, 1 to 65535 (decimal or 0x-hex).
bool ParseZone(std::string_view text, word* out);

}  // namespace cli
