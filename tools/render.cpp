/*
 * Turns a message already read into a tab-separated list line, a text of several lines for
 * reading, or a JSON object. The show text and the JSON share one step that decodes the header
 * fields and kludges by the charset the kludges name; the list line decodes field by field and
 * appends to the caller's string to spare copies. Raw mode skips both the decoding and the
 * terminal filter, and only keeps separators out of the fields. No state is kept between calls.
 */
#include "tools/render.h"

#include <charconv>
#include <iterator>
#include <string_view>
#include <vector>

#include "cli/fido.h"
#include "tools/charset.h"
#include "tools/json.h"

namespace msgarea {
namespace {

// A message's fields decoded once, by its own charset.
struct Presented {
  // UTF-8, or the stored bytes when raw. They are not yet ready for output: ShowText passes them
  // through Field, and MessageJson through the JSON writer.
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

// The stored bytes of a field between tabs: never a separator in it.
void AppendRawField(std::string& out, std::string_view bytes) {
  // One byte for one, so the length stays: a, tab, b becomes a?b. Other control bytes pass
  // unchanged.
  for (const char c : bytes) out += c == '\t' || c == '\r' || c == '\n' ? '?' : c;
}

// A field on a line of its own or between tabs: never a separator in it.
std::string Field(const std::string& text, bool raw) {
  if (!raw) return ForTerminal(text, TerminalText::kOneLine);
  std::string shown;
  AppendRawField(shown, text);
  return shown;
}

void AppendNumber(std::string& out, unsigned long long value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code is not looked at.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

// As "%04lx" gives it (a listing formats one per message).
void AppendHex4(std::string& out, dword attr) {
  static const char kDigits[] = "0123456789abcdef";
  // Starting at 12 gives at least four digits: 0x5 prints as 0005. While higher digits are left
  // the start moves up, so 0x12345 begins at 16 and prints five. The limit of 28 keeps the shifts
  // below the 32 bits of the value.
  int shift = 12;
  while (shift < 28 && (attr >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) out += kDigits[(attr >> shift) & 0xF];
}

std::string Hex4(dword attr) {
  std::string text;
  AppendHex4(text, attr);
  return text;
}

// The text with its CR line ends (and CR LF pairs) as newlines, up to the
// NUL that ends a stored string.
std::string TextLines(std::string text) {
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR, with the LF after it if there is one, makes one line end; a lone LF passes through
    // below. So a CR LF b CR c becomes three lines.
    if (text[i] == '\r') {
      lines += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  // Closes the last line, so that the notice of a cut text in ShowText starts on its own; an empty
  // text stays empty.
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  return lines;
}

}  // namespace

void AppendListLine(std::string& out, dword number, UMSGID uid, const XMSG& header,
                    const std::string& charset, bool raw) {
  AppendNumber(out, number);
  out += '\t';
  AppendNumber(out, uid);
  out += '\t';
  AppendHex4(out, header.attr);
  // Most fields are plain ASCII, shown as they are: no conversion or copy.
  const bool plain = !raw && KeepsPrintableAscii(charset);
  for (const std::string_view field :
       {FieldTextView(header.from, sizeof header.from), FieldTextView(header.to, sizeof header.to),
        FieldTextView(header.subj, sizeof header.subj),
        FieldTextView(header.ftsc_date, sizeof header.ftsc_date)}) {
    out += '\t';
    if (raw)
      AppendRawField(out, field);
    else if (plain && IsPrintableAscii(field))
      out += field;
    else
      out += ForTerminal(ToUtf8(field, charset), TerminalText::kOneLine);
  }
  out += '\n';
}

std::string ListLine(const StoredMessage& m, bool raw) {
  std::string line;
  AppendListLine(line, m.number, m.uid, m.header, raw ? std::string() : CharsetOfKludges(m.kludges),
                 raw);
  return line;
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
  // Line ends are made first, so the terminal filter sees newlines instead of CRs.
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
  // ExportLine drops the last character of this string to add members, so nothing may follow the
  // closing brace.
  return obj.Done();
}

}  // namespace msgarea
