// The commands that change an area: create, post, kill, hwm, limit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/area_type.h"
#include "cli/fido.h"
#include "cli/numbers.h"
#include "tools/area.h"
#include "tools/commands.h"
#include "tools/message.h"

namespace msgarea {
namespace {

// How long kill waits for a lock another program holds, as purlex does.
constexpr unsigned kLockWaitSeconds = 10;

// A *.MSG area keeps its mark in message 1, which setting the mark
// rewrites: only the mark message (as the library knows it) or no message
// may be there.  Empty when the mark may go there, else why not.
std::string WhyNoMarkInMessageOne(MSG* area) {
  msgbaseerr = ERR_NONE;
  if (MSGMARKNUMBER(area) == 1) return "";
  StoredMessage first;
  const ReadResult r =
      msgbaseerr == ERR_NONE ? ReadStoredMessage(area, 1, false, &first) : ReadResult::kFailed;
  if (r == ReadResult::kAbsent) return "";
  if (r == ReadResult::kFailed) return "message 1, which keeps it, cannot be read: " + LastError();
  return "it is kept in message 1, which is an ordinary message here (use an echo area, type "
         "129, where number 1 is kept free)";
}

bool CopyField(const std::string* value, const char* fallback, byte* field, std::size_t size,
               const char* option) {
  const std::string text = value ? *value : fallback;
  if (text.size() >= size) {
    Complain(std::string(option) + ": at most " + std::to_string(size - 1) + " bytes");
    return false;
  }
  std::memset(field, 0, size);
  std::copy(text.begin(), text.end(), field);
  return true;
}

// FidoNet texts end their lines with CR alone.
std::string FidoLines(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? '\r' : text[i];
  }
  return out;
}

bool ReadTextFile(const std::string& name, std::string* out) {
  if (name == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    *out = all.str();
    return !std::cin.bad();
  }
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  out->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// The header, control information and text of a post, from its options.
struct Post {
  XMSG header{};
  std::string ctrl;  // 0x01-separated entries and the NUL, or empty
  std::string text;
};

// A *.MSG header holds 16-bit numbers: message numbers and attributes.
constexpr dword kSdmWordMax = 0xFFFF;

// What other tossers write and expect: a text that ends its last line,
// and in a *.MSG file the NUL after it.
std::string FinishedText(std::string text, word type) {
  if (text.empty() || text.back() != '\r') text += '\r';
  if (cli::IsSdmType(type)) text += '\0';
  return text;
}

bool BuildPost(const Invocation& in, Post* post) {
  const cli::ParsedArgs& args = in.args;
  const word type = in.type;
  XMSG& h = post->header;
  // Without addresses: from this system, to the default zone; zone-only
  // addresses in the default zone need no INTL line.
  h.orig = in.address.value_or(NETADDR{in.zone, 0, 0, 0});
  h.dest = NETADDR{in.zone, 0, 0, 0};
  if (!CopyField(args.Value("--from"), "Sysop", h.from, sizeof h.from, "--from") ||
      !CopyField(args.Value("--to"), "All", h.to, sizeof h.to, "--to") ||
      !CopyField(args.Value("--subj"), "", h.subj, sizeof h.subj, "--subj"))
    return false;
  const dword attr_max = cli::IsSdmType(type) ? kSdmWordMax : 0xFFFFFFFFUL;
  if (const auto* attr = args.Value("--attr");
      attr && !cli::ParseNumber(*attr, attr_max, &h.attr)) {
    Complain("--attr: not a number from 0 to " + std::to_string(attr_max) +
             (attr_max == kSdmWordMax ? " (a *.MSG attribute has 16 bits)" : "") + ": " + *attr);
    return false;
  }
  for (const auto& [option, addr] : {std::pair{"--orig", &h.orig}, std::pair{"--dest", &h.dest}}) {
    if (const auto* text = args.Value(option); text && !cli::ParseAddress(*text, addr)) {
      Complain(std::string(option) + ": not an address zone:net/node[.point]: " + *text);
      return false;
    }
  }

  struct tm when {};
  if (const auto* date = args.Value("--date")) {
    if (!cli::ParseFidoDate(*date, &when) || date->size() >= sizeof h.ftsc_date) {
      Complain("--date: not a FidoNet date (\"DD Mon YY  HH:MM:SS\"): " + *date);
      return false;
    }
    std::memcpy(h.ftsc_date, date->data(), date->size());
  } else {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &when);
    const std::string text = cli::FormatFidoDate(when);
    std::memcpy(h.ftsc_date, text.data(), text.size());
  }
  h.date_written = cli::StampFromTm(when);
  h.date_arrived = h.date_written;

  for (const auto& line : args.Values("--ctrl")) {
    if (line.find_first_of(std::string("\x01\r\n\x8d", 4)) != std::string::npos) {
      Complain("--ctrl: a kludge line holds no 0x01, CR, LF or 0x8D");
      return false;
    }
    post->ctrl += '\x01' + line;
  }
  if (!post->ctrl.empty()) post->ctrl += '\0';

  const std::string* text = args.Value("--text");
  const std::string* file = args.Value("--text-file");
  if (text && file) {
    Complain("post: --text and --text-file exclude each other");
    return false;
  }
  std::string body = text ? *text : "";
  if (file && !ReadTextFile(*file, &body)) {
    Complain("--text-file: cannot read " + *file);
    return false;
  }
  post->text = FinishedText(FidoLines(body), type);
  return true;
}

bool ParseMessageNumber(const std::string& word, dword* out) {
  if (cli::ParseDword(word, out) && *out != 0) return true;
  Complain("not a message number: " + word);
  return false;
}

}  // namespace

