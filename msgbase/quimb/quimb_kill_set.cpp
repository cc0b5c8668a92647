// Purge's kills of a Quimb base, all at once.  They are the kills a kill
// under the lock makes, one after the other from the highest number down,
// and the files end as those leave them; only the write-back is made in
// one go: the index once, the message chain joined once around each run
// of killed frames, each killed frame freed in one write and the free
// chain's old tail linked once, the header once before the frees and once
// after.  A base the batch is not sure of (damage the kills one by one
// step round or refuse) is left to those.  A write that fails leaves the
// rest to Unlock's write-back, which does it the long way, as it does for
// kills one by one.
#include <algorithm>
#include <span>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/quimb/quimb_internal.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

// Killed messages of consecutive numbers and the live frames on either
// side (0: the chain ends there), with their headers as read.
struct KilledRun {
  dword first, last;
  std::uint32_t prev, next;
  QuimbFrameHeader prev_frame, next_frame;
};

struct Batch {
  // The killed frames, the highest number first: the order in which the
  // kills one by one put them on the free chain.
  MemArray<QuimbPendingFree> frees;
  MemArray<KilledRun> runs;       // ascending
  MemArray<std::uint32_t> marks;  // each run's prev: what Unlock joins anew
};

// kUnsure: left to the kills one by one, nothing changed.
enum class Gathered { kDone, kUnsure, kFailed };

std::uint32_t FrameOfEntry(const QuimbAreaState& st, std::uint64_t pos) {
  QuimbIndexEntry entry;
  return QuimbTableEntry(st, pos, &entry) ? entry.frame_ofs : 0;
}

Gathered NoMemory() {
  SetError(ERR_NO_MEMORY);
  return Gathered::kFailed;
}

// The headers of the frames the batch looks at, all read before any of
// them is written: the offsets sorted, and read a stretch of the file at a
// time where they lie close together (a killed frame and its neighbours
// mostly do), alone where they do not.  A block read for each would read
// the whole file again.
class FrameHeaders {
 public:
  bool Add(std::uint32_t ofs) { return ofs == 0 || offsets_.PushBack(ofs); }
  Gathered ReadAll(MSG* area);
  // The offsets added more than once (each time after the first).
  std::size_t Repeats() const { return repeats_; }
  // The message frame at ofs (one added); kUnsure when none is there.
  // *hint: where the last one was found (0 at first): a walk in file order
  // finds the next a step or two on.
  Gathered Message(std::uint32_t ofs, QuimbFrameHeader* h, std::size_t* hint) const;

 private:
  static constexpr std::uint32_t kGap = 8 * 1024;  // read across, not read apart
  static constexpr std::size_t kStretch = 64 * 1024;
  MemArray<std::uint32_t> offsets_;
  MemArray<QuimbFrameHeader> headers_;  // zeros where no frame could be read
  std::size_t repeats_ = 0;
};

Gathered FrameHeaders::ReadAll(MSG* area) {
  // Added in file order, as a rule: then there is nothing to sort.
  if (!std::is_sorted(offsets_.begin(), offsets_.end()))
    std::sort(offsets_.begin(), offsets_.end());
  const std::size_t n =
      static_cast<std::size_t>(std::unique(offsets_.begin(), offsets_.end()) - offsets_.begin());
  repeats_ = offsets_.size() - n;
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kStretch)));
  if (!offsets_.Resize(n) || !headers_.Resize(n) || !buf) return NoMemory();
  const int fd = QuimbState(area).files.sqd;
  for (std::size_t i = 0, j = 0; i < n; i = ++j) {
    const std::uint64_t start = offsets_[i];
    while (j + 1 < n && offsets_[j + 1] - offsets_[j] <= kGap &&
           offsets_[j + 1] + std::uint64_t{SQ_FRAME_HEADER_SIZE} - start <= kStretch)
      ++j;
    const auto len = static_cast<std::size_t>(offsets_[j] + SQ_FRAME_HEADER_SIZE - start);
    const std::int64_t got = sys::PRead(fd, buf.get(), len, start);
    if (got < 0) {
      SetError(ERR_BAD_FILE);
      return Gathered::kFailed;
    }
    for (std::size_t k = i; k <= j; ++k) {
      const std::uint64_t at = offsets_[k] - start;
      if (offsets_[k] >= SQ_BASE_HEADER_SIZE &&
          at + SQ_FRAME_HEADER_SIZE <= static_cast<std::uint64_t>(got))
        DecodeFrameHeader(buf.get() + at, &headers_[k]);
    }
  }
  return Gathered::kDone;
}

