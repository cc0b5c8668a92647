/*
 * Builds DOS-style file helpers and a wildcard search on the platform layer. FINDOPEN splits the
 * pattern at its last slash, then either looks up one literal name or opens the directory and lets
 * FINDNEXT fetch the first match. Both ways pass an entry through AttributesOf, MaskAdmits and
 * Fill, so they agree on what is found and how it is reported. FEXIST, FSIZE and FINDINFO search
 * with mask 0, which leaves out hidden entries and directories. A search that was opened must end
 * in FINDCLOSE.
 */
#include "support/files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/memory.h"
#include "support/platform.h"

using namespace purlex;

// dir stays null in a single-name search: FINDNEXT turns such a search away before using it, and
// CloseDir accepts null.
struct purlex_find_state {
  sys::DirStream* dir;
  word mask;
  bool single;  // no wildcard: one direct lookup, no further entries
  char pattern[256];
};

namespace {

bool HasWildcard(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// Seconds are halved to fit five bits: 13:45:30 packs as 13 << 11 | 45 << 5 | 15 = 0x6DAF.
void StampFromTime(std::int64_t mtime, word* date, word* time_word) {
  std::tm tm{};
  // DOS years count from 1980, so an earlier or unconvertible time becomes midnight on 1 January
  // 1980 (date word 0x0021).
  if (!sys::LocalTime(mtime, &tm) || tm.tm_year < 80) {
    *date = static_cast<word>((1 << 5) | 1);
    *time_word = 0;
    return;
  }
  *date = static_cast<word>(((tm.tm_year - 80) & 0x7F) << 9 | ((tm.tm_mon + 1) & 0x0F) << 5 |
                            (tm.tm_mday & 0x1F));
  *time_word = static_cast<word>((tm.tm_hour & 0x1F) << 11 | (tm.tm_min & 0x3F) << 5 |
                                 ((tm.tm_sec / 2) & 0x1F));
}

// The DOS attributes of an entry, or -1 when DOS would call it a system
// entry (devices, sockets: never found).
int AttributesOf(const char* name, bool is_dir, bool is_regular, bool writable) {
  if (!is_dir && !is_regular) return -1;
  int attr = 0;
  if (is_dir) attr |= kAttrDirectory;
  if (name[0] == '.') attr |= kAttrHidden;
  if (!writable) attr |= kAttrReadOnly;
  return attr;
}

// An ordinary (or read-only) file is always found; hidden entries and
// directories only when their bit is in the mask.
bool MaskAdmits(int attr, word mask) {
  if (attr < 0) return false;
  if ((attr & kAttrHidden) && !(mask & kAttrHidden)) return false;
  if ((attr & kAttrDirectory) && !(mask & kAttrDirectory)) return false;
  return true;
}

void Fill(FFIND* f, const char* name, int attr, std::int64_t size, std::int64_t mtime) {
  f->attribute = static_cast<byte>(attr);
  // The record's size is a signed 32-bit field, so a 3 GB file reports 0x7FFFFFFF instead of
  // wrapping to a negative number.
  f->size = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<sdword>(size);
  StampFromTime(mtime, &f->date, &f->time);
  const std::size_t n = std::min(std::strlen(name), sizeof f->name - 1);
  std::memcpy(f->name, name, n);
  f->name[n] = '\0';
}

}  // namespace

bool DosNameMatch(const char* pattern, const char* name) {
  // By DOS custom this matches every name, even one without a dot, which the glob below would
  // refuse.
  if (std::strcmp(pattern, "*.*") == 0) return true;
  // Iterative glob with one backtrack point.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' ||
               (*pattern && std::tolower(static_cast<unsigned char>(*pattern)) ==
                                std::tolower(static_cast<unsigned char>(*name)))) {
      ++pattern;
      ++name;
    } else if (star) {
      // The last star takes one more character and matching restarts just after it. For *b against
      // abb, the star ends up covering "ab" and the final b matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

word FARREAD(int handle, void* buffer, word count) {
  std::int64_t r = sys::Read(handle, buffer, count);
  return r < 0 ? static_cast<word>(0xFFFF) : static_cast<word>(r);
}

word FARWRITE(int handle, const void* buffer, word count) {
  if (count == 0) {
    // A seek by 0 from the current position only reads the offset.
    std::int64_t pos = sys::Seek(handle, 0, 1);
    if (pos < 0 || sys::SetLength(handle, static_cast<std::uint64_t>(pos)) != 0)
      return static_cast<word>(0xFFFF);
    return 0;
  }
  std::int64_t r = sys::Write(handle, buffer, count);
  return r < 0 ? static_cast<word>(0xFFFF) : static_cast<word>(r);
}

void FLUSH_HANDLE2(int handle) { (void)sys::Sync(handle); }

FFIND* FINDOPEN(const char* pattern, word attribute_mask) {
  if (!pattern || !*pattern) return nullptr;
  auto find = MemNewZeroed<FFIND>();
  if (!find) return nullptr;
  auto state = MemNewZeroed<purlex_find_state>();
  if (!state) return nullptr;
  state->mask = attribute_mask;

  const char* slash = std::strrchr(pattern, '/');
  const char* base = slash ? slash + 1 : pattern;
  // The terminating zero must fit too, so the longest last component is 255 characters.
  if (std::strlen(base) >= sizeof state->pattern) return nullptr;
  std::memcpy(state->pattern, base, std::strlen(base) + 1);

  if (!HasWildcard(base)) {
    // One name: look it up directly instead of listing the directory.
    char actual[4096];
    // A pattern ending in a slash has an empty last component and finds nothing.
    if (!*base || sys::ResolveCase(pattern, actual, sizeof actual) != 0) return nullptr;
    sys::FileInfo info;
    if (sys::Stat(actual, &info) != 0) return nullptr;
    const char* shown = std::strrchr(actual, '/');
    shown = shown ? shown + 1 : actual;
    int attr = AttributesOf(shown, info.is_dir, info.is_regular, info.writable);
    if (!MaskAdmits(attr, attribute_mask)) return nullptr;
    Fill(find.get(), shown, attr, info.size, info.mtime);
    state->single = true;
    find->state = state.release();
    return find.release();
  }

  char dir[4096];
  if (slash) {
    std::size_t n = static_cast<std::size_t>(slash - pattern);
    if (n == 0) n = 1;
    if (n >= sizeof dir) return nullptr;
    std::memcpy(dir, pattern, n);
    dir[n] = '\0';
  } else {
    std::snprintf(dir, sizeof dir, ".");
  }
  state->dir = sys::OpenDir(dir);
  if (!state->dir) return nullptr;
  // The state moves into find before the first FINDNEXT, so that FINDCLOSE can close the directory
  // if nothing matches. The smart pointers free memory only and would leave it open.
  find->state = state.release();
  if (FINDNEXT(find.get()) != 0) {
    FINDCLOSE(find.release());
    return nullptr;
  }
  return find.release();
}

int FINDNEXT(FFIND* find) {
  if (!find || !find->state || find->state->single) return -1;
  purlex_find_state* st = find->state;
  sys::DirEntry e;
  for (;;) {
    int r = sys::NextDir(st->dir, &e, false);
    // End of directory (0) and a read error (-1) look the same to the caller.
    if (r <= 0) return -1;
    if (!DosNameMatch(st->pattern, e.name)) continue;
    // Details only for names that match: a stat per candidate, not per entry.
    sys::FileInfo info;
    // An entry that vanished since it was listed, or a link without a target, is passed over and
    // the search goes on.
    if (sys::StatEntry(st->dir, e.name, &info) != 0) continue;
    int attr = AttributesOf(e.name, info.is_dir, info.is_regular, info.writable);
    if (!MaskAdmits(attr, st->mask)) continue;
    e.size = info.size;
    e.mtime = info.mtime;
    Fill(find, e.name, attr, e.size, e.mtime);
    return 0;
  }
}

void FINDCLOSE(FFIND* find) {
  if (!find) return;
  if (find->state) {
    sys::CloseDir(find->state->dir);
    MemFree(find->state);
  }
  MemFree(find);
}

FFIND* FINDINFO(const char* path) { return FINDOPEN(path, 0); }

int FEXIST(const char* path) {
  FFIND* f = FINDOPEN(path, 0);
  if (!f) return 0;
  FINDCLOSE(f);
  return 1;
}

sdword FSIZE(const char* path) {
  FFIND* f = FINDOPEN(path, 0);
  if (!f) return -1;
  // Taken before FINDCLOSE frees the record.
  sdword size = f->size;
  FINDCLOSE(f);
  return size;
}

int DIREXIST(const char* path) {
  if (!path || !*path) return 0;
  // The path is taken as given, letter case included: only names inside
  // a directory are matched without regard to case.  Trailing slashes
  // name the directory itself, however many there are.
  sys::FileInfo info;
  return sys::Stat(path, &info) == 0 && info.is_dir ? 1 : 0;
}
