/*
 * Parses JSON by recursive descent over a string view, with one function for each kind of value
 * and a single shared position that moves forward. A function that fails records the reason and
 * returns false, and its callers pass that straight up. The outermost call then joins the reason
 * to the position reached, and the caller's value is replaced only when the whole text has parsed.
 */
#include "tools/json_read.h"

#include <tuple>

namespace msgarea {
namespace {

// Bounds the recursion, and so the stack. The outermost value has depth 0, so 33 nested arrays are
// accepted and a 34th, at depth 33, is refused.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The column counts bytes from 1, not characters, and shows where reading stopped, which can be
  // just past the offending byte.
  bool Document(JsonValue* out, std::string* error) {
    Blank();
    if (Value(out, 0)) {
      Blank();
      if (i_ == s_.size()) return true;
      what_ = "text after the value";
    }
    *error = what_ + " at column " + std::to_string(i_ + 1);
    return false;
  }

 private:
  bool Fail(const char* what) {
    what_ = what;
    return false;
  }
  bool Value(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return Fail("too deeply nested");
    if (i_ >= s_.size()) return Fail("a value missing");
    const char c = s_[i_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->kind = JsonValue::Kind::kString;
      return String(&v->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
    // substr stops at the end of the text, so a cut-off word such as "tru" simply doesn't match.
    // What follows a word is left to the caller: in "truex" the x is refused there.
    for (const auto& [word, kind, truth] : {std::tuple{"true", JsonValue::Kind::kBool, true},
                                            std::tuple{"false", JsonValue::Kind::kBool, false},
                                            std::tuple{"null", JsonValue::Kind::kNull, false}}) {
      const std::string_view w = word;
      if (s_.substr(i_, w.size()) == w) {
        i_ += w.size();
        v->kind = kind;
        v->boolean = truth;
        return true;
      }
    }
    return Fail("not a JSON value");
  }
  bool Object(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::kObject;
    ++i_;
    Blank();
    if (Take('}')) return true;
    for (;;) {
      std::string key;
      // A comma leads back here, where a name must follow, so a trailing comma as in {"a":1,} is
      // an error.
      Blank();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("a member name missing");
      if (!String(&key)) return false;
      Blank();
      if (!Take(':')) return Fail("':' missing");
      Blank();
      JsonValue member;
      if (!Value(&member, depth + 1)) return false;
      // Repeated names are all kept, in the order of the text.
      v->members.emplace_back(std::move(key), std::move(member));
      Blank();
      if (Take('}')) return true;
      if (!Take(',')) return Fail("',' or '}' missing");
    }
  }
  bool Array(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::kArray;
    ++i_;
    Blank();
    if (Take(']')) return true;
    for (;;) {
      Blank();
      JsonValue item;
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Blank();
      if (Take(']')) return true;
      if (!Take(',')) return Fail("',' or ']' missing");
    }
  }
  // Expects v fresh from its constructor, since the digits are added onto magnitude.
  bool Number(JsonValue* v) {
    v->kind = JsonValue::Kind::kNumber;
    v->negative = Take('-');
    const std::size_t start = i_;
    bool overflow = false;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto d = static_cast<unsigned>(s_[i_++] - '0');
      // Tests before multiplying whether the next digit still fits in 64 bits. With magnitude
      // 1844674407370955161 a 5 fits, giving 2^64-1, but a 6 gives a bound of 1844674407370955160
      // and sets the flag. It stays set, as the magnitude may have wrapped.
      overflow |= v->magnitude > (~0ULL - d) / 10;
      v->magnitude = v->magnitude * 10 + d;
    }
    if (i_ == start) return Fail("a number without digits");
    // "0" and "0.5" pass; "01" doesn't.
    if (s_[start] == '0' && i_ - start > 1) return Fail("a number with a leading zero");
    bool fraction = false;
    if (Take('.')) {
      fraction = true;
      if (!Digits()) return Fail("a fraction without digits");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      fraction = true;
      // At most one sign is taken; a second one fails in Digits().
      if (!Take('+')) Take('-');
      if (!Digits()) return Fail("an exponent without digits");
    }
    // Decided by the notation, not the value: 1.0 and 1e2 are valid numbers but not whole. For
    // these, magnitude holds just the digits before the point or exponent.
    v->whole = !fraction && !overflow;
    return true;
  }
  bool Digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Hex4(unsigned* out) {
    if (i_ + 4 > s_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  }
  // The lead byte carries the highest bits and each following byte six more: U+00E9 becomes C3 A9.
  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // \uXXXX, with a surrogate pair as one character.
  bool Escape(std::string* out) {
    unsigned cp = 0;
    if (!Hex4(&cp)) return Fail("a bad \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      // The order of these tests matters, as each one consumes input for the next.
      if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
        return Fail("a lone surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Fail("a lone surrogate");
    }
    AppendUtf8(out, cp);
    return true;
  }
  bool String(std::string* out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last byte is reported as a missing closing quote.
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      // The two strings run in parallel: the character found at k in kFrom stands for the one at k
      // in kTo.
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = kFrom.find(e); k != std::string_view::npos) {
        *out += kTo[k];
      } else if (e != 'u' || !Escape(out)) {
        // Keeps the more exact reason if Escape() has already given one.
        return what_.empty() ? Fail("a bad escape") : false;
      }
    }
    return Fail("a string without its closing quote");
  }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }

  // A view only, so the text must outlive the Reader.
  std::string_view s_;
  // The next unread byte; never beyond the size of s_.
  std::size_t i_ = 0;
  // Empty until something fails, which String() relies on.
  std::string what_;
};

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// A linear search that returns the first of repeated names. The pointer leads into `members`, so
// it lasts only while that vector is unchanged. Values that aren't objects have no members and
// give null.
const JsonValue* JsonValue::Get(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  // Parsed into a local value, so *out stays as it was when the text is bad.
  JsonValue v;
  if (!Reader(text).Document(&v, error)) return false;
  *out = std::move(v);
  return true;
}

}  // namespace msgarea
