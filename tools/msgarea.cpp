// msgarea: look into, fill, trim and check message areas.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli/area_type.h"
#include "cli/args.h"
#include "cli/config.h"
#include "tools/area.h"
#include "tools/report.h"
#include "tools/commands.h"

namespace msgarea {
namespace {

using cli::OptionDef;

constexpr OptionDef kJson[] = {{"--json", 0, false}};
constexpr OptionDef kDryRun[] = {{"--dry-run", 0, false}};
// The last field is true for the options the usage text shows with a value, such as --older-than
// DAYS, and false for plain switches. Usage strings are written by hand in kCommands, so a new
// option has to be added in both places.
constexpr OptionDef kPurge[] = {
    {"--older-than", 0, true}, {"--keep", 0, true},  {"--received-private", 0, false},
    {"--from", 0, true},       {"--to", 0, true},    {"--attr", 0, true},
    {"--dry-run", 0, false},   {"--pack", 0, false}, {"--json", 0, false}};
constexpr OptionDef kCopy[] = {{"--kill-source", 0, false}};
constexpr OptionDef kListing[] = {{"--json", 0, false}, {"--raw", 0, false}};
constexpr OptionDef kPost[] = {{"--from", 0, true},     {"--to", 0, true},   {"--subj", 0, true},
                               {"--attr", 0, true},     {"--orig", 0, true}, {"--dest", 0, true},
                               {"--date", 0, true},     {"--ctrl", 0, true}, {"--text", 0, true},
                               {"--text-file", 0, true}};

// Taken by every command.
constexpr OptionDef kGlobal[] = {{"--config", 0, true}, {"--zone", 0, true}};

// A row of the command table. Run finds it by name, lets it decide which options and how many
// words are allowed, and calls run only when both fit.
struct CommandDef {
  const char* name;
  int (*run)(const Invocation&);
  std::span<const OptionDef> options;
  std::size_t min_words;  // after <area> <type>
  std::size_t max_words;
  const char* usage;
};

// The largest size_t, meaning no upper limit. Run tests for it before adding 2, because the sum
// would wrap round to 1 and refuse each kill command.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);

// Rows appear in the help in this order. Names have to be distinct: the search in Run goes on
// after a match, so a later row of the same name would win.
const CommandDef kCommands[] = {
    {"create", CmdCreate, {}, 0, 0, "create <area> <type>"},
    {"post", CmdPost, kPost, 0, 0,
     "post <area> <type> [--from NAME] [--to NAME] [--subj TEXT] [--attr N]\n"
     "                [--orig ADDR] [--dest ADDR] [--date TEXT] [--ctrl LINE]...\n"
     "                [--text TEXT | --text-file FILE|-]"},
    {"list", CmdList, kListing, 0, 0, "list <area> <type> [--json] [--raw]"},
    {"show", CmdShow, kListing, 1, 1, "show <area> <type> <number> [--json] [--raw]"},
    {"kill", CmdKill, {}, 1, kMany, "kill <area> <type> <number>..."},
    {"hwm", CmdHwm, {}, 0, 1, "hwm <area> <type> [<number>]"},
    {"limit", CmdLimit, {}, 1, 2, "limit <area> <type> <max> [<protect>]"},
    {"check", CmdCheck, kJson, 0, 0, "check <area> <type> [--json]"},
    {"pack", CmdPack, kDryRun, 0, 0, "pack <area> <type> [--dry-run]"},
    {"repair", CmdRepair, kDryRun, 0, 0, "repair <area> <type> [--dry-run]"},
    {"renumber", CmdRenumber, kDryRun, 0, 0, "renumber <area> <type> [--dry-run]"},
    {"purge", CmdPurge, kPurge, 0, 0,
     "purge <area> <type> [--older-than DAYS] [--keep N] [--received-private]\n"
     "                [--from NAME] [--to NAME] [--attr MASK] [--dry-run] [--pack] [--json]"},
    {"export", CmdExport, {}, 0, 0, "export <area> <type> > FILE"},
    {"import", CmdImport, {}, 0, 1, "import <area> <type> [FILE|-]"},
    {"copy", CmdCopy, kCopy, 2, 2, "copy <area> <type> <to-area> <to-type> [--kill-source]"},
};

void Usage(FILE* to) {
  std::fprintf(to, "usage: msgarea <command> <area> <type> ...\n\n");
  for (const auto& c : kCommands) std::fprintf(to, "  msgarea %s\n", c.usage);
  std::fprintf(to,
               "\n<area>  a *.MSG directory, or a Quimb base path without extension\n"
               "<type>  %s\n"
               "Every command also takes --config FILE (the configuration file) and\n"
               "--zone N (the default zone, over the configured address's).\n"
               "Exit status: 0 done, 1 usage or area not opened, 2 an operation failed,\n"
               "3 check found problems, or repair left damage it could not mend.\n",
               cli::TypeWordsHelp().c_str());
}

// The configuration's address and the default zone, for the library and
// for posts that name no address.
bool Configure(const cli::ParsedArgs& args, Invocation* in) {
  // Stays empty without --zone, so DefaultZone can tell an absent option from a given one.
  std::optional<word> zone;
  if (const std::string* text = args.Value("--zone")) {
    word z = 0;
    if (!cli::ParseZone(*text, &z)) {
      Complain("--zone needs a zone number, 1 to 65535: " + *text);
      return false;
    }
    zone = z;
  }
  const std::string* file = args.Value("--config");
  cli::Config config;
  std::string error;
  if (!cli::LoadConfig(file ? file->c_str() : nullptr, &config, &error)) {
    Complain(error);
    return false;
  }
  in->address = config.address;
  in->zone = cli::DefaultZone(config, zone);
  // in takes the zone to the command; this call sets it for code that is handed no Invocation, and
  // so has to come before the command runs.
  SetSessionZone(in->zone);
  return true;
}

// Turns the command line into an Invocation and gives back the exit status. The command is called
// last, after its name, options, word count, configuration and area type have passed; a failure
// before that returns kExitUsage.
int Run(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return kExitUsage;
  }
  // The help and version words count only in first place and are answered before the table is
  // searched, so they work without an area or a configuration.
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    Usage(stdout);
    return kExitOk;
  }
  if (command == "-V" || command == "--version") {
    std::printf("msgarea " MSGBASE_RELEASE "\n");
    return kExitOk;
  }
  const CommandDef* def = nullptr;
  for (const auto& c : kCommands)
    if (command == c.name) def = &c;
  if (!def) {
    Complain("unknown command " + std::string(command));
    Usage(stderr);
    return kExitUsage;
  }

