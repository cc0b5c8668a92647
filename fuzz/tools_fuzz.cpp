// msgarea's read paths over an arbitrary area: every message read as list
// and show read it, and rendered as plain lines (raw and by charset) and as
// JSON, in an ASCII and a UTF-8 locale.  Whatever the bytes, a list line is
// one line of seven fields, show keeps one line per header field, and no
// control reaches the plain output or stays unescaped in JSON.
//
// Input: one byte of flags, then a container (fuzz_support.h).  Flag 0x01:
// a Quimb base whose first record is the .sqd and second the .sqi file;
// else a *.MSG area of one file per record, named by the record.  0x02: an
// echo area.  0x04: the UTF-8 locale.
#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "purlex/msgbase.h"
#include "tools/message.h"
#include "tools/render.h"

namespace {

using namespace purlex::fuzz;

constexpr std::size_t kMaxFiles = 12;
// A damaged base may claim billions of messages; this many are rendered.
constexpr dword kMaxNumbers = 64;

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (const char t : text) n += t == c;
  return n;
}

// Valid UTF-8 with no C0 control but tab and line end, no DEL, no C1.
bool CleanUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
    if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

// Printable ASCII, tabs and line ends: what the ASCII locale's output holds.
bool CleanAscii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7F) return false;
  }
  return true;
}

void CheckListLine(const std::string& line) {
  Require(!line.empty() && line.back() == '\n' && Count(line, '\n') == 1,
          "a list line is one line");
  Require(Count(line, '\t') == 6, "a list line has seven fields");
  Require(line.find('\r') == std::string::npos, "a list line holds no CR");
}

// The header of show: six fields, a line per kludge, an empty line.
void CheckShowHeader(const std::string& show, std::size_t kludges) {
  static const char* const kFields[] = {
      "Message: ", "From:    ", "To:      ", "Subject: ", "Date:    ", "Attr:    "};
  std::size_t at = 0;
  for (std::size_t line = 0; line < 6 + kludges + 1; ++line) {
    const std::size_t end = show.find('\n', at);
    Require(end != std::string::npos, "show has every header line");
    const std::string_view text(show.data() + at, end - at);
    if (line < 6)
      Require(text.starts_with(kFields[line]), "show's header fields stay on their lines");
    else if (line < 6 + kludges)
      Require(text.starts_with("Kludge:  "), "one line per kludge");
    else
      Require(text.empty(), "the header ends with an empty line");
    Require(text.find('\r') == std::string_view::npos && text.find('\t') == std::string_view::npos,
            "no CR or tab in a header line");
    at = end + 1;
  }
}

void Render(const msgarea::StoredMessage& m, bool utf8_locale) {
  for (const bool raw : {false, true}) {
    CheckListLine(msgarea::ListLine(m, raw));
    const std::string show = msgarea::ShowText(m, raw);
    CheckShowHeader(show, m.kludges.size());
    if (!raw) {
      const std::string list = msgarea::ListLine(m, false);
      Require(utf8_locale ? CleanUtf8(show) : CleanAscii(show), "show is free of controls");
      Require(utf8_locale ? CleanUtf8(list) : CleanAscii(list), "list is free of controls");
    }
  }
  for (const bool with_text : {false, true}) {
    const std::string json = msgarea::MessageJson(m, with_text);
    Require(CleanUtf8(json) && Count(json, '\n') == 0 && Count(json, '\t') == 0,
            "JSON is valid UTF-8 with every control escaped");
  }
}

std::string MakeArea(const std::uint8_t* data, std::size_t size, bool quimb) {
  const auto records = SplitRecords(data, size, quimb ? 2 : kMaxFiles);
  if (quimb) {
    const std::string base = ScratchDir() + "/base";
    WriteFile(base + ".sqd", records.size() > 0 ? records[0].bytes : "");
    WriteFile(base + ".sqi", records.size() > 1 ? records[1].bytes : "");
    return base;
  }
  const std::string dir = ScratchDir() + "/area";
  ResetDir(dir);
  for (const Record& r : records) WriteFile(dir + "/" + SafeName(r.name), r.bytes);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const bool quimb = flags & 1;
  const bool utf8 = flags & 4;
  const std::string path = MakeArea(data + 1, size - 1, quimb);
  if (!std::setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C")) return 0;
  word type = quimb ? AREA_QUIMB : AREA_SDM;
  if (flags & 2) type |= AREA_ECHO;

  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_READONLY, type);
  if (!area) return 0;
  const dword mark = MSGMARKNUMBER(area);
  for (dword n = 1, looked = 0; n <= area->high_msg && looked < kMaxNumbers; ++n, ++looked) {
    if (n == mark) continue;
    msgarea::StoredMessage m;
    if (msgarea::ReadStoredMessage(area, n, true, &m) == msgarea::ReadResult::kOk) Render(m, utf8);
  }
  Require(MSGDISCARDAREA(area) == 0, "an area with nothing open closes");
  return 0;
}
