// purlex: zaps every message of one area that is both private and received.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/area_lock.h"
#include "cli/area_type.h"
#include "cli/args.h"
#include "cli/numbers.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "purlex/msgbase.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;   // also: the area cannot be opened or locked
constexpr int kExitFailed = 2;  // also: a message could not be read or killed, or the area closed
constexpr int kGoOn = -1;       // from ParseOptions: no exit yet

constexpr dword kMaxWaitSeconds = 86400UL * 365;

constexpr cli::OptionDef kOptions[] = {
    {"--dry-run", 'n', false}, {"--quiet", 'q', false},   {"--wait", 'w', true},
    {"--help", 'h', false},    {"--version", 'V', false},
};

struct Options {
  bool dry_run = false;
  bool quiet = false;
  unsigned wait_seconds = 10;
  bool terminal = false;  // stdout is one: stored bytes are made safe for it
  std::string from;
  std::string type;
};

void Banner() {
  std::printf("\nPurlex  ZavaruDuvo Message Killer, Version " MSGBASE_RELEASE ".\n");
  std::printf("Free software by the Purlex developers; no warranty.\n");
  std::printf("Message base access through MSGBASE, the Purlex library.\n\n");
}

void Usage() {
  std::printf("format:  PURLEX  <from>      <type>\n\n");
  std::printf("example: PURLEX  \\msg\\foosq  quimb\n");
}

void Help() {
  Usage();
  std::printf(
      "\n<from>  a *.MSG directory, or a Quimb base path without extension\n"
      "<type>  *.msg, quimb, or the area type number\n\n"
      "  -n, --dry-run        report what would be zapped; change nothing\n"
      "  -q, --quiet          no \"Scanning Msg\" lines\n"
      "  -w, --wait SECONDS   how long to keep trying for the area's lock "
      "(default 10; 0 = once)\n"
      "  -h, --help           this text\n"
      "  -V, --version        the version\n");
}

// Fills opt from the command line; kGoOn, else the exit status.
int ParseOptions(int argc, char** argv, Options* opt) {
  cli::ParsedArgs args;
  std::string error;
  if (!cli::ParseArgs(argc, argv, 1, kOptions, &args, &error)) {
    std::fprintf(stderr, "purlex: %s\n", error.c_str());
    Usage();
    return kExitUsage;
  }
  if (args.Has("--help")) {
    Help();
    return kExitOk;
  }
  if (args.Has("--version")) {
    std::printf("purlex " MSGBASE_RELEASE "\n");
    return kExitOk;
  }
  if (const std::string* wait = args.Value("--wait")) {
    dword seconds = 0;
    if (!cli::ParseNumber(*wait, kMaxWaitSeconds, &seconds)) {
      std::fprintf(stderr, "purlex: --wait needs a number of seconds (0 to %lu)\n",
                   static_cast<unsigned long>(kMaxWaitSeconds));
      return kExitUsage;
    }
    opt->wait_seconds = static_cast<unsigned>(seconds);
  }
  opt->dry_run = args.Has("--dry-run");
  opt->quiet = args.Has("--quiet");
  // More than two arguments: the others are ignored.
  if (args.positional.size() < 2) {
    Usage();
    return kExitUsage;
  }
  opt->from = args.positional[0];
  opt->type = args.positional[1];
  return kGoOn;
}

// "Scanning Msg: %ld\r", once per message: formatted by hand, as it is
// a noticeable part of a scan's time.
void PrintScanning(dword msgn) {
  static const char kText[] = "Scanning Msg: ";
  char line[sizeof kText + 24];
  std::memcpy(line, kText, sizeof kText - 1);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + msgn % 10);
    msgn /= 10;
  } while (msgn);
  std::size_t len = sizeof kText - 1;
  while (n) line[len++] = digits[--n];
  line[len++] = '\r';
  std::fwrite(line, 1, len, stdout);
}

// The control-information buffer, kept from message to message: it only
// ever grows to the longest one seen, instead of a heap round trip each.
class CtrlBuffer {
 public:
  CtrlBuffer() = default;
  CtrlBuffer(const CtrlBuffer&) = delete;
  CtrlBuffer& operator=(const CtrlBuffer&) = delete;
  ~CtrlBuffer() { std::free(data_); }

  // Room for n bytes, or null when the heap has none.
  byte* Get(std::size_t n) {
    if (n > size_) {
      void* grown = std::realloc(data_, n);
      if (!grown) return nullptr;
      data_ = static_cast<byte*>(grown);
      size_ = n;
    }
    return data_;
  }

 private:
  byte* data_ = nullptr;
  std::size_t size_ = 0;
};

class Scan {
 public:
  // The mark message (when the area has one) is the area's bookkeeping,
  // not mail: it is never judged.
  Scan(const Options& opt, MSG* area) : opt_(opt), area_(area), mark_(MSGMARKNUMBER(area)) {}
  // Walks every number; the exit status so far.
  int Run();

 private:
  enum class Judged { kKept, kZapped, kRenumbered };
  // Reads message msgn's header; false (reported) when it cannot be had.
  bool ReadHeader(dword msgn, XMSG* msg);
  Judged Zap(dword msgn, const XMSG& msg);
  std::string Addressee(const XMSG& msg) const;

