/*
 * Finds out which charset a stored message names, converts its bytes to UTF-8 and prepares UTF-8
 * for the terminal. The charset comes from the first CHRS or CHARSET line, with CP437 when there
 * is none or iconv does not know the name. Conversions share one process-wide set of iconv
 * descriptors, and a built-in table stands in when iconv cannot be used. Input that cannot be
 * converted is replaced by a mark rather than failing the call.
 */
#include "tools/charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

namespace msgarea {
namespace {

constexpr const char* kFidoDefault = "CP437";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Upper half of code page 437, for systems without its iconv module.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Picks the shortest form for c. For example, 0x2591 needs three bytes: E2 96 91.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes below 0x80 stand for themselves; the others index the table from 0x80. Byte 0xB0 takes
// entry 0x30, which is 0x2591.
std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    AppendUtf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

// iconv descriptors by "to|from", opened once per run.  Names iconv does
// not know are not kept: stored CHRS lines may name any number of them.
class Converters {
 public:
  // open_ owns the descriptors; last_ and the keys of keeps_ascii_ merely refer to them.
  ~Converters() {
    for (auto& [key, cd] : open_) iconv_close(cd);
  }
  iconv_t Get(const std::string& to, const std::string& from) {
    // A listing asks for the same one field after field.
    if (last_ != reinterpret_cast<iconv_t>(-1) && to == last_to_ && from == last_from_)
      return last_;
    const std::string key = to + "|" + from;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    if (const auto it = open_.find(key); it != open_.end()) {
      cd = it->second;
    } else {
      cd = iconv_open(to.c_str(), from.c_str());
      // Returns before last_ is touched, so a failed name does not displace the remembered
      // converter.
      if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
      open_.emplace(key, cd);
    }
    last_ = cd;
    last_to_ = to;
    last_from_ = from;
    return cd;
  }
  // Whether cd gives the bytes below 0x80 back as they are (the charsets
  // of FidoNet mostly do; ISO 646 variants, UTF-7 and EBCDIC do not),
  // asked of iconv once per converter.
  bool KeepsAscii(iconv_t cd);