Gathered FrameHeaders::Message(std::uint32_t ofs, QuimbFrameHeader* h, std::size_t* hint) const {
  std::size_t at = *hint < offsets_.size() && offsets_[*hint] <= ofs ? *hint : 0;
  for (int step = 0; step < 4 && at < offsets_.size() && offsets_[at] < ofs; ++step) ++at;
  if (at < offsets_.size() && offsets_[at] < ofs)
    at = static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), ofs) -
                                  offsets_.begin());
  if (ofs == 0 || at == offsets_.size() || offsets_[at] != ofs) return Gathered::kUnsure;
  *hint = at;
  *h = headers_[at];
  return h->signature == SQ_FRAME_SIGNATURE && h->frame_kind == SQ_FRAME_MESSAGE
             ? Gathered::kDone
             : Gathered::kUnsure;
}

// The live frame numbered n on a run's side, as the kill of the run's end
// finds it; 0 past the ends.  A slot behind the last message that names a
// frame (a writer that died) is left to the kills one by one.
Gathered Neighbour(MSG* area, dword n, std::uint32_t* ofs) {
  const QuimbAreaState& st = QuimbState(area);
  *ofs = n == 0 ? 0 : FrameOfEntry(st, n - 1);
  if (n == 0 || n > area->num_msg) return *ofs == 0 ? Gathered::kDone : Gathered::kUnsure;
  return *ofs == 0 ? Gathered::kUnsure : Gathered::kDone;
}

// Every frame of the run and its neighbours noted in *headers, in index
// order (which is file order in a base as it grows).
bool AddRun(const QuimbAreaState& st, const KilledRun& run, FrameHeaders* headers) {
  if (!headers->Add(run.prev)) return false;
  for (dword n = run.first; n <= run.last; ++n)
    if (!headers->Add(FrameOfEntry(st, n - 1))) return false;
  return headers->Add(run.next);
}

// The runs and their neighbours from the index.
Gathered FindRuns(MSG* area, std::span<const dword> numbers, Batch* b, FrameHeaders* headers) {
  const QuimbAreaState& st = QuimbState(area);
  for (std::size_t i = 0; i < numbers.size();) {
    KilledRun run{numbers[i], numbers[i], 0, 0, {}, {}};
    while (i + 1 < numbers.size() && numbers[i + 1] == run.last + 1) run.last = numbers[++i];
    ++i;
    if (run.first == 0 || run.last > area->num_msg ||
        (i < numbers.size() && numbers[i] <= run.last))
      return Gathered::kUnsure;
    Gathered got = Neighbour(area, run.first - 1, &run.prev);
    if (got == Gathered::kDone) got = Neighbour(area, run.last + 1, &run.next);
    if (got != Gathered::kDone) return got;
    if (!AddRun(st, run, headers) || !b->runs.PushBack(run) || !b->marks.PushBack(run.prev))
      return NoMemory();
  }
  return Gathered::kDone;
}

// Each killed frame (the highest number first) and each neighbour must be
// a message frame.
Gathered TakeHeaders(MSG* area, std::span<const dword> numbers, const FrameHeaders& headers,
                     Batch* b) {
  const QuimbAreaState& st = QuimbState(area);
  if (!b->frees.Resize(numbers.size())) return NoMemory();
  std::size_t hint = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    QuimbPendingFree& killed = b->frees[numbers.size() - 1 - i];
    killed.ofs = FrameOfEntry(st, numbers[i] - 1);
    if (headers.Message(killed.ofs, &killed.header, &hint) != Gathered::kDone)
      return Gathered::kUnsure;
  }
  hint = 0;
  for (KilledRun& r : b->runs) {
    if ((r.prev != 0 && headers.Message(r.prev, &r.prev_frame, &hint) != Gathered::kDone) ||
        (r.next != 0 && headers.Message(r.next, &r.next_frame, &hint) != Gathered::kDone))
      return Gathered::kUnsure;
  }
  return Gathered::kDone;
}

