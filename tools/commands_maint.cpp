// The maintenance commands: pack, repair, purge, renumber.  The library
// does the work under the area's lock; these print its report line by
// line, a progress bar on a terminal, and the exit status.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/numbers.h"
#include "tools/area.h"
#include "tools/commands.h"
#include "tools/charset.h"
#include "tools/json.h"
#include "tools/message.h"
#include "tools/render.h"
#include "tools/report.h"

namespace msgarea {
namespace {

// How long a job waits for a lock another program holds, as kill does.
constexpr unsigned kLockWaitSeconds = 10;

const char* KindWord(int kind) {
  switch (kind) {
    case MAINT_LINE_KEPT:
      return "kept";
    case MAINT_LINE_MENDED:
      return "mended";
    case MAINT_LINE_DROPPED:
      return "dropped";
    case MAINT_LINE_RECOVERED:
      return "recovered";
    case MAINT_LINE_KILLED:
      return "killed";
    case MAINT_LINE_DAMAGE:
      return "damage left";
    default:
      return "note";
  }
}

// The bar is drawn on stderr when it is a terminal, once the job has run
// for a second; it is wiped before the next line of the report.
class ProgressBar {
 public:
  ProgressBar() : tty_(isatty(2) == 1), start_(std::chrono::steady_clock::now()) {}
  ~ProgressBar() { Wipe(); }

  static void Callback(void* ctx, dword done, dword total) {
    static_cast<ProgressBar*>(ctx)->Show(done, total);
  }
  void Wipe() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", 60, "");
    shown_ = false;
  }

 private:
  void Show(dword done, dword total) {
    if (!tty_ || total == 0) return;
    if (std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    const unsigned percent = static_cast<unsigned>(100.0 * done / total);
    if (shown_ && percent == last_) return;
    const unsigned filled = percent * 40 / 100;
    std::fprintf(stderr, "\r[%s%s] %3u%%", std::string(filled, '#').c_str(),
                 std::string(40 - filled, ' ').c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
    last_ = percent;
  }

  bool tty_;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
  unsigned last_ = 0;
};

// What purge kills, as list shows it, from what the library's own read
// found.  The library hands the messages over from the highest number
// down, each just before its kill; they are kept here and shown lowest
// first once the purge is done.  The texts are packed into blocks that
// never move, each followed by its length, so that ten thousand lines
// cost a few blocks: no allocation or index entry each.
class Chosen {
 public:
  bool json = false;

  void Keep(std::string_view text) {
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    const std::size_t need = text.size() + sizeof length;
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlock, need));
    }
    std::string& block = blocks_.back();
    block += text;
    block.append(reinterpret_cast<const char*>(&length), sizeof length);
  }
  // Where a line is made before it is kept; it keeps its room from line to line.
  std::string& Scratch() {
    scratch_.clear();
    return scratch_;
  }
  // Hands show the lines or JSON records kept so far, lowest number first,
  // and forgets them.
  template <class Show>
  void Drain(Show show) {
    for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
      std::size_t end = block->size();
      while (end > 0) {
        std::uint32_t length;
        end -= sizeof length;
        std::memcpy(&length, block->data() + end, sizeof length);
        end -= length;
        show(std::string_view(block->data() + end, length));
      }
    }
    blocks_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::string> blocks_;  // each filled within its first reserve
  std::string scratch_;
};

void OnChosen(void* ctx, MSG*, const MSGPURGEMESSAGE* message) {
  auto* c = static_cast<Chosen*>(ctx);
  const std::string_view ctrl(message->ctrl, message->ctrl_len);
  if (!c->json) {
    // A purge may list tens of thousands: no line costs a copy of its message.
    std::string& line = c->Scratch();
    AppendListLine(line, message->number, message->uid, *message->header, CharsetOfControl(ctrl),
                   false);
    c->Keep(line);
    return;
  }
  StoredMessage m;
  m.number = message->number;
  m.uid = message->uid;
  m.header = *message->header;
  m.kludges = SplitKludges(std::string(ctrl));
  m.text_length = message->text_len;
  c->Keep(MessageJson(m, false));
}

