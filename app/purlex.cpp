// purlex: zaps every message of one area, or of the configured areas,
// that is both private and received.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/run_log.h"
#include "app/zap_area.h"
#include "cli/area_type.h"
#include "cli/args.h"
#include "cli/config.h"
#include "cli/numbers.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "purlex/msgbase.h"

namespace {

using purlex::app::kExitFailed;
using purlex::app::kExitOk;
using purlex::app::kExitUsage;
// Lies outside the exit statuses, 0 to 2, so main can tell it from a real one.
constexpr int kGoOn = -1;  // from ParseOptions: no exit yet

// A year, 31536000 seconds: it fits 32 bits, so the later cast to unsigned loses nothing.
constexpr dword kMaxWaitSeconds = 86400UL * 365;

// Long name, short letter (0 for none), and whether a value follows. TakeOptions asks for options
// by these long names, so a changed spelling must change in both places.
constexpr cli::OptionDef kOptions[] = {
    {"--dry-run", 'n', false}, {"--quiet", 'q', false},   {"--wait", 'w', true},
    {"--help", 'h', false},    {"--version", 'V', false}, {"--all", 0, false},
    {"--area", 0, true},       {"--cron", 0, false},      {"--log", 0, true},
    {"--config", 0, true},     {"--zone", 0, true},
};

// What the command line asked for. main sets the cron flag before TakeOptions fills in the rest,
// so TakeOptions reads that flag and must not reset it.
struct Options {
  purlex::app::ZapSettings zap;
  bool all = false;
  std::vector<std::string> areas;  // --area, in the order given
  std::optional<std::string> log, config;
  std::optional<word> zone;
  std::string from;
  std::string type;
  bool single() const { return !all && areas.empty(); }
};

void Banner() {
  std::printf("\nPurlex  ZavaruDuvo Message Killer, Version " MSGBASE_RELEASE ".\n");
  std::printf("Free software by the Purlex developers; no warranty.\n");
  std::printf("Message base access through MSGBASE, the Purlex library.\n\n");
}

void Usage(FILE* to) {
  std::fprintf(to, "format:  PURLEX  <from>      <type>\n\n");
  std::fprintf(to, "example: PURLEX  \\msg\\foosq  quimb\n");
}

void Help() {
  Usage(stdout);
  std::printf(
      "\n<from>  a *.MSG directory, or a Quimb base path without extension\n"
      "<type>  *.msg, quimb, or the area type number\n\n"
      "  -n, --dry-run        report what would be zapped; change nothing\n"
      "  -q, --quiet          no \"Scanning Msg\" lines\n"
      "  -w, --wait SECONDS   how long to keep trying for the area's lock "
      "(default 10; 0 = once)\n"
      "      --all            every configured area, in place of <from> <type>\n"
      "      --area NAME      the configured area NAME (repeatable)\n"
      "      --cron           one summary line per area; problems on stderr only\n"
      "      --log FILE       append the summary lines, time-stamped, to FILE\n"
      "      --config FILE    the configuration file to read\n"
      "      --zone N         the default zone (over the configured address's)\n"
      "  -h, --help           this text\n"
      "  -V, --version        the version\n");
}

// Fills opt from what the parser found; kGoOn, else the exit status.
int TakeOptions(const cli::ParsedArgs& args, Options* opt) {
  // Help comes before any value is checked, so "--help --wait x" still prints the text and exits
  // with 0.
  if (args.Has("--help")) return Help(), kExitOk;
  if (args.Has("--version")) return std::printf("purlex " MSGBASE_RELEASE "\n"), kExitOk;
  // Cron mode keeps stdout for the summary lines, so the usage text after a complaint moves to
  // stderr.
  FILE* usage = opt->zap.cron ? stderr : stdout;
  if (const std::string* wait = args.Value("--wait")) {
    dword seconds = 0;
    if (!cli::ParseNumber(*wait, kMaxWaitSeconds, &seconds)) {
      std::fprintf(stderr, "purlex: --wait needs a number of seconds (0 to %lu)\n",
                   static_cast<unsigned long>(kMaxWaitSeconds));
      return kExitUsage;
    }
    opt->zap.wait_seconds = static_cast<unsigned>(seconds);
  }
  if (const std::string* zone = args.Value("--zone")) {
    word z = 0;
    if (!cli::ParseZone(*zone, &z)) {
      std::fprintf(stderr, "purlex: --zone needs a zone number, 1 to 65535\n");
      return kExitUsage;
    }
    opt->zone = z;
  }
  opt->zap.dry_run = args.Has("--dry-run");
  opt->zap.quiet = args.Has("--quiet");
  opt->all = args.Has("--all");
  opt->areas = args.Values("--area");
  if (const std::string* log = args.Value("--log")) opt->log = *log;
  if (const std::string* config = args.Value("--config")) opt->config = *config;
  // Configured areas and <from> <type> exclude each other, and mixing them is refused rather than
  // one silently winning. With both --all and --area, ChooseJobs tests --all first and does not
  // look the names up.
  if (!opt->single()) {
    if (args.positional.empty()) return kGoOn;
    std::fprintf(stderr,
                 "purlex: --all and --area take the areas from the configuration, "
                 "not <from> <type>\n");
    Usage(usage);
    return kExitUsage;
  }
  // More than two arguments: the others are ignored.
  if (args.positional.size() < 2) {
    Usage(usage);
    return kExitUsage;
  }
  opt->from = args.positional[0];
  opt->type = args.positional[1];
  return kGoOn;
}

struct Job {
  std::string label, path;
  word type;
};

// The areas to run over; false with *error when a name is not configured.
bool ChooseJobs(const Options& opt, const cli::Config& config, std::vector<Job>* jobs,
                std::string* error) {
  if (opt.single()) {
    // An area given by hand has no configured name, so its path is its label too. A negative type
    // wraps into the word, -1 to 65535, and ZapArea casts it back for its messages.
    jobs->push_back(
        {opt.from, opt.from, static_cast<word>(cli::AreaTypeFromWord(opt.type.c_str()))});
    return true;
  }
  const std::string where = config.file.empty() ? "no configuration file" : config.file;
  if (opt.all) {
    if (config.areas.empty()) {
      *error = "--all: " + where + " names no area";
      return false;
    }
    for (const auto& a : config.areas) jobs->push_back({a.name, a.path, a.type});
    return true;
  }
  // Jobs follow the order given, and a name given twice runs twice. The first unknown name fails
  // the whole call, and main then leaves before any area is opened.
  for (const auto& name : opt.areas) {
    const cli::ConfigArea* a = config.FindArea(name);
    if (!a) {
      *error = "--area: no area " + name + " in " + where;
      return false;
    }
    jobs->push_back({a->name, a->path, a->type});
  }
  return true;
}

// Runs every job; the worst exit status of them.
int RunJobs(const Options& opt, const std::vector<Job>& jobs, purlex::app::RunLog* log) {
  int status = kExitOk;
  for (const Job& job : jobs) {
    // Each area's lines start on a line of their own, after the last
    // "Scanning Msg" of the one before.
    if (!opt.single() && !opt.zap.cron && &job != &jobs.front()) std::printf("\n");
    const auto out = purlex::app::ZapArea(job.path, job.type, job.label, opt.zap);
    // The statuses rise with severity, so the larger is the worse: areas ending with 2 and then 1
    // give 2.
    if (status < out.status) status = out.status;
    // Summary runs for failed areas too. A log line that cannot be written raises the status to
    // kExitFailed but does not stop the remaining areas.
    if (!log->Summary(job.label, out, opt.zap) && status < kExitFailed) status = kExitFailed;
    // The one-area run ends at an area it cannot open or lock, as it always has.
    if (opt.single() && out.status == kExitUsage) break;
  }
  return status;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "purlex: %s\n", text.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  cli::ParsedArgs args;
  std::string error;
  const bool parsed = cli::ParseArgs(argc, argv, 1, kOptions, &args, &error);
  Options opt;
  // Cron mode is known before anything is printed, even on a bad command line.
  for (int i = 1; i < argc && !parsed; ++i) opt.zap.cron |= std::strcmp(argv[i], "--cron") == 0;
  // After a failed parse this adds nothing: the loop above has already looked for the option in
  // the raw words.
  opt.zap.cron |= parsed && args.Has("--cron");
  if (!opt.zap.cron) Banner();
  if (!parsed) {
    Fail(error);
    Usage(opt.zap.cron ? stderr : stdout);
    return kExitUsage;
  }
  if (const int done = TakeOptions(args, &opt); done != kGoOn) return done;
  opt.zap.terminal = cli::StdoutIsTerminal();

  cli::Config config;
  std::vector<Job> jobs;
  // LoadConfig must come first, since ChooseJobs looks names up in config; when loading fails, ||
  // skips ChooseJobs and leaves the loader's error to report. A one-area run loads the
  // configuration too, because it also goes into the default zone.
  if (!cli::LoadConfig(opt.config ? opt.config->c_str() : nullptr, &config, &error) ||
      !ChooseJobs(opt, config, &jobs, &error))
    return Fail(error);
  purlex::app::RunLog log;
  // Opened before any area, so a log path that cannot be opened ends the run with no message
  // killed.
  if (opt.log && !log.Open(opt.log->c_str(), &error)) return Fail(error);

  int status;
  {
    // ZapArea needs the library open. The block bounds the session object's life: it is destroyed
    // before "Done!" is printed, and on the early return as well.
    cli::ApiSession api(cli::DefaultZone(config, opt.zone));
    status = RunJobs(opt, jobs, &log);
    if (opt.single() && status == kExitUsage) return status;
  }
  if (!opt.zap.cron) std::printf("\n\nDone!\n");
  return status;
}
