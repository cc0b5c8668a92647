// Control information: the kludge lines of a message, held apart from its
// text as entries "\x01text" ended by a NUL.
#include <cstring>

#include "msgbase/ctrlinfo.h"
#include "purlex/msgbase.h"
#include "support/memory.h"
#include "support/strings.h"

namespace {

constexpr char kSep = '\x01';

// The kludge names the conversions know.
enum KludgeName { kIntl, kFmpt, kTopt, kArea };
constexpr const char* kKludgeNames[] = {"INTL", "FMPT", "TOPT", "AREA:"};
// The same with the separator that starts an entry.
constexpr const char* kEntryStarts[] = {"\x01INTL",
                                        "\x01"
                                        "FMPT",
                                        "\x01TOPT",
                                        "\x01"
                                        "AREA:"};
constexpr std::size_t kPrefixLength = 5;  // "INTL " and the like

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || static_cast<unsigned char>(c) == 0x8D; }

bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text)
    if (*text != *prefix) return false;
  return true;
}

bool IsKludgeLine(const char* p) { return *p == kSep || StartsWith(p, kKludgeNames[kArea]); }

const char* SkipLineEnds(const char* p) {
  while (IsLineEnd(*p)) ++p;
  return p;
}

// The text after an entry's five-byte prefix, or its end when the entry
// (of len bytes) is shorter than that.
const char* AfterPrefix(const char* entry, std::size_t len) {
  return entry + (len < kPrefixLength ? len : kPrefixLength);
}

// Where GETCTRLTOKEN finds token: its first occurrence, when that starts
// an entry; else null.
const char* FindEntry(const char* ctrl, const char* token) {
  const char* at = std::strstr(ctrl, token);
  if (!at || at == ctrl || at[-1] != kSep) return nullptr;
  return at;
}

std::size_t EntryLength(const char* at) {
  const char* end = std::strchr(at, kSep);
  return end ? static_cast<std::size_t>(end - at) : std::strlen(at);
}

// REMOVEFROMCTRL for the kludge names, with no pattern to allocate, from
// from on: the first such entry, or a place before it.  Entries before a
// cut stay as they were, so each search goes on from the place of the last
// cut.
void RemoveEntries(char* from, KludgeName name) {
  char* at = from;
  while ((at = std::strstr(at, kEntryStarts[name])) != nullptr) {
    const char* next = at + 1 + EntryLength(at + 1);
    STROCPY(at, next);
  }
}

// A bit (1 << name) for each of INTL, FMPT and TOPT that starts an entry
// of ctrl.  GETCTRLTOKEN finds none of the others.
unsigned AddressEntries(const char* ctrl) {
  unsigned found = 0;
  for (const char* p = std::strchr(ctrl, kSep); p; p = std::strchr(p + 1, kSep)) {
    KludgeName name;
    switch (p[1]) {
      case 'I':
        name = kIntl;
        break;
      case 'F':
        name = kFmpt;
        break;
      case 'T':
        name = kTopt;
        break;
      default:
        continue;
    }
    if (StartsWith(p + 1, kKludgeNames[name])) found |= 1u << name;
  }
  return found;
}

// Applies an FMPT or TOPT entry to point and removes those entries.
void TakePoint(char* ctrl, KludgeName name, word* point) {
  const char* at = FindEntry(ctrl, kKludgeNames[name]);
  if (!at) return;
  // The number ends before the next entry: no digit, blank or sign
  // follows a separator.
  *point = purlex::AtolWord(AfterPrefix(at, EntryLength(at)));
  // The first occurrence of the name starts an entry: no entry of it
  // comes before that one.
  RemoveEntries(ctrl + (at - 1 - ctrl), name);
}

// Enough for any INTL line with two full addresses.
constexpr std::size_t kIntlRoom = 128;

}  // namespace