 private:
  std::map<std::string, iconv_t> open_;
  // Keying by descriptor works because none is closed before the destructor runs, so a value
  // cannot come back for another charset pair.
  std::map<iconv_t, bool> keeps_ascii_;
  iconv_t last_ = reinterpret_cast<iconv_t>(-1);
  std::string last_to_, last_from_;
};

Converters& SharedConverters() {
  static Converters converters;
  return converters;
}

bool Known(const std::string& name) {
  return SharedConverters().Get("UTF-8", name) != reinterpret_cast<iconv_t>(-1);
}

// Converts as far as iconv can; on a sequence it refuses, calls on_bad
// with the rest of the input, which returns how many bytes to skip.
template <class OnBad>
void Convert(iconv_t cd, std::string_view in, std::string& out, OnBad on_bad) {
  char buffer[1024];
  // Descriptors are reused and may hold shift state from an earlier text, so each conversion
  // starts by resetting it.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  while (!in.empty()) {
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    in.remove_prefix(in.size() - src_left);
    // E2BIG means that the buffer is full, not that the input is bad: the output so far is already
    // appended and the loop carries on with the rest. Other errors, including a sequence cut off
    // at the end, go to on_bad.
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    const std::size_t skip = on_bad(in);
    // The skip is capped at what is left. on_bad must return at least 1, or the loop would meet
    // the same bytes again without end.
    in.remove_prefix(skip < in.size() ? skip : in.size());
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
}

bool Converters::KeepsAscii(iconv_t cd) {
  if (const auto it = keeps_ascii_.find(cd); it != keeps_ascii_.end()) return it->second;
  // Runs all 128 values through the converter at once. A single refusal or changed byte gives
  // false, and the answer is remembered for cd.
  std::string ascii(0x80, '\0');
  for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>(i);
  std::string out;
  bool refused = false;
  Convert(cd, ascii, out, [&refused](std::string_view) {
    refused = true;
    return std::size_t{1};
  });
  const bool keeps = !refused && out == ascii;
  keeps_ascii_.emplace(cd, keeps);
  return keeps;
}

bool IsAscii(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The FidoNet names (FTS-5003 and older custom) that iconv spells otherwise.
std::string IconvName(std::string name) {
  // Upper-cases ASCII letters by hand, so the result does not depend on the locale: "ibmpc"
  // becomes "IBMPC" and then "CP437".
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const std::map<std::string, std::string> kAliases = {
      {"IBMPC", "CP437"},         {"LATIN-1", "ISO-8859-1"},
      {"LATIN-2", "ISO-8859-2"},  {"LATIN-5", "ISO-8859-9"},
      {"LATIN-9", "ISO-8859-15"}, {"MAC", "MACINTOSH"},
      {"+7_FIDO", "CP866"},       {"+7", "CP866"},
      {"ALT", "CP866"},           {"UTF8", "UTF-8"}};
  if (const auto it = kAliases.find(name); it != kAliases.end()) return it->second;
  return name;
}

// Whether line is a charset entry; then *name is the charset it names when
// iconv knows it, else the default.
bool CharsetEntry(std::string_view line, std::string* name) {
  std::string_view rest;
  if (line.starts_with("CHRS:"))
    rest = line.substr(5);
  else if (line.starts_with("CHARSET:"))
    rest = line.substr(8);
  else
    return false;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The name ends at the first space, so "CHRS: LATIN-1 2" gives "ISO-8859-1". A line with an
  // unknown or empty name still returns true, which ends the callers' search.
  std::string named = IconvName(std::string(rest.substr(0, rest.find(' '))));
  *name = !named.empty() && Known(named) ? std::move(named) : kFidoDefault;
  return true;
}

}  // namespace

// Gives the length of the valid UTF-8 sequence at the start of s, or 0 if there is none. s must
// not be empty, as its first byte is read at once.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t c;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of characters below
  // 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values above 0x10FFFF and surrogates. ED A0 80, for instance, decodes
  // to 0xD800 and is turned down.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return n;
}

std::string CharsetOfKludges(const std::vector<std::string>& kludges) {
  std::string name = kFidoDefault;
  for (const auto& line : kludges)
    if (CharsetEntry(line, &name)) break;  // only the first charset line counts
  return name;
}

std::string CharsetOfControl(std::string_view ctrl) {
  std::string name = kFidoDefault;
  // Text before the first \x01 is passed over. Each entry runs to the next \x01 or, for the last
  // one, to the end of ctrl.
  for (std::size_t at = ctrl.find('\x01'); at != std::string_view::npos;) {
    const std::size_t next = ctrl.find('\x01', at + 1);
    const std::string_view entry =
        ctrl.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    if (CharsetEntry(entry, &name)) break;
    at = next;
  }
  return name;
}

std::string ToUtf8(std::string_view bytes, const std::string& from) {
  std::string out;
  iconv_t cd = SharedConverters().Get("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Cp437ToUtf8(bytes);
  // Being ASCII is not enough for this shortcut: in UTF-7, plain ASCII bytes can encode other
  // characters, so the charset must be asked too.
  if (IsAscii(bytes) && SharedConverters().KeepsAscii(cd)) return std::string(bytes);
  // Skips one byte per refusal, so each byte refused leaves its own replacement character.
  Convert(cd, bytes, out, [&out](std::string_view) {
    out += kReplacement;
    return std::size_t{1};
  });
  return out;
}

std::string ForTerminal(std::string_view utf8, TerminalText kind) {
  const bool lines = kind == TerminalText::kLines;
  // Printable ASCII is the same in every terminal's charset.
  if (std::all_of(utf8.begin(), utf8.end(), [lines](char c) {
        return (c >= 0x20 && c < 0x7F) || (lines && (c == '\t' || c == '\n'));
      }))
    return std::string(utf8);
  // Control characters out first, while the text is still UTF-8.
  std::string safe;
  while (!utf8.empty()) {
    const std::size_t n = Utf8SequenceLength(utf8);
    if (n == 0) {
      safe += '?';
      utf8.remove_prefix(1);
      continue;
    }
    const auto b0 = static_cast<unsigned char>(utf8[0]);
    const bool c0 = n == 1 && ((b0 < 0x20 && !(lines && (b0 == '\t' || b0 == '\n'))) || b0 == 0x7F);
    // U+0080 to U+009F are control characters too, and in UTF-8 they are C2 80 to C2 9F.
    const bool c1 = n == 2 && b0 == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0;
    if (c0 || c1)
      safe += '?';
    else
      safe.append(utf8.substr(0, n));
    utf8.remove_prefix(n);
  }

  // The answer depends on the locale the program has set; before any setlocale call it is that of
  // the "C" locale.
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || std::strcmp(codeset, "UTF-8") == 0) return safe;
  iconv_t cd = SharedConverters().Get(std::string(codeset) + "//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return safe;
  std::string out;
  Convert(cd, safe, out, [&out](std::string_view rest) {
    out += '?';
    // Skips the whole character, so one that the terminal lacks becomes a single '?' and not one
    // for each of its bytes.
    const std::size_t n = Utf8SequenceLength(rest);
    return n ? n : std::size_t{1};
  });
  return out;
}

bool KeepsPrintableAscii(const std::string& charset) {
  // The default needs no converter opened to know: its table and iconv's
  // agree below 0x80.
  if (charset == kFidoDefault) return true;
  iconv_t cd = SharedConverters().Get("UTF-8", charset);
  // A charset without a converter counts as keeping ASCII because ToUtf8 then falls back on the
  // CP437 table, which leaves the lower half alone.
  return cd == reinterpret_cast<iconv_t>(-1) || SharedConverters().KeepsAscii(cd);
}

bool IsPrintableAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace msgarea
