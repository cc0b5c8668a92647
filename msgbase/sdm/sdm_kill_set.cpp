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

// The paths of the batch side by side in one block, and what the unlinks
// are handed: the names relative to the area's directory, or the whole
// paths where the area holds no descriptor of it.
class Paths {
 public:
  bool Init(const SDMAREA* sa, std::size_t count) {
    stride_ = sa->dir_len + sizeof(sdm::SdmOddName::name);
    skip_ = sa->dir_fd.get() < 0 ? 0 : sa->dir_len;
    return count <= static_cast<std::size_t>(-1) / stride_ && block_.Resize(count * stride_) &&
           names_.Resize(count);
  }
  void Set(std::size_t i, const char* path) {
    char* at = block_.data() + i * stride_;
    const std::size_t len = strnlen(path, stride_ - 1);
    std::memcpy(at, path, len);
    at[len] = '\0';
    names_[i] = at + skip_;
  }
  const char* Path(std::size_t i) const { return block_.data() + i * stride_; }
  std::span<const char* const> Names(std::size_t first) const {
    return std::span<const char* const>(names_.data(), names_.size()).subspan(first);
  }

 private:
  MemArray<char> block_;
  MemArray<const char*> names_;
  std::size_t stride_ = 0;
  std::size_t skip_ = 0;
};

// The numbers a kill may take, from the highest down to the first it may
// not (its error in *refused), as kills in turn from the highest go; their
// paths set.  Returns where they start in numbers.
std::size_t Gather(MSG* area, std::span<const dword> numbers, Paths* paths, word* refused) {
  std::size_t first = numbers.size();
  for (; first > 0; --first) {
    if (sdm::SdmMayKill(area, numbers[first - 1]) != 0) {
      *refused = msgbaseerr;
      break;
    }
    paths->Set(first - 1, sdm::SdmMessagePath(Sdm(area), numbers[first - 1]));
  }
  return first;
}

// Forgets the numbers whose files went, counting each in the job's
// result; the error of the highest of the others (where kills in turn
// from the highest would have stopped), else ERR_NONE.  A name the
// unlink did not find exactly goes as a kill removes it, in any case.
word Forget(MSG* area, std::span<const dword> numbers, const Paths& paths, std::size_t first,
            std::span<int> errors, Job& job) {
  MSGMAINTRESULT& r = job.result();
  word failed = ERR_NONE;
  for (std::size_t i = first; i < numbers.size(); ++i) {
    if (errors[i] == ENOENT) errors[i] = sys::Remove(paths.Path(i)) == 0 ? 0 : errno;
    if (errors[i] != 0) {
      failed = ErrorOfErrno(errors[i]);
      continue;
    }
    sdm::SdmEraseNumber(area, static_cast<word>(numbers[i]));
    ++r.killed;
    --r.kept;
  }
  return failed;
}

// The mark goes down as far as kills in turn would take it: below the
// lowest number that went.
void LowerMark(MSG* area, std::span<const dword> numbers, std::span<const int> errors,
               std::size_t first) {
  for (std::size_t i = first; i < numbers.size(); ++i)
    if (errors[i] == 0) {
      sdm::SdmLowerMark(area, numbers[i]);
      return;
    }
}

}  // namespace

int SdmKillSet(MSG* area, std::span<const dword> numbers, Job& job) {
  if (InvalidMh(area)) return -1;
  SDMAREA* sa = Sdm(area);
  if (sa->read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  Paths paths;
  MemArray<int> errors;
  if (!paths.Init(sa, numbers.size()) || !errors.Resize(numbers.size())) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  word refused = ERR_NONE;
  const std::size_t first = Gather(area, numbers, &paths, &refused);
  const std::span<int> all(errors.data(), errors.size());
  sys::UnlinkAtMany(sa->dir_fd.get(), paths.Names(first), all.subspan(first));
  const word failed = Forget(area, numbers, paths, first, all, job);
  LowerMark(area, numbers, all, first);
  // Kills in turn would have stopped at a failed unlink before they came
  // to a refusal, which is below every one of them.
  SetError(failed != ERR_NONE ? failed : refused);
  return msgbaseerr == ERR_NONE ? 0 : -1;
}

}  // namespace purlex::maint
