/*
 * Gives a test a scratch directory and moves whole files between disk and strings, byte for byte.
 * SnapshotFiles reads through ReadFile, where a file that cannot be opened comes back as an empty
 * string.
 */
#include "tests/testlib/app_run.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace purlex::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/purlex-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal is dropped; an exception leaving a destructor would end the test
  // program.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::pair<std::string, std::string>> SnapshotFiles(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files.emplace_back(std::filesystem::relative(e.path(), dir).string(),
                       ReadFile(e.path().string()));
  }
  // Directory iteration has no fixed order; sorted, two snapshots can be compared directly.
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace purlex::testing