  std::vector<OptionDef> options(def->options.begin(), def->options.end());
  options.insert(options.end(), std::begin(kGlobal), std::end(kGlobal));
  cli::ParsedArgs args;
  std::string error;
  if (!cli::ParseArgs(argc, argv, 2, options, &args, &error)) {
    Complain(error);
    std::fprintf(stderr, "usage: msgarea %s\n", def->usage);
    return kExitUsage;
  }
  const std::size_t words = args.positional.size();
  // The 2 stands for the area and its type. For limit, with bounds 1 and 2, three or four words
  // pass; kill needs at least three and has no upper bound.
  if (words < 2 + def->min_words || (def->max_words != kMany && words > 2 + def->max_words)) {
    std::fprintf(stderr, "usage: msgarea %s\n", def->usage);
    return kExitUsage;
  }
  Invocation in;
  if (!Configure(args, &in)) return kExitUsage;
  in.area = args.positional[0];
  if (!cli::StrictAreaType(args.positional[1], &in.type)) {
    Complain("not an area type: " + args.positional[1] + " (the types are " + cli::TypeWordsHelp() +
             ")");
    return kExitUsage;
  }
  // Leaves the command its own words from index 0: after copy a t b u, only b and u remain. The
  // word count check above guarantees the two that are erased.
  args.positional.erase(args.positional.begin(), args.positional.begin() + 2);
  in.args = std::move(args);
  return def->run(in);
}

}  // namespace
}  // namespace msgarea

int main(int argc, char** argv) {
  // Only the categories the tool uses: the terminal's charset and the
  // system's error texts.  Loading every category was most of the
  // start-up where the locales lie in files of their own.
  std::setlocale(LC_CTYPE, "");
  // The other categories stay in the C locale, so the C library's number formatting keeps the
  // point as its decimal sign.
  std::setlocale(LC_MESSAGES, "");
  return msgarea::Run(argc, argv);
}
