#include "cli/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <set>

#include "cli/area_type.h"
#include "cli/fido.h"
#include "cli/numbers.h"

namespace cli {
namespace {

constexpr char kHomeFile[] = "/.config/purlex/purlex.conf";
constexpr char kSystemFile[] = "/etc/purlex.conf";

// The words of one line: blanks separate them, a double-quoted word may
// hold blanks and '#' (\" and \\ inside stand for " and \), and '#'
// elsewhere ends the line.
bool SplitWords(std::string_view line, std::vector<std::string>* words, std::string* error) {
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') return true;
    std::string word;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          *error = "a quoted word has no closing \"";
          return false;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
          ++i;
        word += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != '#' && line[i] != '"')
        word += line[i++];
    }
    words->push_back(std::move(word));
  }
}

std::string FolderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : file.substr(0, slash + 1);
}

std::string Resolve(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/' || folder.empty()) return path;
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

// One line's words into the configuration; false with what is wrong.
bool TakeLine(const std::vector<std::string>& w, const std::string& folder, int line, Config* out,
              std::set<std::string>* names, std::string* error) {
  if (w[0] == "address") {
    NETADDR addr{};
    if (w.size() != 2) {
      *error = "address takes one address, zone:net/node[.point]";
    } else if (out->address) {
      *error = "address given twice";
    } else if (!ParseAddress(w[1], &addr) || addr.zone == 0) {
      *error = "not an address zone:net/node[.point] (zone 1 or more): " + w[1];
    } else {
      out->address = addr;
      return true;
    }
    return false;
  }
  if (w[0] == "area") {
    ConfigArea area;
    if (w.size() != 4) {
      *error = "area takes a name, a path and a type: area NAME PATH TYPE";
    } else if (w[1].empty() || w[2].empty()) {
      *error = "area: an empty name or path";
    } else if (!names->insert(w[1]).second) {
      *error = "area " + w[1] + " given twice";
    } else if (!StrictAreaType(w[3], &area.type)) {
      *error = "area " + w[1] + ": unknown area type " + w[3] + " (the types are " +
               TypeWordsHelp() + ")";
    } else {
      area.name = w[1];
      area.path = Resolve(folder, w[2]);
      area.type_word = w[3];
      area.line = line;
      out->areas.push_back(std::move(area));
      return true;
    }
    return false;
  }
  *error = "unknown keyword " + w[0];
  return false;
}

// C streams rather than iostreams: a run that reads no configuration (the
// common case) then never builds the C++ locale, a noticeable part of the
// start-up of a short run.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ReadWhole(const std::string& file, std::string* text, std::string* error) {
  File in(std::fopen(file.c_str(), "rb"));
  if (!in) {
    *error = file + ": " + std::strerror(errno ? errno : ENOENT);
    return false;
  }
  text->clear();
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) text->append(chunk, got);
  if (std::ferror(in.get())) {
    *error = file + ": cannot be read";
    return false;
  }
  return true;
}

bool Exists(const std::string& file) {
  File in(std::fopen(file.c_str(), "rb"));
  return in || errno != ENOENT;
}

}  // namespace

const ConfigArea* Config::FindArea(std::string_view name) const {
  for (const auto& a : areas)
    if (a.name == name) return &a;
  return nullptr;
}

bool ParseConfig(std::string_view text, const std::string& file, Config* out, std::string* error) {
  Config config;
  config.file = file;
  const std::string folder = FolderOf(file);
  std::set<std::string> names;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string> words;
    std::string what;
    if (SplitWords(line, &words, &what) &&
        (words.empty() || TakeLine(words, folder, line_number, &config, &names, &what)))
      continue;
    *error = file + ":" + std::to_string(line_number) + ": " + what;
    return false;
  }
  *out = std::move(config);
  return true;
}

bool LoadConfig(const char* explicit_file, Config* out, std::string* error) {
  std::string file;
  const char* env = std::getenv("PURLEX_CONFIG");
  if (explicit_file) {
    file = explicit_file;
  } else if (env && *env) {
    file = env;
  } else {
    const char* home = std::getenv("HOME");
    if (home && *home && Exists(std::string(home) + kHomeFile))
      file = std::string(home) + kHomeFile;
    else if (Exists(kSystemFile))
      file = kSystemFile;
  }
  if (file.empty()) {
    *out = Config{};
    return true;
  }
  std::string text;
  errno = 0;
  if (!ReadWhole(file, &text, error)) return false;
  return ParseConfig(text, file, out, error);
}

word DefaultZone(const Config& config, std::optional<word> command_line) {
  if (command_line) return *command_line;
  if (config.address) return config.address->zone;
  return 1;
}

bool ParseZone(std::string_view text, word* out) {
  dword zone = 0;
  if (!ParseNumber(text, 0xFFFF, &zone) || zone == 0) return false;
  *out = static_cast<word>(zone);
  return true;
}

}  // namespace cli
