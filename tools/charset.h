// Message bytes in their own charset, turned into UTF-8 and into the
// terminal's charset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace msgarea {

// The iconv name of the charset a message's CHRS (or CHARSET) kludge
// names, when iconv knows it; else CP437, the FidoNet default.
std::string CharsetOfKludges(const std::vector<std::string>& kludges);

// The same, from a control-information buffer (its entries each after a
// 0x01) as it is stored.
std::string CharsetOfControl(std::string_view ctrl);

// bytes, in the charset iconv calls from, as valid UTF-8.  A byte that
// does not decode becomes U+FFFD.
std::string ToUtf8(std::string_view bytes, const std::string& from);

enum class TerminalText {
  kLines,    // a text: tabs and line ends stay
  kOneLine,  // a field: tabs and line ends are shown as '?' too
};

// UTF-8 text for the terminal: in the locale's charset (unconvertible
// characters as '?', or transliterated where iconv can), with C0 and C1
// control characters and DEL shown as '?', so that stored bytes cannot
// drive the terminal or forge a line.
std::string ForTerminal(std::string_view utf8, TerminalText kind);

// Whether text in charset that is all printable ASCII decodes to itself
// (then ForTerminal gives it back as it is too, in every locale).
bool KeepsPrintableAscii(const std::string& charset);
bool IsPrintableAscii(std::string_view bytes);

// Length of the valid UTF-8 sequence at the start of s (not empty), 0 when
// it is not one.
std::size_t Utf8SequenceLength(std::string_view s);

}  // namespace msgarea
