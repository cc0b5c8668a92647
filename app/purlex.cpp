// purlex: zaps every message of one area that is both private and received.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/area_lock.h"
#include "app/area_type.h"
#include "purlex/msgbase.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;   // also: the area cannot be opened or locked
constexpr int kExitFailed = 2;  // also: the area could not be closed

// Zone given to *.MSG addresses that carry none: FidoNet's zone 1.  Only
// the headers we read and the high-water-mark message see it, and neither
// stores a zone, so the choice changes no byte on disk.
constexpr word kDefaultZone = 1;

struct Options {
  bool dry_run = false;
  bool quiet = false;
  long wait_seconds = 10;
  const char* from = nullptr;
  const char* type = nullptr;
};

void Banner() {
  std::printf("\nPurlex  ZavaruDuvo Message Killer, Version 0.10a.\n");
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

bool ParseSeconds(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || v < 0 || v > 86400L * 365) return false;
  *out = v;
  return true;
}

// Returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options* opt) {
  int positional = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A negative type number ("-1") is an argument, not an option.
    const bool number = a[1] >= '0' && a[1] <= '9';
    if (!options_done && a[0] == '-' && a[1] != '\0' && !number) {
      if (std::strcmp(a, "--") == 0) {
        options_done = true;
      } else if (!std::strcmp(a, "-n") || !std::strcmp(a, "--dry-run")) {
        opt->dry_run = true;
      } else if (!std::strcmp(a, "-q") || !std::strcmp(a, "--quiet")) {
        opt->quiet = true;
      } else if (!std::strcmp(a, "-w") || !std::strcmp(a, "--wait")) {
        if (i + 1 >= argc || !ParseSeconds(argv[i + 1], &opt->wait_seconds)) {
          std::fprintf(stderr, "purlex: %s needs a number of seconds\n", a);
          return kExitUsage;
        }
        ++i;
      } else if (!std::strncmp(a, "--wait=", 7)) {
        if (!ParseSeconds(a + 7, &opt->wait_seconds)) {
          std::fprintf(stderr, "purlex: --wait needs a number of seconds\n");
          return kExitUsage;
        }
      } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
        Help();
        return kExitOk;
      } else if (!std::strcmp(a, "-V") || !std::strcmp(a, "--version")) {
        std::printf("purlex 0.10a\n");
        return kExitOk;
      } else {
        std::fprintf(stderr, "purlex: unknown option %s\n", a);
        Usage();
        return kExitUsage;
      }
      continue;
    }
    if (positional == 0) opt->from = a;
    if (positional == 1) opt->type = a;
    ++positional;  // more than two are ignored
  }
  if (positional < 2) {
    Usage();
    return kExitUsage;
  }
  return -1;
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

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  Banner();
  const int parsed = ParseArgs(argc, argv, &opt);
  if (parsed >= 0) return parsed;

  const sword t1 = AreaTypeFromWord(opt.type);

  struct _minf mi;
  std::memset(&mi, 0, sizeof mi);
  mi.def_zone = kDefaultZone;
  MSGOPENAPI(&mi);

  MSG* in_area = MSGOPENAREA(opt.from, AREAMODE_EXISTING, static_cast<word>(t1));
  if (!in_area) {
    std::printf("Error opening area \x60%s' (type %d) for read!\n", opt.from, t1);
    return kExitUsage;
  }

  if (!opt.dry_run && !LockAreaWaiting(in_area, static_cast<unsigned>(opt.wait_seconds))) {
    const word err = msgbaseerr;
    std::printf("Cannot lock area \x60%s': %s\n", opt.from,
                err == ERR_NONE ? "area is locked by another program" : MSGERRTEXT(err));
    MSGDISCARDAREA(in_area);
    MSGCLOSEAPI();
    return kExitUsage;
  }

  std::printf("Killing Messages read by twits in area %s\n", opt.from);

  CtrlBuffer ctrl_buffer;
  int status = kExitOk;
  dword msgn = 1;
  while (msgn <= in_area->high_msg) {
    if (!opt.quiet) PrintScanning(msgn);

    MSGH* in_msg = in_area->api->OpenMsg(in_area, MSGMODE_READ, msgn);
    if (!in_msg) {
      ++msgn;
      continue;
    }

    struct _apifuncs* api = in_msg->sq->api;
    sword ctrllen = static_cast<sword>(api->GetCtrlLen(in_msg) & 0xFFFF);
    byte* ctrl = ctrllen > 0 ? ctrl_buffer.Get(static_cast<std::size_t>(ctrllen)) : nullptr;
    if (!ctrl) ctrllen = 0;

    XMSG msg;
    std::memset(&msg, 0, sizeof msg);
    const dword got = api->ReadMsg(in_msg, &msg, 0, 0, nullptr, static_cast<dword>(ctrllen), ctrl);
    if (got == 0xFFFFFFFFUL) {
      // Never judge a message by a header that was not read.
      const word err = msgbaseerr;
      api->CloseMsg(in_msg);
      std::printf("  Cannot read Msg # %ld: %s; skipped\n", static_cast<long>(msgn),
                  MSGERRTEXT(err));
      ++msgn;
      continue;
    }

    if ((msg.attr & ATTR_RECEIVED) && (msg.attr & ATTR_PRIVATE)) {
      msg.to[sizeof msg.to - 1] = 0;
      std::printf("  Found Msg # %ld ", static_cast<long>(msgn));
      api->CloseMsg(in_msg);
      if (opt.dry_run) {
        std::printf("to: %s\tWould zap\n", reinterpret_cast<char*>(msg.to));
        ++msgn;
        continue;
      }
      std::printf("to: %s\tZapping\n", reinterpret_cast<char*>(msg.to));
      const dword high_before = in_area->high_msg;
      if (in_area->api->KillMsg(in_area, msgn) != 0) {
        std::printf("  Cannot kill Msg # %ld: %s\n", static_cast<long>(msgn),
                    MSGERRTEXT(msgbaseerr));
        status = kExitFailed;
        ++msgn;
        continue;
      }
      // Where a kill renumbers the messages after it, the next one has
      // moved into this number: look at it again.
      if (in_area->high_msg < high_before) continue;
      ++msgn;
      continue;
    }

    api->CloseMsg(in_msg);
    ++msgn;
  }

  if (opt.dry_run) {
    MSGDISCARDAREA(in_area);
  } else if (in_area->api->CloseArea(in_area) != 0) {
    // The area's bookkeeping did not reach the disk: say so, not "all well".
    std::printf("\nCannot close area \x60%s': %s\n", opt.from, MSGERRTEXT(msgbaseerr));
    status = kExitFailed;
    MSGDISCARDAREA(in_area);
  }
  MSGCLOSEAPI();

  std::printf("\n\nDone!\n");
  return status;
}
