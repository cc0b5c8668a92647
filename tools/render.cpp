#include "tools/render.h"

#include <vector>

#include "cli/fido.h"
#include "tools/charset.h"
#include "tools/json.h"

namespace msgarea {
namespace {

// A message's fields decoded once, by its own charset.
struct Presented {
  std::string from, to, subj, date;
  std::vector<std::string> kludges;
};

// The kludges are converted only for the views that show them.
Presented Present(const StoredMessage& m, bool raw, bool with_kludges = true) {
  const std::string charset = CharsetOfKludges(m.kludges);
  auto conv = [&](const std::string& bytes) { return raw ? bytes : ToUtf8(bytes, charset); };
  Presented p;
  p.from = conv(FieldText(m.header.from, sizeof m.header.from));
  p.to = conv(FieldText(m.header.to, sizeof m.header.to));
  p.subj = conv(FieldText(m.header.subj, sizeof m.header.subj));
  p.date = conv(FieldText(m.header.ftsc_date, sizeof m.header.ftsc_date));
  if (with_kludges)
    for (const auto& k : m.kludges) p.kludges.push_back(conv(k));
  return p;
}

// A field on a line of its own or between tabs: never a separator in it.
std::string Field(const std::string& text, bool raw) {
  if (!raw) return ForTerminal(text, TerminalText::kOneLine);
  std::string shown = text;
  for (auto& c : shown)
    if (c == '\t' || c == '\r' || c == '\n') c = '?';
  return shown;
}

// As "%04lx" gives it (a listing formats one per message).
std::string Hex4(dword attr) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  int shift = 12;
  while (shift < 28 && (attr >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) text += kDigits[(attr >> shift) & 0xF];
  return text;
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

}  // namespace

std::string ListLine(const StoredMessage& m, bool raw) {
  const Presented p = Present(m, raw, false);
  return std::to_string(m.number) + '\t' + std::to_string(m.uid) + '\t' + Hex4(m.header.attr) +
         '\t' + Field(p.from, raw) + '\t' + Field(p.to, raw) + '\t' + Field(p.subj, raw) + '\t' +
         Field(p.date, raw) + '\n';
}

std::string ShowText(const StoredMessage& m, bool raw) {
  const Presented p = Present(m, raw);
  std::string out =
      "Message: " + std::to_string(m.number) + " (UID " + std::to_string(m.uid) + ")\n";
  out += "From:    " + Field(p.from, raw) + ", " + cli::FormatAddress(m.header.orig) + "\n";
  out += "To:      " + Field(p.to, raw) + ", " + cli::FormatAddress(m.header.dest) + "\n";
  out += "Subject: " + Field(p.subj, raw) + "\n";
  out += "Date:    " + Field(p.date, raw) + "\n";
  const std::string names = AttributeNames(m.header.attr);
  out += "Attr:    " + Hex4(m.header.attr) + (names.empty() ? "" : " ") + names + "\n";
  for (const auto& k : p.kludges) out += "Kludge:  " + Field(k, raw) + "\n";
  out += "\n";
  const std::string text = raw ? m.text : ToUtf8(m.text, CharsetOfKludges(m.kludges));
  const std::string lines = TextLines(text);
  out += raw ? lines : ForTerminal(lines, TerminalText::kLines);
  if (m.text_cut)
    out += "[the text is cut here: " + std::to_string(m.text.size()) + " of the " +
           std::to_string(m.text_length) + " bytes the area claims are shown]\n";
  return out;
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
      .String("orig", cli::FormatAddress(m.header.orig))
      .String("dest", cli::FormatAddress(m.header.dest))
      .String("date", p.date)
      .Raw("ctrl", ctrl)
      .Number("text_length", m.text_length);
  if (with_text) obj.String("text", ToUtf8(m.text, CharsetOfKludges(m.kludges)));
  return obj.Done();
}

}  // namespace msgarea
