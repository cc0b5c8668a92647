// The area's number list: ascending unsigned, searched by halving.
#include <algorithm>
#include <cstring>

#include "msgbase/sdm/sdm_internal.h"

namespace purlex::sdm {

namespace {

// Needs odd_names ascending by number, as the search halves it. The result points into that list,
// so it goes stale once entries shift.
const SdmOddName* FindOdd(const SDMAREA* sa, word number) {
  const SdmOddName* first = sa->odd_names.begin();
  const SdmOddName* last = sa->odd_names.end();
  const SdmOddName* it = std::lower_bound(first, last, number,
                                          [](const SdmOddName& e, word n) { return e.number < n; });
  return (it != last && it->number == number) ? it : nullptr;
}

}  // namespace

// Writes the file name over the tail of path_buf, behind the dir_len bytes of directory, so the
// next call overwrites the path returned here. Only the low 16 bits of number count.
const char* SdmMessagePath(SDMAREA* sa, dword number) {
  char* out = sa->path_buf.get() + sa->dir_len;
  const std::size_t room = sizeof(SdmOddName::name);
  const SdmOddName* odd = sa->odd_names.empty() ? nullptr : FindOdd(sa, static_cast<word>(number));
  if (odd) {
    std::memcpy(out, odd->name, room);
    return sa->path_buf.get();
  }
  // Five digits are enough for 65535. They come out lowest first (120 gives 0, 2, 1) and are
  // copied back in reverse; the n == 0 test makes number 0 yield one digit.
  char digits[5];
  int n = 0;
  for (unsigned v = number & 0xFFFF; n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) *out++ = digits[--n];
  // The fifth byte is the terminating NUL.
  std::memcpy(out, ".msg", 5);
  return sa->path_buf.get();
}

int SdmOpenMessage(SDMAREA* sa, dword number, unsigned flags) {
  const char* path = SdmMessagePath(sa, number);
  return sys::OpenAt(sa->dir_fd.get(), path + sa->dir_len, path, flags);
}

bool SdmIsListed(const SDMAREA* sa, dword number) {
  if (number > kMaxNumber) return false;
  const word* first = sa->numbers.begin();
  const std::size_t size = sa->numbers.size();
  // A scan asks for the number after the one it found last, a purge
  // walking down for the one before it: one look instead of a search.
  // The list may have changed since; a look that finds the number is
  // right all the same.
  std::size_t at = sa->next_hint;
  const bool after = at < size && first[at] == number;
  // After a hit at index 4 the hint is 5, so the number before it is looked for at index 3. The
  // test against size covers a list that has shrunk since.
  if (!after && at >= 2 && at - 2 < size && first[at - 2] == number) {
    at -= 2;
  } else if (!after) {
    const word* it = std::lower_bound(first, first + size, static_cast<word>(number));
    if (it == first + size || *it != number) return false;
    at = static_cast<std::size_t>(it - first);
  }
  sa->next_hint = at + 1;
  return true;
}

bool SdmReserveOne(SDMAREA* sa) {
  const std::size_t cap = sa->numbers.capacity();
  // True leaves at least two free slots: with capacity 100, size 98 passes and size 99 grows the
  // list.
  if (sa->numbers.size() + 1 < cap) return true;
  return sa->numbers.Reserve(cap + kListStep);
}

void SdmInsertNumber(MSG* area, word number) {
  SDMAREA* sa = Sdm(area);
  word* first = sa->numbers.begin();
  word* last = sa->numbers.end();
  word* it = std::lower_bound(first, last, number);
  if (it == last || *it != number) {
    // Kept as an index, with data() fetched anew after Resize, so no pointer from before the
    // resize is used.
    const std::size_t at = static_cast<std::size_t>(it - first);
    const std::size_t old = sa->numbers.size();
    (void)sa->numbers.Resize(old + 1);  // within the reserved room
    word* data = sa->numbers.data();
    // Putting 5 into 3, 7, 9 gives at = 1 and moves two numbers up.
    std::memmove(data + at + 1, data + at, (old - at) * sizeof(word));
    data[at] = number;
  }
  area->num_msg = static_cast<dword>(sa->numbers.size());
  if (number > area->high_msg) area->high_msg = number;
}

void SdmEraseNumber(MSG* area, word number) {
  SDMAREA* sa = Sdm(area);
  word* first = sa->numbers.begin();
  word* last = sa->numbers.end();
  word* it = std::lower_bound(first, last, number);
  if (it != last && *it == number) {
    std::memmove(it, it + 1, static_cast<std::size_t>(last - it - 1) * sizeof(word));
    (void)sa->numbers.Resize(sa->numbers.size() - 1);
  }
  // Looked up even when the number was not listed, so no odd name outlives its message.
  if (const SdmOddName* odd = FindOdd(sa, number)) {
    SdmOddName* o = sa->odd_names.begin() + (odd - sa->odd_names.begin());
    std::memmove(o, o + 1,
                 static_cast<std::size_t>(sa->odd_names.end() - o - 1) * sizeof(SdmOddName));
    (void)sa->odd_names.Resize(sa->odd_names.size() - 1);
  }
  // Otherwise a later message given this number would count as vouched.
  sa->vouched[number / 64] &= ~(std::uint64_t{1} << (number % 64));
  area->num_msg = static_cast<dword>(sa->numbers.size());
  // The list ascends, so its last entry is the new highest.
  if (number == area->high_msg)
    area->high_msg = sa->numbers.empty() ? 0 : sa->numbers[sa->numbers.size() - 1];
}

void SdmVouch(SDMAREA* sa, word number) {
  // One bit per number: 130 is bit 2 of element 2.
  sa->vouched[number / 64] |= std::uint64_t{1} << (number % 64);
}

bool SdmIsVouched(const SDMAREA* sa, word number) {
  return (sa->vouched[number / 64] >> (number % 64)) & 1;
}

}  // namespace purlex::sdm