  const Options& opt_;
  MSG* area_;
  const dword mark_;  // 0: none
  CtrlBuffer ctrl_;
  int status_ = kExitOk;
};

int Scan::Run() {
  dword msgn = 1;
  while (msgn <= area_->high_msg) {
    if (!opt_.quiet) PrintScanning(msgn);
    XMSG msg;
    if (msgn != mark_ && ReadHeader(msgn, &msg) && (msg.attr & ATTR_RECEIVED) &&
        (msg.attr & ATTR_PRIVATE) && Zap(msgn, msg) == Judged::kRenumbered)
      continue;  // the next message moved into this number: look at it again
    ++msgn;
  }
  return status_;
}

bool Scan::ReadHeader(dword msgn, XMSG* msg) {
  msgbaseerr = ERR_NONE;
  MSGH* in_msg = area_->api->OpenMsg(area_, MSGMODE_READ, msgn);
  if (!in_msg) {
    // A gap in the numbering is silent; a message that is there but cannot
    // be opened is not.
    if (msgbaseerr == ERR_NO_ENTRY) return false;
    std::printf("  Cannot open Msg # %ld: %s; skipped\n", static_cast<long>(msgn),
                MSGERRTEXT(msgbaseerr));
    status_ = kExitFailed;
    return false;
  }
  struct _apifuncs* api = in_msg->sq->api;
  sword ctrllen = static_cast<sword>(api->GetCtrlLen(in_msg) & 0xFFFF);
  byte* ctrl = ctrllen > 0 ? ctrl_.Get(static_cast<std::size_t>(ctrllen)) : nullptr;
  if (!ctrl) ctrllen = 0;

  std::memset(msg, 0, sizeof *msg);
  const dword got = api->ReadMsg(in_msg, msg, 0, 0, nullptr, static_cast<dword>(ctrllen), ctrl);
  const word err = msgbaseerr;
  api->CloseMsg(in_msg);
  if (got != MSGBASE_FAILED) return true;
  // Never judge a message by a header that was not read.
  std::printf("  Cannot read Msg # %ld: %s; skipped\n", static_cast<long>(msgn), MSGERRTEXT(err));
  status_ = kExitFailed;
  return false;
}

std::string Scan::Addressee(const XMSG& msg) const {
  const auto* to = reinterpret_cast<const char*>(msg.to);
  const std::string stored(to, strnlen(to, sizeof msg.to));
  return opt_.terminal ? cli::TerminalSafe(stored) : stored;
}

Scan::Judged Scan::Zap(dword msgn, const XMSG& msg) {
  std::printf("  Found Msg # %ld ", static_cast<long>(msgn));
  if (opt_.dry_run) {
    std::printf("to: %s\tWould zap\n", Addressee(msg).c_str());
    return Judged::kKept;
  }
  std::printf("to: %s\tZapping\n", Addressee(msg).c_str());
  const dword high_before = area_->high_msg;
  if (area_->api->KillMsg(area_, msgn) != 0) {
    std::printf("  Cannot kill Msg # %ld: %s\n", static_cast<long>(msgn), MSGERRTEXT(msgbaseerr));
    status_ = kExitFailed;
    return Judged::kKept;
  }
  // Where a kill renumbers the messages after it, the next one has moved
  // into this number.
  return area_->high_msg < high_before ? Judged::kRenumbered : Judged::kZapped;
}

// Opens and locks the area, scans it and closes it; the exit status.
int ZapArea(const Options& opt) {
  const sword t1 = cli::AreaTypeFromWord(opt.type.c_str());
  const char* from = opt.from.c_str();
  MSG* in_area = MSGOPENAREA(from, AREAMODE_EXISTING, static_cast<word>(t1));
  if (!in_area) {
    std::printf("Error opening area \x60%s' (type %d) for read!\n", from, t1);
    return kExitUsage;
  }
  if (!opt.dry_run && !cli::LockAreaWaiting(in_area, opt.wait_seconds)) {
    const word err = msgbaseerr;
    std::printf("Cannot lock area \x60%s': %s\n", from,
                err == ERR_NONE ? "area is locked by another program" : MSGERRTEXT(err));
    MSGDISCARDAREA(in_area);
    return kExitUsage;
  }

  std::printf("Killing Messages read by twits in area %s\n", from);
  int status = Scan(opt, in_area).Run();

  if (opt.dry_run) {
    MSGDISCARDAREA(in_area);
  } else if (in_area->api->CloseArea(in_area) != 0) {
    // The area's bookkeeping did not reach the disk: say so, not "all well".
    std::printf("\nCannot close area \x60%s': %s\n", from, MSGERRTEXT(msgbaseerr));
    status = kExitFailed;
    MSGDISCARDAREA(in_area);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  Banner();
  const int parsed = ParseOptions(argc, argv, &opt);
  if (parsed != kGoOn) return parsed;
  opt.terminal = cli::StdoutIsTerminal();

  int status;
  {
    cli::ApiSession api;
    status = ZapArea(opt);
    if (status == kExitUsage) return status;
  }
  std::printf("\n\nDone!\n");
  return status;
}