// The list lines so far, lowest number first; the JSON waits for the count.
void ShowLines(Chosen* c) {
  if (c->json) return;
  c->Drain([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
}

void ShowJson(Chosen* c, dword killed) {
  std::fputs("{\"killed\": [", stdout);
  bool any = false;
  c->Drain([&any](std::string_view record) {
    std::fputs(any ? ",\n  " : "\n  ", stdout);
    std::fwrite(record.data(), 1, record.size(), stdout);
    any = true;
  });
  std::printf("%s], \"count\": %lu}\n", any ? "\n" : "", static_cast<unsigned long>(killed));
}

struct Reporting {
  ProgressBar bar;
  bool quiet = false;        // --json: the report goes to stderr
  Chosen* chosen = nullptr;  // purge: its list comes before the pack's report
};

void PrintLine(void* ctx, int kind, const char* where, const char* text) {
  auto* r = static_cast<Reporting*>(ctx);
  r->bar.Wipe();
  if (r->chosen) ShowLines(r->chosen);
  std::fprintf(r->quiet ? stderr : stdout, "%s: %s: %s\n", KindWord(kind),
               ForTerminal(where, TerminalText::kOneLine).c_str(),
               ForTerminal(text, TerminalText::kOneLine).c_str());
}

MSGMAINTOPTS BaseOptions(const Invocation& in, Reporting* r) {
  MSGMAINTOPTS o{};
  o.flags = in.args.Has("--dry-run") ? MAINT_DRY_RUN : 0;
  o.lock_wait_seconds = kLockWaitSeconds;
  o.report = PrintLine;
  o.report_ctx = r;
  return o;
}

// The exit status of a job: what the library said, and on a failure why.
int Finish(const Invocation& in, const char* job, sword rc, const MSGMAINTRESULT& result) {
  if (rc == 0) return result.damage_left ? kExitProblems : kExitOk;
  Complain(std::string(job) + " `" + in.area + "': " + LastError());
  return result.locked && msgbaseerr != ERR_UNSUPPORTED ? kExitFailed : kExitUsage;
}

void Summary(const char* job, const MSGMAINTRESULT& r, bool dry_run) {
  std::printf(
      "%s%s: %lu kept, %lu killed, %lu recovered, %lu dropped, %lu mended; %llu bytes, %llu "
      "before\n",
      job, dry_run ? " (dry run)" : "", static_cast<unsigned long>(r.kept),
      static_cast<unsigned long>(r.killed), static_cast<unsigned long>(r.recovered),
      static_cast<unsigned long>(r.dropped), static_cast<unsigned long>(r.mended), r.bytes_after,
      r.bytes_before);
}

using JobCall = sword (*)(const char*, word, const MSGMAINTOPTS*, MSGMAINTPROGRESS, void*,
                          MSGMAINTRESULT*);

int RunJob(const Invocation& in, const char* name, JobCall call) {
  ApiSession api;
  Reporting r;
  const MSGMAINTOPTS o = BaseOptions(in, &r);
  MSGMAINTRESULT result{};
  const sword rc = call(in.area.c_str(), in.type, &o, ProgressBar::Callback, &r.bar, &result);
  r.bar.Wipe();
  if (rc == 0) Summary(name, result, (o.flags & MAINT_DRY_RUN) != 0);
  return Finish(in, name, rc, result);
}

// The filters, from the options; false (having said why) on a bad value.
bool PurgeFilters(const cli::ParsedArgs& a, MSGMAINTOPTS* o) {
  auto number = [&](const char* name, dword* out) {
    if (!cli::ParseDword(*a.Value(name), out)) {
      Complain(std::string(name) + ": not a number: " + *a.Value(name));
      return false;
    }
    return true;
  };
  if (a.Has("--older-than")) {
    if (!number("--older-than", &o->older_than_days)) return false;
    o->filters |= PURGE_OLDER_THAN;
  }
  if (a.Has("--keep")) {
    if (!number("--keep", &o->keep)) return false;
    o->filters |= PURGE_KEEP;
  }
  if (a.Has("--attr")) {
    if (!number("--attr", &o->attr_mask)) return false;
    o->filters |= PURGE_ATTR;
  }
  if (a.Has("--received-private")) o->filters |= PURGE_RECEIVED_PRIVATE;
  if (const std::string* v = a.Value("--from")) {
    o->from = v->c_str();
    o->filters |= PURGE_FROM;
  }
  if (const std::string* v = a.Value("--to")) {
    o->to = v->c_str();
    o->filters |= PURGE_TO;
  }
  return true;
}

}  // namespace

int CmdPack(const Invocation& in) { return RunJob(in, "pack", MSGPACKAREA); }
int CmdRepair(const Invocation& in) { return RunJob(in, "repair", MSGREPAIRAREA); }
int CmdRenumber(const Invocation& in) { return RunJob(in, "renumber", MSGRENUMBERAREA); }

int CmdPurge(const Invocation& in) {
  ApiSession api;
  Reporting r;
  MSGMAINTOPTS o = BaseOptions(in, &r);
  if (!PurgeFilters(in.args, &o)) return kExitUsage;
  if (o.filters == 0) {
    Complain(
        "purge: give at least one filter (--older-than, --keep, --received-private, "
        "--from, --to, --attr): without one it would kill everything");
    return kExitUsage;
  }
  if (in.args.Has("--pack")) o.flags |= MAINT_PACK_AFTER;
  Chosen chosen;
  chosen.json = in.args.Has("--json");
  r.quiet = chosen.json;
  r.chosen = &chosen;
  o.flags |= MAINT_WITH_CHOSEN_MESSAGE;
  o.chosen_message = OnChosen;
  o.chosen_ctx = &chosen;
  MSGMAINTRESULT result{};
  const sword rc =
      MSGPURGEAREA(in.area.c_str(), in.type, &o, ProgressBar::Callback, &r.bar, &result);
  r.bar.Wipe();
  const bool dry = (o.flags & MAINT_DRY_RUN) != 0;
  if (chosen.json) {
    ShowJson(&chosen, result.killed);
  } else if (result.locked) {
    ShowLines(&chosen);
    std::printf("%lu message%s %s\n", static_cast<unsigned long>(result.killed),
                result.killed == 1 ? "" : "s", dry ? "would be killed" : "killed");
  }
  return Finish(in, "purge", rc, result);
}

}  // namespace msgarea