int CmdCreate(const Invocation& in) {
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_CREATE_IF_MISSING, in.type)) return kExitUsage;
  if (area.Close() != 0) {
    Complain("cannot close area: " + LastError());
    return kExitFailed;
  }
  return kExitOk;
}

int CmdPost(const Invocation& in) {
  Post post;
  if (!BuildPost(in, &post)) return kExitUsage;
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_EXISTING, in.type)) return kExitUsage;

  Message msg(area->api->OpenMsg(area.get(), MSGMODE_CREATE, 0));
  if (!msg) {
    Complain("cannot make a new message: " + LastError());
    return kExitFailed;
  }
  const auto len = static_cast<dword>(post.text.size());
  if (msg.api()->WriteMsg(
          msg.get(), 0, &post.header, len ? reinterpret_cast<byte*>(post.text.data()) : nullptr,
          len, len, static_cast<dword>(post.ctrl.size()),
          post.ctrl.empty() ? nullptr : reinterpret_cast<byte*>(post.ctrl.data())) != 0) {
    Complain("cannot write the message: " + LastError());
    msg.Close();
    area.Close();
    return kExitFailed;
  }
  msg.Close();
  // The new message is the last one: after the write, the highest number.
  const dword number = area->high_msg;
  if (area.Close() != 0) {
    Complain("cannot close area: " + LastError());
    return kExitFailed;
  }
  std::printf("%lu\n", static_cast<unsigned long>(number));
  return kExitOk;
}

int CmdKill(const Invocation& in) {
  std::vector<dword> numbers;
  for (const auto& word : in.args.positional) {
    dword n;
    if (!ParseMessageNumber(word, &n)) return kExitUsage;
    numbers.push_back(n);
  }
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_EXISTING, in.type)) return kExitUsage;
  if (!area.LockOrComplain(kLockWaitSeconds, in.area)) return kExitUsage;

  // Numbers name messages as they stand now; a kill may renumber the ones
  // after it, so each is held by its UID until its turn.
  struct Target {
    dword number;
    UMSGID uid;
  };
  std::vector<Target> targets;
  std::set<dword> seen;
  for (const dword n : numbers) {
    if (!seen.insert(n).second) continue;
    const bool exists = n <= area->high_msg;
    targets.push_back({n, exists ? area->api->MsgnToUid(area.get(), n) : 0});
  }

  int status = kExitOk;
  for (const auto& t : targets) {
    const dword now = t.uid ? area->api->UidToMsgn(area.get(), t.uid, UIDMATCH_EQUAL) : 0;
    if (now == 0) {
      Complain("message " + std::to_string(t.number) + ": no such message");
      status = kExitFailed;
      continue;
    }
    if (area->api->KillMsg(area.get(), now) != 0) {
      Complain("cannot kill message " + std::to_string(t.number) + ": " + LastError());
      status = kExitFailed;
    }
  }
  if (area.Close() != 0) {
    Complain("cannot close area: " + LastError());
    return kExitFailed;
  }
  return status;
}

int CmdHwm(const Invocation& in) {
  dword mark = 0;
  const bool setting = !in.args.positional.empty();
  // A *.MSG mark is a message number, at most 65535; a Quimb one a UID.
  const dword mark_max = cli::IsSdmType(in.type) ? kSdmWordMax : 0xFFFFFFFFUL;
  if (setting && !cli::ParseNumber(in.args.positional[0], mark_max, &mark)) {
    Complain("hwm: not a message number from 0 to " + std::to_string(mark_max) + ": " +
             in.args.positional[0]);
    return kExitUsage;
  }
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, setting ? AREAMODE_EXISTING : AREAMODE_READONLY, in.type))
    return kExitUsage;
  if (!setting) {
    std::printf("%lu\n", static_cast<unsigned long>(area->api->GetHighWater(area.get())));
    area.Discard();
    return kExitOk;
  }
  if (const std::string why = cli::IsSdmType(in.type) ? WhyNoMarkInMessageOne(area.get()) : "";
      !why.empty()) {
    Complain("cannot set the high-water mark: " + why);
    return kExitFailed;
  }
  // A Quimb base keeps its mark as a message's UID: only an existing
  // message (or 0) can carry it.
  if (area->api->SetHighWater(area.get(), mark) != 0 ||
      area->api->GetHighWater(area.get()) != mark) {
    Complain("cannot set the high-water mark to " + std::to_string(mark) + ": " +
             (msgbaseerr == ERR_NONE ? "no such message" : LastError()));
    area.Discard();
    return kExitFailed;
  }
  if (area.Close() != 0) {
    Complain("cannot close area: " + LastError());
    return kExitFailed;
  }
  return kExitOk;
}

int CmdLimit(const Invocation& in) {
  if (!(in.type & AREA_QUIMB)) {
    Complain("limit: only a Quimb area keeps a message limit");
    return kExitUsage;
  }
  dword max = 0, protect = 0;
  if (!cli::ParseDword(in.args.positional[0], &max) ||
      (in.args.positional.size() > 1 && !cli::ParseDword(in.args.positional[1], &protect))) {
    Complain("limit: <max> and <protect> are numbers");
    return kExitUsage;
  }
  // The base ignores a limit whose protected count leaves nothing to purge.
  if (max != 0 && (max < 2 || protect >= max - 1)) {
    Complain("limit: the protected count must be below <max> - 1 (and <max> 0 or at least 2)");
    return kExitUsage;
  }
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_EXISTING, in.type)) return kExitUsage;
  QUIMBSETMAXMSG(area.get(), max, protect, 0xFFFFFFFFUL);
  if (area.Close() != 0) {
    Complain("cannot close area: " + LastError());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace msgarea
