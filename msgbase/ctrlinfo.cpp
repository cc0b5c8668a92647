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

// The bit (1 << name) of INTL, FMPT or TOPT when an entry starts with it.
unsigned NameBit(const char* entry) {
  switch (*entry) {
    case 'I':
      return StartsWith(entry, kKludgeNames[kIntl]) ? 1u << kIntl : 0;
    case 'F':
      return StartsWith(entry, kKludgeNames[kFmpt]) ? 1u << kFmpt : 0;
    case 'T':
      return StartsWith(entry, kKludgeNames[kTopt]) ? 1u << kTopt : 0;
    default:
      return 0;
  }
}

// A bit (1 << name) for each of INTL, FMPT and TOPT that starts an entry
// of ctrl.  GETCTRLTOKEN finds none of the others.
unsigned AddressEntries(const char* ctrl) {
  unsigned found = 0;
  for (const char* p = std::strchr(ctrl, kSep); p; p = std::strchr(p + 1, kSep))
    found |= NameBit(p + 1);
  return found;
}

// The point an FMPT or TOPT entry gives.  The number ends before the next
// entry: no digit, blank or sign follows a separator.
word PointOf(const char* entry) { return purlex::AtolWord(AfterPrefix(entry, EntryLength(entry))); }

// Applies an FMPT or TOPT entry to point and removes those entries.
void TakePoint(char* ctrl, KludgeName name, word* point) {
  const char* at = FindEntry(ctrl, kKludgeNames[name]);
  if (!at) return;
  *point = PointOf(at);
  // The first occurrence of the name starts an entry: no entry of it
  // comes before that one.
  RemoveEntries(ctrl + (at - 1 - ctrl), name);
}

// Enough for any INTL line with two full addresses.
constexpr std::size_t kIntlRoom = 128;

// Applies the INTL entry at at to the addresses when it names the
// header's own nodes; whether it did.
bool TakeIntl(const char* at, NETADDR* orig, NETADDR* dest) {
  // The addresses are parsed from a copy that ends with the entry.
  const std::size_t len = EntryLength(at);
  char room[kIntlRoom];
  purlex::MemPtr<char> big;
  char* intl = room;
  if (len >= sizeof room) {
    big.reset(static_cast<char*>(purlex::MemAlloc(len + 1)));
    intl = big.get();
    if (!intl) return false;
  }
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
  if (d.net != dest->net || d.node != dest->node || o.net != orig->net || o.node != orig->node)
    return false;
  *dest = d;
  *orig = o;
  return true;
}

bool StartsEntry(const char* ctrl, const char* at) { return at > ctrl && at[-1] == kSep; }

// Where INTL, FMPT and TOPT occur in a control buffer, as the searches by
// name meet them: each name's first place anywhere, and the places that
// start an entry, in order (their offsets).
struct NamePlaces {
  static constexpr int kMost = 8;
  const char* first[3] = {};
  std::size_t starts[kMost];
  KludgeName names[kMost];
  int count = 0;  // above kMost: too many to hold
};

// All of them in one pass: each name holds a 'T' at a known place (INTL at
// 2, FMPT at 3, TOPT at 0), so only those places are looked at.  No two
// places that start entries share a 'T', nor come out of order.
void FindNames(const char* ctrl, NamePlaces* places) {
  for (const char* t = std::strchr(ctrl, 'T'); t; t = std::strchr(t + 1, 'T')) {
    const std::ptrdiff_t at = t - ctrl;
    const char* found[3] = {at >= 2 && StartsWith(t - 2, kKludgeNames[kIntl]) ? t - 2 : nullptr,
                            at >= 3 && StartsWith(t - 3, kKludgeNames[kFmpt]) ? t - 3 : nullptr,
                            StartsWith(t, kKludgeNames[kTopt]) ? t : nullptr};
    for (const KludgeName name : {kIntl, kFmpt, kTopt}) {
      const char* f = found[name];
      if (!f) continue;
      if (!places->first[name]) places->first[name] = f;
      if (!StartsEntry(ctrl, f) || places->count++ >= NamePlaces::kMost) continue;
      places->starts[places->count - 1] = static_cast<std::size_t>(f - ctrl);
      places->names[places->count - 1] = name;
    }
  }
}

// Removes the entries that start with one of the names of cut: the kept
// runs between them move up, each once.
void RemoveStarts(char* ctrl, const NamePlaces& places, unsigned cut) {
  char* to = nullptr;          // where the next kept run goes
  const char* kept = nullptr;  // the kept run after the last entry removed
  for (int i = 0; i < places.count; ++i) {
    if (!(cut & 1u << places.names[i])) continue;
    char* entry = ctrl + places.starts[i];
    if (!to) {
      to = entry - 1;
    } else {
      const std::size_t n = static_cast<std::size_t>(entry - 1 - kept);
      std::memmove(to, kept, n);
      to += n;
    }
    kept = entry + EntryLength(entry);
  }
  if (to) std::memmove(to, kept, std::strlen(kept) + 1);
}

}  // namespace

namespace purlex {

void ConvertControlByName(char* ctrl, NETADDR* orig, NETADDR* dest) {
  // Removing INTL entries leaves the others as they are: the bits stay
  // true for the point lines.
  const unsigned entries = AddressEntries(ctrl);
  if (entries == 0) return;
  if (entries & 1u << kIntl) {
    const char* at = FindEntry(ctrl, kKludgeNames[kIntl]);
    if (at && TakeIntl(at, orig, dest)) RemoveEntries(ctrl + (at - 1 - ctrl), kIntl);
  }
  if (entries & 1u << kFmpt) TakePoint(ctrl, kFmpt, &orig->point);
  if (entries & 1u << kTopt) TakePoint(ctrl, kTopt, &dest->point);
}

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
  NamePlaces places;
  FindNames(ctrl, &places);
  // Where a name first occurs inside an entry, the searches by name decide
  // what is found once other entries are gone.
  if (places.count > NamePlaces::kMost) return purlex::ConvertControlByName(ctrl, orig, dest);
  for (const char* at : places.first)
    if (at && !StartsEntry(ctrl, at)) return purlex::ConvertControlByName(ctrl, orig, dest);
  // Otherwise each name's first entry is the one its search finds, and no
  // removal changes another's: the entries are taken in one pass.
  const char* const* first = places.first;
  unsigned cut = 0;
  if (first[kIntl] && TakeIntl(first[kIntl], orig, dest)) cut |= 1u << kIntl;
  if (first[kFmpt]) orig->point = PointOf(first[kFmpt]), cut |= 1u << kFmpt;
  if (first[kTopt]) dest->point = PointOf(first[kTopt]), cut |= 1u << kTopt;
  if (cut) RemoveStarts(ctrl, places, cut);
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
