// *.MSG areas: open (making the directory when asked), the directory scan
// into the number list, close, and the lock entries that lock nothing.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/sdm/sdm.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/strings.h"

using namespace purlex;
using namespace purlex::sdm;

namespace purlex::sdm {

namespace {

const struct _apifuncs kSdmTable = {
    SdmCloseArea,    SdmOpenMsg,      SdmCloseMsg,   SdmReadMsg,    SdmWriteMsg,  SdmKillMsg,
    SdmLock,         SdmUnlock,       SdmSetCurPos,  SdmGetCurPos,  SdmMsgnToUid, SdmUidToMsgn,
    SdmGetHighWater, SdmSetHighWater, SdmGetTextLen, SdmGetCtrlLen,
};

void ReleaseArea(MSG* area) noexcept {
  ObjPtr<SDMAREA>(Sdm(area)).reset();
  area->apidata = nullptr;
  FreeAreaHandle(area);
}

struct AreaDeleter {
  void operator()(MSG* area) const noexcept { ReleaseArea(area); }
};
using AreaPtr = std::unique_ptr<MSG, AreaDeleter>;

struct DirCloser {
  void operator()(sys::DirStream* d) const noexcept { sys::CloseDir(d); }
};

}  // namespace

// A message file is named "N.msg" in any letter case, N from 1 to 65535
// written without leading zeros: only such a name is the file of number N
// when it is opened or deleted.  exact: the name is the lower-case form.
bool ParseMessageName(const char* name, word* number, bool* exact) {
  if (name[0] < '1' || name[0] > '9') return false;
  unsigned value = 0;
  int digits = 0;
  while (name[digits] >= '0' && name[digits] <= '9') {
    if (++digits > 5) return false;
    value = value * 10 + static_cast<unsigned>(name[digits - 1] - '0');
  }
  if (value > kMaxNumber) return false;
  const char* ext = name + digits;
  if (ext[0] != '.' || (ext[1] | 0x20) != 'm' || (ext[2] | 0x20) != 's' || (ext[3] | 0x20) != 'g' ||
      ext[4] != '\0')
    return false;
  *number = static_cast<word>(value);
  *exact = std::strcmp(ext, ".msg") == 0;
  return true;
}

namespace {

bool PushNumber(MemArray<word>& list, word number) {
  if (list.size() == list.capacity() && !list.Reserve(list.capacity() + kListStep)) return false;
  return list.PushBack(number);  // within the reserved room
}

// Puts the numbers of the exact names in ascending order.  No two are
// alike (a number has one exact name), so a bit per number sorts them in
// one pass, where comparisons would cost a log of the count each.
void SortNumbers(MemArray<word>& numbers) {
  if (numbers.empty()) return;
  // Bits up to the highest number only: a small area clears few.
  const std::size_t words = *std::max_element(numbers.begin(), numbers.end()) / 64u + 1;
  std::uint64_t seen[(kMaxNumber + 1) / 64];
  std::fill_n(seen, words, std::uint64_t{0});
  for (const word n : numbers) seen[n / 64] |= std::uint64_t{1} << (n % 64);
  word* out = numbers.begin();
  for (std::size_t w = 0; w < words; ++w)
    for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
      *out++ = static_cast<word>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

// Keeps one name per number: the lower-case file when there is one, else
// the first of its case variants.
bool MergeOddNames(MemArray<word>& numbers, MemArray<SdmOddName>& odd) {
  std::sort(odd.begin(), odd.end(), [](const SdmOddName& a, const SdmOddName& b) {
    return a.number != b.number ? a.number < b.number : std::strcmp(a.name, b.name) < 0;
  });
  std::size_t kept = 0;
  const std::size_t exact_count = numbers.size();
  for (std::size_t i = 0; i < odd.size(); ++i) {
    const word n = odd[i].number;
    if (std::binary_search(numbers.begin(), numbers.begin() + exact_count, n)) continue;
    if (kept > 0 && odd[kept - 1].number == n) continue;
    odd[kept++] = odd[i];
    if (!PushNumber(numbers, n)) return false;
  }
  (void)odd.Resize(kept);
  if (kept > 0) std::sort(numbers.begin(), numbers.end());
  return true;
}

// The highest numbers whose files are too short to hold a header are no
// messages: they leave the list, so that the area ends at its last
// message.  Usually one look at the top file.
void DropShortTop(MSG* area) {
  SDMAREA* sa = Sdm(area);
  while (!sa->numbers.empty()) {
    const word top = sa->numbers[sa->numbers.size() - 1];
    sys::FileInfo info;
    if (sys::StatNoFollow(SdmMessagePath(sa, top), &info) == 0) {
      if (!info.is_regular || info.size >= static_cast<std::int64_t>(kHeaderSize)) return;
    } else if (errno != ENOENT) {
      return;  // the open will tell what is wrong with it
    }
    SdmEraseNumber(area, top);
  }
}

// A missing directory is ERR_NO_ENTRY, or is made when the mode asks; a
// refusal of the system says ERR_ACCESS.
bool FindOrMakeDirectory(const char* path, word mode) {
  sys::FileInfo info;
  errno = 0;
  if (sys::Stat(path, &info) == 0 && info.is_dir) return true;
  const bool missing = errno == 0 || errno == ENOENT || errno == ENOTDIR;
  if (!missing) {
    SetError(ErrorOfErrno(errno));
    return false;
  }
  if (mode == AREAMODE_EXISTING || mode == AREAMODE_READONLY) {
    SetError(ERR_NO_ENTRY);
    return false;
  }
  if (sys::MakeDir(path) == 0) return true;
  SetError(errno == EACCES || errno == EPERM || errno == EROFS ? ERR_ACCESS : ERR_NO_ENTRY);
  return false;
}

}  // namespace

bool SdmScanDirectory(MSG* area) {
  SDMAREA* sa = Sdm(area);
  MemArray<word> numbers;
  MemArray<SdmOddName> odd;
  if (!numbers.Reserve(kListStep)) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  errno = 0;
  std::unique_ptr<sys::DirStream, DirCloser> dir(sys::OpenDir(sa->dir_path.get()));
  if (!dir) {
    // Only the heap fails without a reason from the system.
    SetError(errno == 0 ? ERR_NO_MEMORY : ErrorOfErrno(errno));
    return false;
  }
  sys::DirEntry entry;
  for (;;) {
    const int r = sys::NextDir(dir.get(), &entry, false);
    if (r == 0) break;
    if (r < 0) {
      SetError(ERR_BAD_FILE);
      return false;
    }
    word number = 0;
    bool exact = false;
    // Only ordinary files are messages.  One too short for a header is
    // listed all the same unless it is at the top: opening it tells,
    // without a look at every file here.
    if (!entry.is_regular || !ParseMessageName(entry.name, &number, &exact)) continue;
    bool stored;
    if (exact) {
      stored = PushNumber(numbers, number);
    } else {
      SdmOddName o{};
      o.number = number;
      std::memcpy(o.name, entry.name, std::strlen(entry.name) + 1);
      stored = odd.PushBack(o);
    }
    if (!stored) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
  }
  sa->dir_fd.reset(sys::DirHandle(dir.get()));
  dir.reset();
  SortNumbers(numbers);
  if (!MergeOddNames(numbers, odd)) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  sa->numbers = std::move(numbers);
  sa->odd_names = std::move(odd);
  DropShortTop(area);
  area->num_msg = static_cast<dword>(sa->numbers.size());
  if (!sa->numbers.empty()) {
    const word top = sa->numbers[sa->numbers.size() - 1];
    if (top > area->high_msg) area->high_msg = top;
  }
  return true;
}

sword SdmCloseArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  // A mark that did not reach the disk keeps the area open: a later close
  // tries again.
  if (!SdmWriteMarkMessage(area)) return -1;
  return SdmDiscardArea(area);
}

sword SdmLock(MSG* area) {
  if (InvalidMh(area)) return -1;
  SetError(ERR_NONE);
  return 0;
}

sword SdmUnlock(MSG* area) { return SdmLock(area); }

}  // namespace purlex::sdm

