// The commands that only read: list, show, check.  They leave through the
// read-only close, so no byte of the area changes.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/area.h"
#include "tools/charset.h"
#include "tools/commands.h"
#include "tools/fido.h"
#include "tools/json.h"
#include "tools/message.h"

namespace msgarea {
namespace {

// A message's fields decoded once, by its own charset.
struct Presented {
  std::string from, to, subj, date;
  std::vector<std::string> kludges;
};

Presented Present(const StoredMessage& m, bool raw) {
  const std::string charset = CharsetOfKludges(m.kludges);
  auto conv = [&](const std::string& bytes) { return raw ? bytes : ToUtf8(bytes, charset); };
  Presented p;
  p.from = conv(FieldText(m.header.from, sizeof m.header.from));
  p.to = conv(FieldText(m.header.to, sizeof m.header.to));
  p.subj = conv(FieldText(m.header.subj, sizeof m.header.subj));
  p.date = conv(FieldText(m.header.ftsc_date, sizeof m.header.ftsc_date));
  for (const auto& k : m.kludges) p.kludges.push_back(conv(k));
  return p;
}

std::string MessageJson(const StoredMessage& m, bool with_text) {
  const Presented p = Present(m, false);
  std::string ctrl = "[";
  for (const auto& k : p.kludges) {
    if (ctrl.size() > 1) ctrl += ", ";
    AppendJsonString(ctrl, k);
  }
  ctrl += "]";
  JsonObject obj;
  obj.Number("number", m.number)
      .Number("uid", m.uid)
      .Number("attr", m.header.attr)
      .String("from", p.from)
      .String("to", p.to)
      .String("subj", p.subj)
      .String("orig", FormatAddress(m.header.orig))
      .String("dest", FormatAddress(m.header.dest))
      .String("date", p.date)
      .Raw("ctrl", ctrl)
      .Number("text_length", m.text_length);
  if (with_text) obj.String("text", ToUtf8(m.text, CharsetOfKludges(m.kludges)));
  return obj.Done();
}

// Text for the terminal, unless the bytes are wanted as stored.
std::string Out(const std::string& text, bool raw) { return raw ? text : ForTerminal(text); }

void PrintListLine(const StoredMessage& m, bool raw) {
  const Presented p = Present(m, raw);
  std::printf("%lu\t%lu\t%04lx\t%s\t%s\t%s\t%s\n", static_cast<unsigned long>(m.number),
              static_cast<unsigned long>(m.uid), static_cast<unsigned long>(m.header.attr),
              Out(p.from, raw).c_str(), Out(p.to, raw).c_str(), Out(p.subj, raw).c_str(),
              Out(p.date, raw).c_str());
}

// The text with its CR line ends (and CR LF pairs) as newlines, up to the
// NUL that ends a stored string.
std::string TextLines(std::string text) {
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lines += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  return lines;
}

void PrintShow(const StoredMessage& m, bool raw) {
  const Presented p = Present(m, raw);
  std::printf("Message: %lu (UID %lu)\n", static_cast<unsigned long>(m.number),
              static_cast<unsigned long>(m.uid));
  std::printf("From:    %s, %s\n", Out(p.from, raw).c_str(), FormatAddress(m.header.orig).c_str());
  std::printf("To:      %s, %s\n", Out(p.to, raw).c_str(), FormatAddress(m.header.dest).c_str());
  std::printf("Subject: %s\n", Out(p.subj, raw).c_str());
  std::printf("Date:    %s\n", Out(p.date, raw).c_str());
  const std::string names = AttributeNames(m.header.attr);
  std::printf("Attr:    %04lx%s%s\n", static_cast<unsigned long>(m.header.attr),
              names.empty() ? "" : " ", names.c_str());
  for (const auto& k : p.kludges) std::printf("Kludge:  %s\n", Out(k, raw).c_str());
  std::printf("\n");
  const std::string text = raw ? m.text : ToUtf8(m.text, CharsetOfKludges(m.kludges));
  std::fputs(Out(TextLines(text), raw).c_str(), stdout);
}

}  // namespace

int CmdList(const Invocation& in) {
  const bool json = in.args.Has("--json");
  const bool raw = in.args.Has("--raw");
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_EXISTING, in.type)) return kExitUsage;

  int status = kExitOk;
  std::string out = "[";
  for (dword n = 1; n <= area->high_msg; ++n) {
    StoredMessage m;
    const ReadResult r = ReadStoredMessage(area.get(), n, false, &m);
    if (r == ReadResult::kAbsent) continue;
    if (r == ReadResult::kFailed) {
      Complain("message " + std::to_string(n) + ": " + LastError());
      status = kExitFailed;
      continue;
    }
    if (json) {
      out += out.size() > 1 ? ",\n  " : "\n  ";
      out += MessageJson(m, false);
    } else {
      PrintListLine(m, raw);
    }
  }
  if (json) std::printf("%s%s]\n", out.c_str(), out.size() > 1 ? "\n" : "");
  area.Discard();
  return status;
}

int CmdShow(const Invocation& in) {
  dword number;
  if (!ParseDword(in.args.positional[0], &number) || number == 0) {
    Complain("show: not a message number: " + in.args.positional[0]);
    return kExitUsage;
  }
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_EXISTING, in.type)) return kExitUsage;
  StoredMessage m;
  const ReadResult r = ReadStoredMessage(area.get(), number, true, &m);
  if (r != ReadResult::kOk) {
    if (r == ReadResult::kAbsent) msgbaseerr = ERR_NO_ENTRY;
    Complain("message " + std::to_string(number) + ": " + LastError());
    return kExitFailed;
  }
  if (in.args.Has("--json"))
    std::printf("%s\n", MessageJson(m, true).c_str());
  else
    PrintShow(m, in.args.Has("--raw"));
  area.Discard();
  return kExitOk;
}

int CmdCheck(const Invocation& in) {
  struct Found {
    std::string where, problem;
  };
  std::vector<Found> found;
  const MSGCHECKREPORT collect = [](void* ctx, const char* where, const char* problem) {
    static_cast<std::vector<Found>*>(ctx)->push_back({where, problem});
  };
  ApiSession api;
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
    for (const auto& f : found)
      std::printf("%s: %s\n", ForTerminal(f.where).c_str(), ForTerminal(f.problem).c_str());
    if (found.empty())
      std::printf("%s: no problems found\n", ForTerminal(in.area).c_str());
    else
      std::printf("%zu problem%s found\n", found.size(), found.size() == 1 ? "" : "s");
  }
  return found.empty() ? kExitOk : kExitProblems;
}

}  // namespace msgarea
