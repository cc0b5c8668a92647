// The commands that only read: list, show, check.  They open the area
// read-only (an area the user may read but not write will do) and leave
// through the read-only close, so no byte of the area changes.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "tools/area.h"
#include "tools/charset.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/message.h"
#include "tools/render.h"

namespace msgarea {
namespace {

// The length comes from the string itself, so a NUL inside the text is written like the other
// bytes instead of ending the output.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// Walks the numbers from 1 to the highest and reads each message without its text. Plain lines go
// out as they are made, while JSON is gathered in `out` and printed after the loop.
int CmdList(const Invocation& in) {
  const bool json = in.args.Has("--json");
  const bool raw = in.args.Has("--raw");
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_READONLY, in.type)) return kExitUsage;

  // The mark message is the area's bookkeeping (hwm shows it), not mail.
  const dword mark = MSGMARKNUMBER(area.get());
  int status = kExitOk;
  std::string out = "[";
  for (dword n = 1; n <= area->high_msg; ++n) {
    if (n == mark) continue;
    StoredMessage m;
    const ReadResult r = ReadStoredMessage(area.get(), n, false, &m);
    if (r == ReadResult::kAbsent) continue;
    if (r == ReadResult::kFailed) {
      // One unreadable message doesn't end the listing: the loop goes on, and only the exit status
      // remembers the failure.
      Complain("message " + std::to_string(n) + ": " + LastError());
      status = kExitFailed;
      continue;
    }
    if (json) {
      // `out` starts as a lone "[", so a size above 1 means an element is already there and a
      // comma is due.
      out += out.size() > 1 ? ",\n  " : "\n  ";
      out += MessageJson(m, false);
    } else {
      Print(ListLine(m, raw));
    }
  }
  // With no elements the newline is left out and the result is "[]".
  if (json) std::printf("%s%s]\n", out.c_str(), out.size() > 1 ? "\n" : "");
  area.Discard();
  return status;
}

int CmdShow(const Invocation& in) {
  dword number;
  // Checked before the area is opened; 0 is refused because messages are numbered from 1.
  if (!cli::ParseDword(in.args.positional[0], &number) || number == 0) {
    Complain("show: not a message number: " + in.args.positional[0]);
    return kExitUsage;
  }
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_READONLY, in.type)) return kExitUsage;
  StoredMessage m;
  const ReadResult r = ReadStoredMessage(area.get(), number, true, &m);
  if (r != ReadResult::kOk) {
    // Sets the error code again just before LastError() is asked, so the complaint is about a
    // missing entry.
    if (r == ReadResult::kAbsent) msgbaseerr = ERR_NO_ENTRY;
    Complain("message " + std::to_string(number) + ": " + LastError());
    return kExitFailed;
  }
  Print(in.args.Has("--json") ? MessageJson(m, true) + "\n" : ShowText(m, in.args.Has("--raw")));
  area.Discard();
  return kExitOk;
}

int CmdCheck(const Invocation& in) {
  struct Found {
    std::string where, problem;
  };
  std::vector<Found> found;
  // A lambda without captures converts to the plain function pointer the checker takes, so the
  // vector travels through ctx. Both texts are copied into std::string here, so the pointers
  // needn't outlive the call.
  const MSGCHECKREPORT collect = [](void* ctx, const char* where, const char* problem) {
    static_cast<std::vector<Found>*>(ctx)->push_back({where, problem});
  };
  ApiSession api;
  // Only a negative count matters here; the output and the exit status both follow from `found`.
  const sdword count = MSGCHECKAREA(in.area.c_str(), in.type, collect, &found);
  if (count < 0) {
    Complain("cannot examine area `" + in.area + "': " + LastError());
    return kExitUsage;
  }
  if (in.args.Has("--json")) {
    std::string out = "[";
    for (const auto& f : found) {
      out += out.size() > 1 ? ",\n  " : "\n  ";
      out += JsonObject().String("where", f.where).String("problem", f.problem).Done();
    }
    std::printf("%s%s]\n", out.c_str(), out.size() > 1 ? "\n" : "");
  } else {
    // These texts pass through ForTerminal before printing; the JSON branch hands them over as
    // they are, because JsonObject does its own escaping.
    for (const auto& f : found)
      std::printf("%s: %s\n", ForTerminal(f.where, TerminalText::kOneLine).c_str(),
                  ForTerminal(f.problem, TerminalText::kOneLine).c_str());
    if (found.empty())
      std::printf("%s: no problems found\n", ForTerminal(in.area, TerminalText::kOneLine).c_str());
    else
      std::printf("%zu problem%s found\n", found.size(), found.size() == 1 ? "" : "s");
  }
  return found.empty() ? kExitOk : kExitProblems;
}

}  // namespace msgarea
