// Scratch directories and whole files for tests; running our programs
// (child.h).
#pragma once

#include <string>
#include <vector>

#include "tests/testlib/child.h"

namespace purlex::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every regular file below dir, by relative name, with its bytes.
std::vector<std::pair<std::string, std::string>> SnapshotFiles(const std::string& dir);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace purlex::testing
