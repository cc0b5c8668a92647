// Kills of many messages of a *.MSG area in one batch, for a purge: each
// number is looked at as a kill looks at it, then the files go together
// (an unlink waits on the disk, and several wait at once), and the area
// forgets the ones that went.
#include <cerrno>
#include <cstring>
#include <span>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::maint {
namespace {

using sdm::Sdm;
using sdm::SDMAREA;

// A message's file name in its directory ("N.msg", or the case the scan
// found).
struct Name {
  char text[sizeof(sdm::SdmOddName::name)];
};

// Where a batch cannot name files relative to the directory, the kills
// are made one by one.
int KillEach(MSG* area, std::span<const dword> numbers) {
  for (const dword n : numbers)
    if (sdm::SdmKillMsg(area, n) != 0) return -1;
  return 0;
}

// The names of the numbers a kill may take, in order, up to the first it
// may not (its error in *refused).  Returns how many.
std::size_t Gather(MSG* area, std::span<const dword> numbers, std::span<Name> names,
                   std::span<const char*> pointers, word* refused) {
  SDMAREA* sa = Sdm(area);
  std::size_t count = 0;
  for (const dword n : numbers) {
    if (sdm::SdmMayKill(area, n) != 0) {
      *refused = msgbaseerr;
      break;
    }
    const char* name = sdm::SdmMessagePath(sa, n) + sa->dir_len;
    const std::size_t len = strnlen(name, sizeof(Name) - 1);
    std::memcpy(names[count].text, name, len);
    names[count].text[len] = '\0';
    pointers[count] = names[count].text;
    ++count;
  }
  return count;
}

// Forgets the numbers whose files went; the first error of the others
// (by number), else ERR_NONE.  A name the unlink did not find exactly is
// removed as a kill removes it, in any letter case.
word Forget(MSG* area, std::span<const dword> numbers, std::span<int> errors) {
  SDMAREA* sa = Sdm(area);
  word first = ERR_NONE;
  dword lowest = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (errors[i] == ENOENT)
      errors[i] = sys::Remove(sdm::SdmMessagePath(sa, numbers[i])) == 0 ? 0 : errno;
    if (errors[i] != 0) {
      if (first == ERR_NONE) first = ErrorOfErrno(errors[i]);
      continue;
    }
    sdm::SdmEraseNumber(area, static_cast<word>(numbers[i]));
    if (lowest == 0) lowest = numbers[i];
  }
  // The lowest number lowers the mark as far as each kill in turn would.
  if (lowest != 0) sdm::SdmLowerMark(area, lowest);
  return first;
}

}  // namespace

int SdmKillSet(MSG* area, std::span<const dword> numbers, Job& /*job*/) {
  if (InvalidMh(area)) return -1;
  SDMAREA* sa = Sdm(area);
  if (sa->read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (sa->dir_fd.get() < 0) return KillEach(area, numbers);
  MemArray<Name> names;
  MemArray<const char*> pointers;
  MemArray<int> errors;
  if (!names.Resize(numbers.size()) || !pointers.Resize(numbers.size()) ||
      !errors.Resize(numbers.size())) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  word refused = ERR_NONE;
  const std::size_t count = Gather(area, numbers, names, pointers, &refused);
  sys::UnlinkAtMany(sa->dir_fd.get(), std::span(pointers.data(), count),
                    std::span(errors.data(), count));
  const word failed = Forget(area, numbers.first(count), std::span(errors.data(), count));
  SetError(failed != ERR_NONE ? failed : refused);
  return msgbaseerr == ERR_NONE ? 0 : -1;
}

}  // namespace purlex::maint
