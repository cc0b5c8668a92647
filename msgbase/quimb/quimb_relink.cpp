/*
 * Repairs a base by working out new frame headers in memory first and touching the files only once
 * the whole plan stands. PlanRelink walks the found frames by offset, fills the stretches between
 * them, chains kept messages and free pieces, then marks the headers that differ from those found.
 * WriteRelink must be given a plan for which PlanRelink returned 1, with the same kept list, since
 * the index offsets come from that list and not from the plan. It writes and syncs the data file
 * before it starts the index.
 */
#include "msgbase/quimb/quimb_relink.h"

#include <algorithm>
#include <cerrno>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::quimb {
namespace {

constexpr std::uint32_t kNotKept = 0xFFFFFFFFu;

// Compares field by field, so padding cannot count as a change. A field added to the header must
// be added here too, or a change in it alone would never be written.
bool SameHeader(const QuimbFrameHeader& a, const QuimbFrameHeader& b) {
  return a.signature == b.signature && a.next_ofs == b.next_ofs && a.prev_ofs == b.prev_ofs &&
         a.data_size == b.data_size && a.used_size == b.used_size && a.ctrl_size == b.ctrl_size &&
         a.frame_kind == b.frame_kind;
}

// The size is that of the data area, without the frame header. The links are set later by
// LinkFree.
QuimbFrameHeader FreeHeader(std::uint32_t data_size) {
  QuimbFrameHeader h = BlankFrameHeader();
  h.frame_kind = SQ_FRAME_FREE;
  h.data_size = data_size;
  return h;
}

// For each frame, its place in `kept` (the UID order), or kNotKept.
int KeptRanks(const MemArray<FoundFrame>& frames, const MemArray<KeptMessage>& kept,
              MemArray<std::uint32_t>* rank) {
  if (!rank->Resize(frames.size())) return -1;
  std::fill(rank->begin(), rank->end(), kNotKept);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The search relies on frames ascending by offset; kept is in UID order and cannot be walked
    // alongside. Frames at 256, 600 and 900 with kept offsets 900, 256 get ranks 1, kNotKept, 0.
    const FoundFrame* at =
        std::lower_bound(frames.begin(), frames.end(), kept[k].old_ofs,
                         [](const FoundFrame& f, std::uint32_t o) { return f.ofs < o; });
    if (at == frames.end() || at->ofs != kept[k].old_ofs) return -1;  // kept comes from frames
    (*rank)[static_cast<std::size_t>(at - frames.begin())] = static_cast<std::uint32_t>(k);
  }
  return 0;
}

// Bytes from `at` up to a frame at `ofs` that no frame covers: a free
// frame of their own, or the slack of the frame before when too few for a
// header.  False when they cannot be placed.
bool CoverStretch(std::uint64_t at, std::uint64_t ofs, MemArray<RelinkPiece>* pieces, bool* oom) {
  // Unsigned, so the caller must have ruled out ofs < at.
  const std::uint64_t gap = ofs - at;
  if (gap == 0) return true;
  if (gap >= SQ_FRAME_HEADER_SIZE) {
    const auto size = static_cast<std::uint32_t>(gap - SQ_FRAME_HEADER_SIZE);
    if (!pieces->PushBack(RelinkPiece{static_cast<std::uint32_t>(at), FreeHeader(size), true}))
      *oom = true;
    return !*oom;
  }
  // Growing data_size leaves used_size alone, so a message there reads as before: a gap of 4 turns
  // 100 into 104. Before the first frame there is nothing to widen.
  if (pieces->empty()) return false;
  RelinkPiece& before = (*pieces)[pieces->size() - 1];
  before.h.data_size += static_cast<std::uint32_t>(gap);
  before.changed = true;
  return true;
}

// Links the free pieces into one chain in file order.
void LinkFree(MemArray<RelinkPiece>& pieces, QuimbBaseHeader* b) {
  // Runs once all pieces are in place: last points into the array, which must not grow meanwhile.
  // Free pieces at 400 and 900 give head 400, tail 900 and links between the two.
  b->free_head = b->free_tail = 0;
  RelinkPiece* last = nullptr;
  for (RelinkPiece& p : pieces) {
    if (p.h.frame_kind != SQ_FRAME_FREE) continue;
    p.h.prev_ofs = last ? last->ofs : 0;
    p.h.next_ofs = 0;
    if (last)
      last->h.next_ofs = p.ofs;
    else
      b->free_head = p.ofs;
    last = &p;
  }
  if (last) b->free_tail = last->ofs;
}

}  // namespace

