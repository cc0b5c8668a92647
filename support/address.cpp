// FidoNet address text: zone:net/node.point, with ALL / WORLD wildcards.

#include <cstdint>

#include "purlex/msgbase.h"
#include "support/strings.h"

namespace {

bool IsAll(const char* p) { return *p == 'A' || *p == 'a'; }

void Store(word* field, word value) {
  if (field) *field = value;
}

// The number at p, or the wildcard for a part that reads ALL.
word PartValue(const char* p, bool wildcards) {
  if (wildcards && IsAll(p)) return ADDR_WILDCARD;
  return purlex::AtolWord(p);
}

// Where FIRSTCHAR(p, {sep}, 2) lands: the start of the second run of
// characters other than sep, or null.  A character test per byte, where
// the general form looks each one up in a separator string.
const char* SecondWord(const char* p, char sep) {
  while (*p == sep) ++p;
  if (!*p) return nullptr;
  for (++p; *p; ++p)
    if (p[-1] == sep && *p != sep) return p;
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at p, taken as AtolWord takes them; *end after them.
word TakeDigits(const char* p, const char** end) {
  std::uint32_t value = 0;
  for (; IsDigit(*p); ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
  *end = p;
  return static_cast<word>(value);
}

// The usual form, digits:digits/digits and perhaps .digits, read in one
// pass, to the values the general rules below give it.  False (nothing
// stored) for any other text.
bool ParsePlain(const char* p, word* zone, word* net, word* node, word* point, bool wild) {
  word part[3];
  for (int i = 0; i < 3; ++i) {
    if (!IsDigit(*p)) return false;
    part[i] = TakeDigits(p, &p);
    if (i < 2 && *p++ != ":/"[i]) return false;
  }
  const bool has_point = *p == '.';
  if (has_point && p[1] != '\0' && !IsDigit(p[1])) return false;
  if (wild) Store(point, ADDR_WILDCARD);
  Store(zone, part[0]);
  Store(net, part[1]);
  Store(node, part[2]);
  if (has_point && point) *point = TakeDigits(p + 1, &p);
  return true;
}

// Every other text, by the general rules: each part found as the start
// of a word after its separator, anywhere in the text.
void ParseByRules(const char* address_text, word* zone, word* net, word* node, word* point,
                  bool wild) {
  bool has_colon = false;
  bool has_slash = false;
  for (const char* q = address_text; *q && !(has_colon && has_slash); ++q) {
    has_colon |= *q == ':';
    has_slash |= *q == '/';
  }
  const char* p = address_text;

  if (wild) Store(point, ADDR_WILDCARD);
  if (wild && (*p == 'W' || *p == 'w')) {
    Store(zone, ADDR_WILDCARD);
    Store(net, ADDR_WILDCARD);
    Store(node, ADDR_WILDCARD);
    return;
  }

  if (has_colon) {
    Store(zone, PartValue(p, wild));
    p = SecondWord(p, ':');
  }

  if (p && *p) {
    if (has_slash) {
      Store(net, PartValue(p, wild));
      p = SecondWord(p, '/');
    } else if (wild && IsAll(p)) {
      if (!has_colon) Store(zone, ADDR_WILDCARD);
      Store(net, ADDR_WILDCARD);
      Store(node, ADDR_WILDCARD);
      for (int i = 0; i < 3 && *p; ++i) ++p;
    }
  }

  if (p && *p && *address_text != '.') {
    if (wild && IsAll(p)) {
      Store(node, ADDR_WILDCARD);
      Store(point, ADDR_WILDCARD);
    } else {
      Store(node, purlex::AtolWord(p));
    }
  }

  if (p) {
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (!p || *p != '.') return;
  ++p;
  if (point) *point = *p ? PartValue(p, wild) : 0;
}

}  // namespace

void PARSENN(const char* address_text, word* zone, word* net, word* node, word* point,
             word allow_wildcards) {
  if (!address_text) return;
  const bool wild = allow_wildcards != 0;
  if (!ParsePlain(address_text, zone, net, node, point, wild))
    ParseByRules(address_text, zone, net, node, point, wild);
}

void PARSE_NETNODE(const char* address_text, word* zone, word* net, word* node, word* point) {
  PARSENN(address_text, zone, net, node, point, 0);
}
