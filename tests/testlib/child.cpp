/*
 * Forks children to run a function or a program, and brings back how they ended and what they
 * printed. RunProgram builds on SpawnChild: the child ties its standard streams to pipes and
 * execs, while the parent drains both pipes and only then calls WaitChild. Waiting first could
 * hang, since a child blocked on a full pipe does not exit.
 */
#include "tests/testlib/child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace purlex::testing {

int SpawnChild(const std::function<int()>& body, unsigned seconds) {
  // What the parent has buffered must not be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A pending alarm survives execv, so the limit also covers a program started by RunProgram.
    alarm(seconds);
    _exit(body());
  }
  return pid;
}

int WaitChild(int pid) {
  int status = 0;
  // To waitpid, zero or a negative pid means a group of children or any child, so those are
  // refused.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Reads both pipes until the writer has closed them.
void Drain(int out_fd, int err_fd, RunResult* r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r->out, &r->err};
  int open_count = 2;
  while (open_count > 0) {
    // Both pipes are watched at once: reading one to its end first could leave the child stuck
    // writing to the other.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int input_fd) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const int pid = SpawnChild([&] {
    if (input_fd >= 0) dup2(input_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    for (const auto& e : env) {
      // The first '=' splits, so "A=b=c" sets A to "b=c".
      const std::size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; 127 is the shell's status for a command not found.
    return 127;
  });
  // While the parent holds a write end, Drain would never see the end of that pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  Drain(out_pipe[0], err_pipe[0], &r);
  r.status = WaitChild(pid);
  return r;
}

RunResult RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input) {
  // Through a file, so that no pipe fills while the program is not reading.
  char name[] = "/tmp/purlex-input-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // The open descriptor keeps the nameless file alive until its last user closes it.
  unlink(name);
  // The child shares this file offset, so without the rewind it would start reading at the end.
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    throw std::runtime_error("input file");
  const RunResult r = RunProgram(program, args, {}, fd);
  close(fd);
  return r;
}

}  // namespace purlex::testing
