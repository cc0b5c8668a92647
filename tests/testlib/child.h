// Child processes of a test: a body run in a fork, or a program of ours
// run with what it prints captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace purlex::testing {

// Runs body in a child process (fork); its result is the exit status.  The
// child leaves by _exit, so no test machinery of the parent runs in it,
// and dies by alarm after `seconds` (a hang).
int SpawnChild(const std::function<int()>& body, unsigned seconds = 120);
// The exit status of a child, or 128 + the signal that ended it; -1 when
// it cannot be had.
int WaitChild(int pid);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with these arguments in a child and reads its standard
// output and error to their ends.  env: changes to the program's
// environment, "NAME=value" to set, "NAME" to remove; input_fd: its
// standard input, when not -1.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, int input_fd = -1);
// The program with input as its standard input.
RunResult RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input);

}  // namespace purlex::testing