namespace purlex {

std::size_t WalkKludgeBlock(const char* text, char* out, const char** stop) {
  std::size_t n = 0;
  if (out) out[n] = kSep;
  ++n;
  const char* p = SkipLineEnds(text);
  while (IsKludgeLine(p)) {
    if (*p == kSep) ++p;
    const std::size_t len = std::strcspn(p, "\r\n\x8D");  // or up to the NUL
    if (out) {
      std::memcpy(out + n, p, len);
      out[n + len] = kSep;
    }
    n += len + 1;
    p = SkipLineEnds(p + len);
  }
  if (out) out[n] = '\0';
  ++n;
  // The separator after the last line (or the lone leading one) goes.
  if (out && out[n - 2] == kSep) out[n - 2] = '\0';
  *stop = p;
  return n;
}

}  // namespace purlex

char* StripNasties(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
  return text;
}

char* COPYTOCONTROLBUF(const char* text, const char** after_kludges, word* length) {
  if (!text) text = "";
  const char* stop = nullptr;
  const std::size_t need = purlex::WalkKludgeBlock(text, nullptr, &stop);
  auto* buf = static_cast<char*>(purlex::MemCalloc(need + 20));
  if (!buf) return nullptr;
  purlex::WalkKludgeBlock(text, buf, &stop);
  if (after_kludges) *after_kludges = stop;
  if (length) *length = static_cast<word>(*length - (stop - text));
  return buf;
}

char* GETCTRLTOKEN(const char* ctrl, const char* token) {
  if (!ctrl || !token) return nullptr;
  const char* at = FindEntry(ctrl, token);
  if (!at) return nullptr;
  const std::size_t len = EntryLength(at);
  auto* copy = static_cast<char*>(purlex::MemAlloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, at, len);
  copy[len] = '\0';
  return copy;
}

void CONVERTCONTROLINFO(char* ctrl, NETADDR* orig, NETADDR* dest) {
  if (!ctrl || !orig || !dest) return;
  // Removing INTL entries leaves the others as they are: the bits stay
  // true for the point lines.
  const unsigned entries = AddressEntries(ctrl);
  if (entries == 0) return;

  if (const char* at = (entries & 1u << kIntl) ? FindEntry(ctrl, kKludgeNames[kIntl]) : nullptr) {
    // The addresses are parsed from a copy that ends with the entry.
    const std::size_t len = EntryLength(at);
    char room[kIntlRoom];
    purlex::MemPtr<char> big;
    char* intl = room;
    if (len >= sizeof room) {
      big.reset(static_cast<char*>(purlex::MemAlloc(len + 1)));
      intl = big.get();
    }
    if (intl) {
      std::memcpy(intl, at, len);
      intl[len] = '\0';
      NETADDR d = *dest;
      NETADDR o = *orig;
      const char* p = AfterPrefix(intl, len);
      PARSE_NETNODE(p, &d.zone, &d.net, &d.node, &d.point);
      while (*p && *p != ' ') ++p;
      if (*p == ' ') ++p;
      PARSE_NETNODE(p, &o.zone, &o.net, &o.node, &o.point);
      // Only a line that names the header's own nodes may fill in zones.
      if (d.net == dest->net && d.node == dest->node && o.net == orig->net &&
          o.node == orig->node) {
        *dest = d;
        *orig = o;
        RemoveEntries(ctrl + (at - 1 - ctrl), kIntl);
      }
    }
  }

  if (entries & 1u << kFmpt) TakePoint(ctrl, kFmpt, &orig->point);
  if (entries & 1u << kTopt) TakePoint(ctrl, kTopt, &dest->point);
}

char* CVTCTRLTOKLUDGE(const char* ctrl) {
  if (!ctrl) ctrl = "";
  auto* out = static_cast<char*>(purlex::MemAlloc(std::strlen(ctrl) + NUMKLUDGES(ctrl) + 20));
  if (!out) return nullptr;
  char* w = out;
  const char* p = ctrl;
  // An empty entry, the last one too, is an empty kludge line.
  while (p[0] == kSep) {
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
