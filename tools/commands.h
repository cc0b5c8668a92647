// The msgarea commands.  Each returns the program's exit status.
#pragma once

#include <optional>
#include <string>

#include "purlex/msgbase.h"
#include "cli/args.h"
#include "cli/session.h"
#include "tools/report.h"

namespace msgarea {

struct Invocation {
  std::string area;                // the area path as given
  word type = 0;                   // the type word, as msgarea takes it
  cli::ParsedArgs args;            // options and the words after <area> <type>
  word zone = cli::kDefaultZone;   // the default zone handed to the library
  std::optional<NETADDR> address;  // the system's, from the configuration
};

int CmdCreate(const Invocation& in);
int CmdPost(const Invocation& in);
int CmdList(const Invocation& in);
int CmdShow(const Invocation& in);
int CmdKill(const Invocation& in);
int CmdHwm(const Invocation& in);
int CmdLimit(const Invocation& in);
int CmdCheck(const Invocation& in);
int CmdPack(const Invocation& in);
int CmdRepair(const Invocation& in);
int CmdPurge(const Invocation& in);
int CmdRenumber(const Invocation& in);
int CmdExport(const Invocation& in);
int CmdImport(const Invocation& in);
int CmdCopy(const Invocation& in);

}  // namespace msgarea