// Every frame the batch writes is named by one number only: a frame the
// index names twice (damage) is left to the kills one by one, which meet
// it in their own order.  The one frame noted twice is a live message
// between two runs, the next of one and the prev of the other.
Gathered CheckDistinct(const Batch& b, const FrameHeaders& headers) {
  std::size_t shared = 0;
  for (std::size_t i = 1; i < b.runs.size(); ++i)
    if (b.runs[i - 1].last + 2 == b.runs[i].first) ++shared;
  return headers.Repeats() == shared ? Gathered::kDone : Gathered::kUnsure;
}

Gathered Gather(MSG* area, std::span<const dword> numbers, Batch* b) {
  const QuimbAreaState& st = QuimbState(area);
  // Only a base as kills under this lock have not touched yet.
  if (!area->locked || !st.index.table || st.files.read_only || !st.pending.frees.empty() ||
      !st.pending.relinks.empty())
    return Gathered::kUnsure;
  FrameHeaders headers;
  Gathered got = FindRuns(area, numbers, b, &headers);
  if (got == Gathered::kDone) got = headers.ReadAll(area);
  if (got == Gathered::kDone) got = TakeHeaders(area, numbers, headers, b);
  if (got == Gathered::kDone) got = CheckDistinct(*b, headers);
  return got;
}

// The killed messages below number n.
dword KilledBelow(std::span<const dword> numbers, dword n) {
  return static_cast<dword>(std::lower_bound(numbers.begin(), numbers.end(), n) - numbers.begin());
}

// The position as the kills one by one leave it: a link to a killed frame
// leads past its run; a killed current message hands that role to the
// live one before its run (with its links as read), or to the position
// before the first; a later current message moves down.
void MoveCursor(MSG* area, std::span<const dword> numbers, const Batch& b) {
  QuimbCursor& c = QuimbState(area).cursor;
  const KilledRun* holder = nullptr;  // the run of a killed current message
  for (const KilledRun& r : b.runs)
    if (area->cur_msg >= r.first && area->cur_msg <= r.last) holder = &r;
  if (holder && holder->first == 1) {
    QuimbRewind(area);
    return;
  }
  if (holder) {
    c = {holder->prev, holder->prev_frame.next_ofs, holder->prev_frame.prev_ofs};
    area->cur_msg = holder->first - 1;
  }
  std::size_t i = 0;
  for (const KilledRun& r : b.runs) {
    if (holder && r.first >= holder->first) break;  // killed before the current moved
    for (; i < numbers.size() && numbers[i] <= r.last; ++i) {
      const std::uint32_t ofs = b.frees[numbers.size() - 1 - i].ofs;
      if (c.next_ofs == ofs) c.next_ofs = r.next;
      if (c.prev_ofs == ofs) c.prev_ofs = r.prev;
      if (c.ofs == ofs) c.ofs = r.next;
    }
  }
  area->cur_msg -= KilledBelow(numbers, area->cur_msg);
}

// The kills as the area holds them until the write-back: the index, the
// counts, the chain's ends and the position without them, and the frees
// and joins waiting for Unlock, as kills under the lock leave them.
void KillInMemory(MSG* area, std::span<const dword> numbers, Batch* b) {
  QuimbAreaState& st = QuimbState(area);
  const KilledRun& first = b->runs[0];
  const KilledRun& last = b->runs[b->runs.size() - 1];
  if (first.first == 1) st.header.msg_head = first.next;
  if (last.last == area->num_msg) st.header.msg_tail = last.prev;
  QuimbRemoveIndexEntries(area, numbers);
  const auto count = static_cast<dword>(numbers.size());
  area->num_msg -= count;
  area->high_msg = area->high_msg > count ? area->high_msg - count : 0;
  MoveCursor(area, numbers, *b);
  st.pending.frees = std::move(b->frees);
  st.pending.relinks = std::move(b->marks);
}

