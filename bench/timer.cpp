// bench_time: times whole processes, alternating, and prints medians.
//
//   bench_time [--reps N] [--warmup N] [--budget SECONDS] [--prep SHELL-CMD]
//              -- A... [::: B...]
//
// Each repetition runs every command once, in turn (A B, then B A, so
// that drift in the machine falls on both alike), with standard output
// and error sent to /dev/null.  --prep runs before every run, untimed
// (a fresh copy of an area, say).  With --budget, no further repetition
// starts once the timed runs have taken that long (at least one is made),
// so slow cases fit the time of the whole benchmark.  Prints one line per
// command:
//   <median seconds> <min> <max> <runs> <each run's seconds, in order, comma-separated>
// (the runs in order let a ratio of two commands be taken repetition by
// repetition, for its spread)
// A command that exits with a non-zero status stops the measurement.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<char*>;

int Run(const Command& cmd, bool quiet) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  Command argv = cmd;
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "bench_time: cannot run %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Prep(const std::string& prep) {
  if (prep.empty()) return;
  std::vector<char*> sh = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                           const_cast<char*>(prep.c_str())};
  if (Run(sh, false) != 0) {
    std::fprintf(stderr, "bench_time: preparation failed: %s\n", prep.c_str());
    std::exit(1);
  }
}

double TimeOne(const Command& cmd) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = Run(cmd, true);
  const auto end = std::chrono::steady_clock::now();
  if (rc != 0) {
    std::fprintf(stderr, "bench_time: %s exited with %d\n", cmd[0], rc);
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5, warmup = 1;
  double budget = 0;
  std::string prep;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--warmup") && i + 1 < argc)
      warmup = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--prep") && i + 1 < argc)
      prep = argv[++i];
    else if (!std::strcmp(argv[i], "--budget") && i + 1 < argc)
      budget = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "bench_time: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  std::vector<Command> cmds(1);
  for (++i; i < argc; ++i) {
    if (!std::strcmp(argv[i], ":::"))
      cmds.emplace_back();
    else
      cmds.back().push_back(argv[i]);
  }
  if (reps < 1 ||
      std::any_of(cmds.begin(), cmds.end(), [](const Command& c) { return c.empty(); })) {
    std::fprintf(stderr,
                 "usage: bench_time [--reps N] [--warmup N] [--budget S] [--prep CMD] "
                 "-- A... [::: B...]\n");
    return 1;
  }
  for (int w = 0; w < warmup; ++w)
    for (const Command& c : cmds) {
      Prep(prep);
      TimeOne(c);
    }
  std::vector<std::vector<double>> times(cmds.size());
  double spent = 0;
  for (int r = 0; r < reps && (r == 0 || budget <= 0 || spent < budget); ++r)
    for (std::size_t k = 0; k < cmds.size(); ++k) {
      const std::size_t j = r % 2 ? cmds.size() - 1 - k : k;
      Prep(prep);
      times[j].push_back(TimeOne(cmds[j]));
      spent += times[j].back();
    }
  for (const auto& runs : times) {
    std::vector<double> t = runs;
    std::sort(t.begin(), t.end());
    const std::size_t n = t.size();
    const double median = n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
    std::printf("%.6f %.6f %.6f %zu ", median, t.front(), t.back(), n);
    for (std::size_t k = 0; k < n; ++k) std::printf("%s%.6f", k ? "," : "", runs[k]);
    std::printf("\n");
  }
  return 0;
}
