/*
 * Runs msgarea from PURLEX_TOOLS_DIR and takes its output apart for the tests. Lines and Columns
 * split text, while IsValidJson makes one pass over it with a recursive descent checker. The
 * checker's methods share one position, and each moves it past what it accepts. After a failure
 * the position means nothing, since the whole check then ends false.
 */
#include "tests/testlib/tools_run.h"

#include <cctype>
#include <cstddef>
#include <string_view>

namespace purlex::testing {

RunResult Msgarea(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return RunProgram(std::string(PURLEX_TOOLS_DIR) + "/msgarea", args, env);
}

// A final newline adds no empty line, but a blank line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Empty columns are kept, so positions hold: "a\t\tb" gives three columns and an empty line gives
// one, which makes at(0) valid on every result.
std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> cols;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return cols;
    start = tab + 1;
  }
}

namespace {

class JsonChecker {
 public:
  explicit JsonChecker(const std::string& s) : s_(s) {}
  bool Document() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    // Text left over after the value makes the document invalid.
    return i_ == s_.size();
  }

 private:
  bool Value(int depth) {
    // The depth limit bounds the recursion, so deeply nested input fails instead of using up the
    // stack.
    if (depth > 64 || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return Container('}', depth, true);
    if (c == '[') return Container(']', depth, false);
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(i_, std::char_traits<char>::length(word), word) == 0) {
        i_ += std::char_traits<char>::length(word);
        return true;
      }
    }
    return false;
  }
  bool Container(char close, int depth, bool object) {
    ++i_;
    Blank();
    // An empty container ends here; after a comma the loop demands another value, so "[1,]" fails.
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      if (object) {
        if (!String()) return false;
        Blank();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        Blank();
      }
      if (!Value(depth + 1)) return false;
      Blank();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == close) return ++i_, true;
      if (s_[i_++] != ',') return false;
      Blank();
    }
  }
  bool String() {
    if (i_ >= s_.size() || s_[i_++] != '"') return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          // Steps over four hex digits and leaves the position on the byte after them.
          for (int k = 0; k < 4; ++k, ++i_)
            if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }
  bool Utf8() {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    // The lead byte gives the length of the sequence. C0, C1 and F5 upwards never begin valid
    // UTF-8 and, like a stray continuation byte, give 0.
    std::size_t n = b0 < 0x80                  ? 1
                    : b0 >= 0xC2 && b0 <= 0xDF ? 2
                    : b0 >= 0xE0 && b0 <= 0xEF ? 3
                    : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                               : 0;
    if (n == 0 || i_ + n > s_.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80) return false;
    i_ += n;
    return true;
  }
  bool Number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }

  // A reference, so the text must outlive the checker.
  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

bool IsValidJson(const std::string& text) { return JsonChecker(text).Document(); }

}  // namespace purlex::testing
