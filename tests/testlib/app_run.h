// Runs a program of ours and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace purlex::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// env: changes to the program's environment, "NAME=value" to set, "NAME"
// to remove; input_fd: its standard input, when not -1.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, int input_fd = -1);
// The program with input as its standard input.
RunResult RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input);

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