// Frame ofs (its header h as read) with these links, unless it holds them.
int SetLinks(MSG* area, std::uint32_t ofs, QuimbFrameHeader h, std::uint32_t next,
             std::uint32_t prev) {
  if (h.next_ofs == next && h.prev_ofs == prev) return 0;
  h.next_ofs = next;
  h.prev_ofs = prev;
  return QuimbWriteFrameHeader(area, ofs, &h);
}

// The chain joined around each run, in index order: the prev's next link,
// then the next's prev link; a live frame between two runs takes both of
// its links in one write.
int JoinRuns(MSG* area, const Batch& b) {
  for (std::size_t i = 0; i < b.runs.size(); ++i) {
    const KilledRun& r = b.runs[i];
    const bool prev_shared = i > 0 && b.runs[i - 1].last + 2 == r.first;
    if (r.prev != 0 && !prev_shared &&
        SetLinks(area, r.prev, r.prev_frame, r.next, r.prev_frame.prev_ofs) != 0)
      return -1;
    if (r.next == 0) continue;
    const bool next_shared = i + 1 < b.runs.size() && r.last + 2 == b.runs[i + 1].first;
    const std::uint32_t onward = next_shared ? b.runs[i + 1].next : r.next_frame.next_ofs;
    if (SetLinks(area, r.next, r.next_frame, onward, r.prev) != 0) return -1;
  }
  return 0;
}

// The killed frames onto the free chain, each in one write, the last
// first: a frame made free links on only to frames already free, and the
// old tail links to the first once all of them are.  Until then no chain
// leads to them: a failure between leaves space unused.
int FreeKilled(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  MemArray<QuimbPendingFree>& frees = st.pending.frees;
  QuimbFrameHeader tail{};
  const int joins = QuimbFreeChainTail(area, frees[0].ofs, &tail);
  if (joins < 0) return -1;
  const std::uint32_t before = joins ? st.header.free_tail : 0;
  for (std::size_t i = frees.size(); i-- > 0;) {
    QuimbFrameHeader h = frees[i].header;
    h.frame_kind = SQ_FRAME_FREE;
    h.prev_ofs = i > 0 ? frees[i - 1].ofs : before;
    h.next_ofs = i + 1 < frees.size() ? frees[i + 1].ofs : 0;
    if (QuimbWriteFrameHeader(area, frees[i].ofs, &h) != 0) return -1;
  }
  tail.next_ofs = frees[0].ofs;
  if (joins && QuimbWriteFrameHeader(area, before, &tail) != 0) return -1;
  if (!joins) st.header.free_head = frees[0].ofs;
  st.header.free_tail = frees[frees.size() - 1].ofs;
  frees.Release();
  return 0;
}

// Unlock's write-back of the kills, in its order, made now in the fewest
// writes: the index (committed), the joins, the header with the chain's
// new ends, the frees, the header again (committed).  -1 where a write
// failed: the rest waits for Unlock.
int WriteBack(MSG* area, const Batch& b) {
  QuimbAreaState& st = QuimbState(area);
  if (QuimbWriteIndex(area) != 0 || JoinRuns(area, b) != 0) return -1;
  st.pending.relinks.Release();
  if (QuimbSyncBaseHeader(area, true, false) != 0 || FreeKilled(area) != 0) return -1;
  return QuimbSyncBaseHeader(area, true);
}

}  // namespace
}  // namespace purlex::quimb

namespace purlex::maint {

int QuimbKillSet(MSG* area, std::span<const dword> numbers, Job& job) {
  using namespace quimb;
  if (InvalidMh(area)) return -1;
  if (numbers.empty()) return 0;
  if (area->locked) QuimbSettleCountsForKill(area, true);
  Batch b;
  switch (Gather(area, numbers, &b)) {
    case Gathered::kFailed:
      return -1;
    case Gathered::kUnsure:
      return KillOneByOne(area, numbers, job);
    case Gathered::kDone:
      break;
  }
  KillInMemory(area, numbers, &b);
  job.result().killed += static_cast<dword>(numbers.size());
  job.result().kept -= static_cast<dword>(numbers.size());
  // What a failed write leaves undone waits for Unlock's write-back; the
  // failure is the batch's all the same, as a write may have gone part
  // of the way.
  return WriteBack(area, b);
}

}  // namespace purlex::maint
