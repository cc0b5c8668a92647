// Control information: the kludge lines of a message, held apart from its
// text as entries "\x01text" ended by a NUL.
#include <cstring>

#include "msgbase/msgapi.h"
#include "support/memory.h"
#include "support/strings.h"

namespace {

constexpr char kSep = '\x01';

// The kludge names the conversions know.
enum KludgeName { kIntl, kFmpt, kTopt, kArea };
constexpr const char* kKludgeNames[] = {"INTL", "FMPT", "TOPT", "AREA:"};
constexpr std::size_t kPrefixLength = 5;  // "INTL " and the like

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n' || static_cast<unsigned char>(c) == 0x8D;
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsKludgeLine(const char* p) {
  return *p == kSep || StartsWith(p, kKludgeNames[kArea]);
}

const char* SkipLineEnds(const char* p) {
  while (IsLineEnd(*p)) ++p;
  return p;
}

// Walks the kludge block at the start of text; with out null it only
// counts.  Returns the bytes the buffer needs (entries and terminator)
// and sets *stop to the first byte after the block.
std::size_t WalkKludges(const char* text, char* out, const char** stop) {
  std::size_t n = 0;
  const auto put = [&](char c) {
    if (out) out[n] = c;
    ++n;
  };
  put(kSep);
  const char* p = SkipLineEnds(text);
  while (IsKludgeLine(p)) {
    if (*p == kSep) ++p;
    while (*p && !IsLineEnd(*p)) put(*p++);
    put(kSep);
    p = SkipLineEnds(p);
  }
  put('\0');
  // The separator after the last line (or the lone leading one) goes.
  if (out && out[n - 2] == kSep) out[n - 2] = '\0';
  *stop = p;
  return n;
}

// The text after an entry's five-byte prefix, or its end when the entry
// is shorter than that.
const char* AfterPrefix(const char* entry) {
  const std::size_t len = std::strlen(entry);
  return entry + (len < kPrefixLength ? len : kPrefixLength);
}

// Applies an FMPT or TOPT entry to point and removes those entries.
void TakePoint(char* ctrl, KludgeName name, word* point) {
  purlex::MemPtr<char> entry(GETCTRLTOKEN(ctrl, kKludgeNames[name]));
  if (!entry) return;
  *point = purlex::AtolWord(AfterPrefix(entry.get()));
  entry.reset();
  REMOVEFROMCTRL(ctrl, kKludgeNames[name]);
}

}  // namespace

char* StripNasties(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
  return text;
}

char* COPYTOCONTROLBUF(const char* text, const char** after_kludges,
                       word* length) {
  if (!text) text = "";
  const char* stop = nullptr;
  const std::size_t need = WalkKludges(text, nullptr, &stop);
  auto* buf = static_cast<char*>(purlex::MemCalloc(need + 20));
  if (!buf) return nullptr;
  WalkKludges(text, buf, &stop);
  if (after_kludges) *after_kludges = stop;
  if (length) *length = static_cast<word>(*length - (stop - text));
  return buf;
}

char* GETCTRLTOKEN(const char* ctrl, const char* token) {
  if (!ctrl || !token) return nullptr;
  const char* at = std::strstr(ctrl, token);
  if (!at || at == ctrl || at[-1] != kSep) return nullptr;
  const std::size_t len = std::strcspn(at, "\x01");
  auto* copy = static_cast<char*>(purlex::MemAlloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, at, len);
  copy[len] = '\0';
  return copy;
}

void CONVERTCONTROLINFO(char* ctrl, NETADDR* orig, NETADDR* dest) {
  if (!ctrl || !orig || !dest) return;

  if (purlex::MemPtr<char> intl{GETCTRLTOKEN(ctrl, kKludgeNames[kIntl])}) {
    NETADDR d = *dest;
    NETADDR o = *orig;
    const char* p = AfterPrefix(intl.get());
    PARSE_NETNODE(p, &d.zone, &d.net, &d.node, &d.point);
    while (*p && *p != ' ') ++p;
    if (*p == ' ') ++p;
    PARSE_NETNODE(p, &o.zone, &o.net, &o.node, &o.point);
    intl.reset();
    // Only a line that names the header's own nodes may fill in zones.
    if (d.net == dest->net && d.node == dest->node && o.net == orig->net &&
        o.node == orig->node) {
      *dest = d;
      *orig = o;
      REMOVEFROMCTRL(ctrl, kKludgeNames[kIntl]);
    }
  }

  TakePoint(ctrl, kFmpt, &orig->point);
  TakePoint(ctrl, kTopt, &dest->point);
}

char* CVTCTRLTOKLUDGE(const char* ctrl) {
  if (!ctrl) ctrl = "";
  auto* out = static_cast<char*>(
      purlex::MemAlloc(std::strlen(ctrl) + NUMKLUDGES(ctrl) + 20));
  if (!out) return nullptr;
  char* w = out;
  const char* p = ctrl;
  while (p[0] == kSep && p[1] != '\0') {
    ++p;
    if (!StartsWith(p, kKludgeNames[kArea])) *w++ = kSep;
    while (*p && *p != kSep) *w++ = *p++;
    *w++ = '\r';
  }
  *w = '\0';
  return out;
}

void REMOVEFROMCTRL(char* ctrl, const char* token) {
  if (!ctrl || !token) return;
  const std::size_t len = std::strlen(token);
  purlex::MemPtr<char> pattern(static_cast<char*>(purlex::MemAlloc(len + 2)));
  if (!pattern) return;
  pattern.get()[0] = kSep;
  std::memcpy(pattern.get() + 1, token, len + 1);
  while (char* at = std::strstr(ctrl, pattern.get())) {
    char* next = at + 1 + std::strcspn(at + 1, "\x01");
    STROCPY(at, next);
  }
}

word NUMKLUDGES(const char* ctrl) {
  word n = 0;
  if (ctrl)
    for (const char* p = ctrl; *p; ++p)
      if (*p == kSep) ++n;
  return n;
}