int PlanRelink(const QuimbBaseHeader& settings, std::uint64_t sqd_len,
               const MemArray<FoundFrame>& frames, const MemArray<KeptMessage>& kept,
               RelinkPlan* plan) {
  MemArray<std::uint32_t> rank;
  if (KeptRanks(frames, kept, &rank) != 0 || !plan->pieces.Reserve(frames.size() + 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  // Offsets are 32 bits wide, so nothing past that limit can belong to a frame, and file_end is
  // sure to fit.
  const std::uint64_t file_len = std::min<std::uint64_t>(sqd_len, 0xFFFFFFFFu);
  std::uint64_t at = SQ_BASE_HEADER_SIZE;
  bool oom = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FoundFrame& f = frames[i];
    if (f.ofs < at || !CoverStretch(at, f.ofs, &plan->pieces, &oom)) {
      if (oom) SetError(ERR_NO_MEMORY);
      return oom ? -1 : 0;
    }
    // A frame claiming more than lies before the next one gives up the rest.
    const std::uint64_t limit = i + 1 < frames.size() ? frames[i + 1].ofs : file_len;
    // Without room for its own header before the limit, the subtraction below would wrap.
    if (limit < std::uint64_t{f.ofs} + SQ_FRAME_HEADER_SIZE) return 0;
    const auto room = static_cast<std::uint32_t>(limit - f.ofs - SQ_FRAME_HEADER_SIZE);
    QuimbFrameHeader h = f.h;
    h.data_size = std::min(h.data_size, room);
    const std::uint32_t k = rank[i];
    if (k != kNotKept) {
      // Cutting the frame to its room would cut the message itself, so it cannot stay here.
      if (h.used_size > h.data_size) return 0;
      // Neighbours are by UID, not by place: for kept offsets 900, 256, 600 the frame at 256 gets
      // prev 900 and next 600. Zero ends the chain.
      h.prev_ofs = k > 0 ? kept[k - 1].old_ofs : 0;
      h.next_ofs = k + 1 < kept.size() ? kept[k + 1].old_ofs : 0;
    } else if (h.frame_kind != SQ_FRAME_FREE) {
      h = FreeHeader(h.data_size);  // a frame that holds no sound message
    }
    if (!plan->pieces.PushBack(RelinkPiece{f.ofs, h, false})) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    // Never beyond the next frame's offset, as data_size was held to the room before it.
    at = std::uint64_t{f.ofs} + SQ_FRAME_HEADER_SIZE + h.data_size;
  }
  QuimbBaseHeader& b = plan->header;
  b = settings;
  LinkFree(plan->pieces, &b);
  // Comes after LinkFree, whose new links can change a free header too. Both lists ascend, so one
  // pass pairs them; a piece made for a gap has no found frame at its offset and counts as
  // changed.
  for (std::size_t i = 0, j = 0; i < plan->pieces.size(); ++i) {
    RelinkPiece& p = plan->pieces[i];
    while (j < frames.size() && frames[j].ofs < p.ofs) ++j;
    p.changed =
        p.changed || j == frames.size() || frames[j].ofs != p.ofs || !SameHeader(p.h, frames[j].h);
  }
  b.header_size = SQ_BASE_HEADER_SIZE;
  b.frame_header_size = SQ_FRAME_HEADER_SIZE;
  b.msg_count = b.top_msgn = static_cast<std::uint32_t>(kept.size());
  b.msg_head = kept.empty() ? 0 : kept[0].old_ofs;
  b.msg_tail = kept.empty() ? 0 : kept[kept.size() - 1].old_ofs;
  // Bytes after the last frame's data get no free piece; they fall off when the file is cut here.
  // With no frames, only the base header remains.
  b.file_end = static_cast<std::uint32_t>(at);
  return 1;
}

namespace {

// A count of zero or more is a short write and is taken for a full disk; errno is looked at only
// for a negative result.
int WriteFailed(std::int64_t r) {
  const bool full = r >= 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
  SetError(full ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  return -1;
}

int PutAt(int fd, const unsigned char* bytes, std::size_t n, std::uint64_t at) {
  const std::int64_t w = sys::PWrite(fd, bytes, n, at);
  return w == static_cast<std::int64_t>(n) ? 0 : WriteFailed(w);
}

// The changed frame headers and the base header, the file cut at file_end.
int WriteData(const char* sqd_name, std::uint64_t sqd_len, const RelinkPlan& plan) {
  sys::UniqueFd fd(sys::Open(sqd_name, sys::kReadWrite));
  if (fd.get() < 0) {
    SetError(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  // Sized for the base header and used for the frame headers as well.
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  for (const RelinkPiece& p : plan.pieces) {
    if (!p.changed) continue;
    EncodeFrameHeader(p.h, raw);
    if (PutAt(fd.get(), raw, SQ_FRAME_HEADER_SIZE, p.ofs) != 0) return -1;
  }
  EncodeBaseHeader(plan.header, raw);
  if (PutAt(fd.get(), raw, SQ_BASE_HEADER_SIZE, 0) != 0) return -1;
  // Skipped when the length is right already. The -1 makes WriteFailed judge by errno.
  if (sqd_len != plan.header.file_end && sys::SetLength(fd.get(), plan.header.file_end) != 0)
    return WriteFailed(-1);
  if (sys::Sync(fd.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

}  // namespace

int WriteRelink(BaseFiles& files, const RelinkPlan& plan, const MemArray<KeptMessage>& kept,
                std::uint64_t* bytes_after) {
  if (WriteData(files.sqd_name(), files.sqd_len(), plan) != 0) return -1;
  maint::JournalWriter index;
  if (index.CreateInPlace() != 0 || index.BeginFile(files.sqi_name(), 0) != 0) return -1;
  // Entries go in UID order, so a message's place in kept is its place in the index.
  for (const KeptMessage& m : kept) {
    unsigned char e[SQ_INDEX_ENTRY_SIZE];
    EncodeIndexEntry(QuimbIndexEntry{m.old_ofs, m.uid, m.to_hash}, e);
    if (index.Write(e, sizeof e) != 0) return -1;
  }
  const std::uint64_t sqi_len = std::uint64_t{SQ_INDEX_ENTRY_SIZE} * kept.size();
  // The cut drops what a longer old index held past the new entries.
  if (index.EndFile(sqi_len) != 0) return -1;
  // An index made anew must keep its name before the undo record goes.
  if (files.sqi() < 0 && maint::SyncDirOf(files.sqi_name()) != 0) return -1;
  *bytes_after = plan.header.file_end + sqi_len;
  return 0;
}

}  // namespace purlex::quimb