MSG* SdmOpenArea(const char* path, word mode, word type) {
  if (!path) {
    SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  AreaPtr area(NewAreaHandle(type, kSdmTable));
  if (!area) return nullptr;
  auto sa = MakeObj<SDMAREA>();
  const std::size_t len = std::strlen(path);
  if (sa) {
    sa->dir_path = MemNewZeroed<char[]>(len + 2);
    sa->path_buf = MemNewZeroed<char[]>(len + 2 + sizeof(SdmOddName::name));
    sa->vouched = MemNewZeroed<std::uint64_t[]>(kVouchWords);
  }
  if (!sa || !sa->dir_path || !sa->path_buf || !sa->vouched) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  // One slash after the directory, however many the path ended in.
  std::size_t kept = len;
  while (kept > 1 && path[kept - 1] == '/') --kept;
  std::memcpy(sa->dir_path.get(), path, kept);
  sa->dir_path.get()[kept] = '\0';
  ADD_TRAILING(sa->dir_path.get(), '/');
  sa->dir_len = std::strlen(sa->dir_path.get());
  sa->read_only = mode == AREAMODE_READONLY;
  std::memcpy(sa->path_buf.get(), sa->dir_path.get(), sa->dir_len + 1);
  area->apidata = sa.release();

  area->type = static_cast<word>(type & ~AREA_ECHO);
  area->num_msg = 0;
  area->high_msg = 0;
  area->high_water = 0xFFFFFFFFUL;

  if (!FindOrMakeDirectory(path, mode)) return nullptr;
  if (!SdmScanDirectory(area.get())) return nullptr;
  SetError(ERR_NONE);
  return area.release();
}

word SdmValidate(const char* path) {
  SetError(ERR_NONE);
  return (path && DIREXIST(path)) ? 1 : 0;
}

sword SdmDiscardArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  if (Sdm(area)->open_count != 0) {
    SetError(ERR_STILL_OPEN);
    return -1;
  }
  ReleaseArea(area);
  SetError(ERR_NONE);
  return 0;
}
