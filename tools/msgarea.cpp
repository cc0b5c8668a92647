// msgarea: look into, fill, trim and check message areas.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/area_type.h"
#include "tools/cli.h"
#include "tools/commands.h"

namespace msgarea {
namespace {

constexpr OptionDef kJson[] = {{"--json", false}};
constexpr OptionDef kListing[] = {{"--json", false}, {"--raw", false}};
constexpr OptionDef kPost[] = {
    {"--from", true}, {"--to", true},   {"--subj", true}, {"--attr", true}, {"--orig", true},
    {"--dest", true}, {"--date", true}, {"--ctrl", true}, {"--text", true}, {"--text-file", true}};

struct CommandDef {
  const char* name;
  int (*run)(const Invocation&);
  std::span<const OptionDef> options;
  std::size_t min_words;  // after <area> <type>
  std::size_t max_words;
  const char* usage;
};

constexpr std::size_t kMany = static_cast<std::size_t>(-1);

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
};

void Usage(FILE* to) {
  std::fprintf(to, "usage: msgarea <command> <area> <type> ...\n\n");
  for (const auto& c : kCommands) std::fprintf(to, "  msgarea %s\n", c.usage);
  std::fprintf(to,
               "\n<area>  a *.MSG directory, or a Quimb base path without extension\n"
               "<type>  *.msg, quimb, or the area type number (as purlex takes it)\n"
               "Exit status: 0 done, 1 usage or area not opened, 2 an operation failed,\n"
               "3 check found problems.\n");
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return kExitUsage;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    Usage(stdout);
    return kExitOk;
  }
  if (command == "-V" || command == "--version") {
    std::printf("msgarea 0.10a\n");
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

  ParsedArgs args;
  std::string error;
  if (!ParseArgs(argc, argv, 2, def->options, &args, &error)) {
    Complain(error);
    std::fprintf(stderr, "usage: msgarea %s\n", def->usage);
    return kExitUsage;
  }
  const std::size_t words = args.positional.size();
  if (words < 2 + def->min_words || (def->max_words != kMany && words > 2 + def->max_words)) {
    std::fprintf(stderr, "usage: msgarea %s\n", def->usage);
    return kExitUsage;
  }
  Invocation in;
  in.area = args.positional[0];
  in.type = static_cast<word>(AreaTypeFromWord(args.positional[1].c_str()));
  args.positional.erase(args.positional.begin(), args.positional.begin() + 2);
  in.args = std::move(args);
  return def->run(in);
}

}  // namespace
}  // namespace msgarea

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return msgarea::Run(argc, argv);
}
