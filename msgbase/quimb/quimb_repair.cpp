// Repair of a Quimb base: the soundest base the data file still holds.
// Its frames are found by walking the tiling from offset 256 and, where
// that breaks, by searching for the frame signature; every message frame
// whose header is sound is kept, in UID order (the index's UIDs where it
// names the frame, new ones above every UID seen for the others, which are
// reported as recovered).  The frames stay where they stand: the chains,
// counts, file_end, next_uid and the index are rebuilt around them, and the
// base is written anew, as pack writes it, only where they cannot stay.
// The original files are copied beside it first (BASE.sqd.bak ...).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/read_window.h"
#include "msgbase/maint/undo.h"
#include "msgbase/quimb/quimb_maint.h"
#include "msgbase/quimb/quimb_relink.h"
#include "msgbase/xmsg_codec.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::quimb {
namespace {

constexpr unsigned char kSignature[4] = {0x53, 0x44, 0xAE, 0xAF};
constexpr std::size_t kSearchBlock = 1u << 16;

// An index entry, by the frame it names.
struct Named {
  std::uint32_t frame_ofs;
  std::uint32_t uid;
};

using Found = FoundFrame;

char* Where(char (&buf)[48], std::uint64_t ofs) {
  std::snprintf(buf, sizeof buf, "frame at %" PRIu64, ofs);
  return buf;
}

class Walker {
 public:
  Walker(BaseFiles& f, maint::Job& job) : f_(f), job_(job), window_(f.sqd(), f.sqd_len()) {}
  // Every frame from 256 to the end of the data file; -1 with msgbaseerr.
  int Walk(MemArray<Found>* frames);
  // Frames the index names that the walk stepped over (a frame before
  // them claims too large a data area): each is taken when it overlaps no
  // message the walk found.
  int Probe(const MemArray<Named>& named, MemArray<Found>* frames);

 private:
  // The frame at ofs, when a frame header stands there whose data (or,
  // for a message, whose message) stays inside the file.
  bool FrameAt(std::uint64_t ofs, Found* out);

  BaseFiles& f_;
  maint::Job& job_;
  maint::ReadWindow window_;
  bool io_failed_ = false;
};

bool Walker::FrameAt(std::uint64_t ofs, Found* out) {
  constexpr std::size_t kWhole = SQ_FRAME_HEADER_SIZE + XMSG_SIZE;
  const std::uint64_t end = f_.sqd_len();
  if (ofs + SQ_FRAME_HEADER_SIZE > end) return false;
  const std::size_t want = ofs + kWhole <= end ? kWhole : SQ_FRAME_HEADER_SIZE;
  // Every read here lies inside the file: one that comes back short or
  // fails is the disk's fault, never a sign of a missing frame.
  const unsigned char* raw = window_.Get(ofs, want);
  if (!raw) {
    io_failed_ = true;
    return false;
  }
  DecodeFrameHeader(raw, &out->h);
  const QuimbFrameHeader& h = out->h;
  const bool whole = ofs + SQ_FRAME_HEADER_SIZE + std::uint64_t{h.data_size} <= end;
  const bool message_whole = h.frame_kind == SQ_FRAME_MESSAGE && h.used_size <= h.data_size &&
                             ofs + SQ_FRAME_HEADER_SIZE + std::uint64_t{h.used_size} <= end;
  if (h.signature != SQ_FRAME_SIGNATURE || !(whole || message_whole)) return false;
  out->ofs = static_cast<std::uint32_t>(ofs);
  out->to_hash = 0;
  if (want == kWhole) {
    XMSG x;
    DecodeXmsg(raw + SQ_FRAME_HEADER_SIZE, &x);
    out->to_hash = IndexHash(x);
  }
  return true;
}

int Walker::Walk(MemArray<Found>* frames) {
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kSearchBlock)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const std::uint64_t end = f_.sqd_len();
  std::uint64_t at = SQ_BASE_HEADER_SIZE;
  char where[48];
  while (at < end) {
    Found fr;
    const bool frame = FrameAt(at, &fr);
    if (io_failed_) return -1;
    if (frame) {
      if (!frames->PushBack(fr)) {
        SetError(ERR_NO_MEMORY);
        return -1;
      }
      at += SQ_FRAME_HEADER_SIZE + std::uint64_t{fr.h.data_size};
      job_.Progress(at, end);
      continue;
    }
    const std::uint64_t next = maint::NextSignature(f_.sqd(), at + 1, end, kSignature, &io_failed_);
    if (io_failed_) return -1;
    job_.Line(MAINT_LINE_DROPPED, Where(where, at),
              "no frame here: %" PRIu64 " bytes up to %s are no frame's and are left out",
              next - at, next < end ? "the next frame signature" : "the end of the file");
    ++job_.result().dropped;
    at = next;
  }
  return 0;
}

int Walker::Probe(const MemArray<Named>& named, MemArray<Found>* frames) {
  for (const Named& n : named) {
    const Found* at = std::lower_bound(frames->begin(), frames->end(), n.frame_ofs,
                                       [](const Found& f, std::uint32_t o) { return f.ofs < o; });
    if (at != frames->end() && at->ofs == n.frame_ofs) continue;
    Found fr;
    const bool frame = n.frame_ofs >= SQ_BASE_HEADER_SIZE && FrameAt(n.frame_ofs, &fr);
    if (io_failed_) return -1;
    if (!frame) continue;
    const std::uint64_t fr_end = std::uint64_t{fr.ofs} + SQ_FRAME_HEADER_SIZE + fr.h.used_size;
    const Found* shares = nullptr;
    if (at != frames->begin() &&
        std::uint64_t{(at - 1)->ofs} + SQ_FRAME_HEADER_SIZE + (at - 1)->h.used_size > fr.ofs)
      shares = at - 1;
    else if (at != frames->end() && fr_end > at->ofs)
      shares = at;
    if (shares) {
      char where[48];
      job_.Line(MAINT_LINE_DROPPED, Where(where, fr.ofs),
                "named by the index entry of UID %" PRIu32
                ", shares bytes with the frame at %" PRIu32 ": the entry is dropped",
                n.uid, shares->ofs);
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(at - frames->begin());
    if (!frames->PushBack(fr)) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    for (std::size_t k = frames->size() - 1; k > i; --k) (*frames)[k] = (*frames)[k - 1];
    (*frames)[i] = fr;
  }
  return 0;
}

// Why a frame is no sound message frame, or null.
const char* NotAMessage(const QuimbFrameHeader& h) {
  if (h.frame_kind == SQ_FRAME_FREE) return "a free frame";
  if (h.frame_kind != SQ_FRAME_MESSAGE) return "neither a message nor a free frame";
  if (h.used_size > h.data_size || std::uint64_t{XMSG_SIZE} + h.ctrl_size > h.used_size)
    return "a message frame whose sizes contradict each other";
  return nullptr;
}

int ReadIndex(BaseFiles& f, std::uint32_t count, MemArray<Named>* named) {
  if (f.sqi() < 0) return 0;
  const std::uint64_t entries = f.sqi_len() / SQ_INDEX_ENTRY_SIZE;
  const std::uint64_t n = entries < count ? entries : count;
  unsigned char e[SQ_INDEX_ENTRY_SIZE];
  for (std::uint64_t i = 0; i < n; ++i) {
    if (ReadExact(f.sqi(), e, sizeof e, i * SQ_INDEX_ENTRY_SIZE) != 0) return -1;
    QuimbIndexEntry entry;
    DecodeIndexEntry(e, &entry);
    if (entry.frame_ofs == 0) continue;
    if (!named->PushBack(Named{entry.frame_ofs, entry.uid})) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
  }
  // Of the entries that name one frame, the first in message order gives
  // it its UID.
  std::stable_sort(named->begin(), named->end(),
                   [](const Named& a, const Named& b) { return a.frame_ofs < b.frame_ofs; });
  return 0;
}

// The UID the index gives the frame at ofs, 0 when none.  Further entries
// that name it are dropped, each with a line: the frame is kept once.
std::uint32_t UidOf(const MemArray<Named>& named, std::uint32_t ofs, maint::Job& job) {
  const Named* at =
      std::lower_bound(named.begin(), named.end(), ofs,
                       [](const Named& n, std::uint32_t o) { return n.frame_ofs < o; });
  if (at == named.end() || at->frame_ofs != ofs) return 0;
  char where[48];
  for (const Named* more = at + 1; more != named.end() && more->frame_ofs == ofs; ++more)
    job.Line(MAINT_LINE_DROPPED, Where(where, ofs),
             "named by the index entry of UID %" PRIu32 " too: kept once, with UID %" PRIu32
             ", that entry dropped",
             more->uid, at->uid);
  return at->uid;
}

}  // namespace
}  // namespace purlex::quimb

namespace purlex::quimb {
namespace {

// The messages to keep, in UID order: indexed frames keep their UIDs;
// unindexed ones and those whose UID repeats get new ones from *next_uid.
int Choose(const MemArray<Found>& frames, const MemArray<Named>& named, std::uint32_t* next_uid,
           MemArray<KeptMessage>* kept, maint::Job& job) {
  MSGMAINTRESULT& r = job.result();
  char where[48];
  std::uint32_t highest = 0;
  for (const Named& n : named) highest = std::max(highest, n.uid);
  if (highest >= *next_uid) *next_uid = highest + 1;
  for (const Found& f : frames) {
    if (const char* why = NotAMessage(f.h)) {
      if (f.h.frame_kind != SQ_FRAME_FREE) {
        job.Line(MAINT_LINE_DROPPED, Where(where, f.ofs), "is %s: left out", why);
        ++r.dropped;
      }
      continue;
    }
    if (!kept->PushBack(KeptMessage{f.ofs, f.h.used_size, f.h.ctrl_size, UidOf(named, f.ofs, job),
                                    f.to_hash})) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
  }
  auto by_uid = [](const KeptMessage& a, const KeptMessage& b) {
    return (a.uid ? a.uid : 0xFFFFFFFFu) < (b.uid ? b.uid : 0xFFFFFFFFu);
  };
  std::stable_sort(kept->begin(), kept->end(), by_uid);
  std::uint32_t last = 0;
  for (KeptMessage& m : *kept) {
    if (m.uid != 0 && m.uid != last) {
      last = m.uid;
      continue;
    }
    const bool repeated = m.uid != 0;
    m.uid = (*next_uid)++;
    job.Line(MAINT_LINE_RECOVERED, Where(where, m.old_ofs), "%s: kept with the new UID %" PRIu32,
             repeated ? "a message whose UID another one has" : "a message no index entry named",
             m.uid);
    ++r.recovered;
  }
  std::stable_sort(kept->begin(), kept->end(), by_uid);  // the new UIDs come last
  return 0;
}

// The header's settings, or a new base's when the file holds none.
QuimbBaseHeader Settings(BaseFiles& f, const char* path, maint::Job& job) {
  QuimbBaseHeader h = NewBaseHeader();
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  if (f.sqd_len() >= SQ_BASE_HEADER_SIZE && ReadExact(f.sqd(), raw, sizeof raw, 0) == 0) {
    DecodeBaseHeader(raw, &h);
  } else {
    job.Line(MAINT_LINE_MENDED, "base header", "the data file holds no whole header: a new one");
    ++job.result().mended;
  }
  if (!std::memchr(h.base_path, 0, sizeof h.base_path)) {
    std::memset(h.base_path, 0, sizeof h.base_path);
    std::snprintf(h.base_path, sizeof h.base_path, "%s", path);
  }
  if (h.next_uid == 0) h.next_uid = 1;
  return h;
}

// The new base written over the old one under the undo record (the copies
// were made before the walk): until the record goes, the next open or lock
// puts the old base back.  A job that fails puts it back at once (or
// leaves that to the next open when it cannot).
int WriteInPlace(BaseFiles& files, const QuimbBaseHeader& h, const MemArray<Found>& frames,
                 const MemArray<KeptMessage>& kept, maint::UndoGuard& undo, maint::Job& job,
                 std::uint64_t* after) {
  RelinkPlan plan;
  const int stay = PlanRelink(h, files.sqd_len(), frames, kept, &plan);
  if (stay < 0) return -1;
  if (stay == 0)
    job.Line(MAINT_LINE_NOTE, files.sqd_name(),
             "the frames cannot all stay where they are: the base is written anew");
  // Written anew, the data file is overwritten as its frames are read:
  // they come from the copy.
  sys::UniqueFd copy(stay ? -1 : sys::Open(undo.copy(0), sys::kRead));
  if (!stay && copy.get() < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (undo.Seal(job) != 0) return -1;
  const int written = stay ? WriteRelink(files, plan, kept, after)
                           : WriteBase(files, h, kept, job, after, copy.get());
  return written != 0 ? -1 : undo.Done();
}

}  // namespace
}  // namespace purlex::quimb

namespace purlex::maint {

int QuimbRepair(const char* path, word type, Job& job) {
  using namespace purlex::quimb;
  BaseFiles files;
  if (files.Open(path, false, job) != 0) return -1;
  const sdword found = files.sqi() >= 0 ? maint::Examine(path, type, MAINT_LINE_NOTE, job) : 1;
  if (found < 0) return -1;
  MSGMAINTRESULT& r = job.result();
  if (found == 0) {
    job.Line(MAINT_LINE_NOTE, path, "no damage found: nothing to repair");
    r.bytes_after = r.bytes_before;
    return 0;
  }
  if (files.sqi() < 0) job.Line(MAINT_LINE_MENDED, "index file", "is missing: made anew");
  QuimbBaseHeader h = Settings(files, path, job);
  // The copies first: on their way to the disk while the walk reads.
  maint::UndoGuard undo(files.journal_name());
  const maint::UndoGuard::File targets[] = {{files.sqd(), files.sqd_len(), files.sqd_name()},
                                            {files.sqi(), files.sqi_len(), files.sqi_name()}};
  if (!job.dry_run() && undo.Backup(targets, job) != 0) return -1;
  MemArray<Named> named;
  MemArray<Found> frames;
  MemArray<KeptMessage> kept;
  Walker walker(files, job);
  if (ReadIndex(files, h.msg_count, &named) != 0 || walker.Walk(&frames) != 0 ||
      walker.Probe(named, &frames) != 0 || Choose(frames, named, &h.next_uid, &kept, job) != 0)
    return -1;
  if (h.hwm_uid >= h.next_uid) h.hwm_uid = 0;
  r.kept = static_cast<dword>(kept.size());
  ++r.mended;  // the index, chains and counts
  if (job.dry_run()) return 0;
  std::uint64_t after = 0;
  if (WriteInPlace(files, h, frames, kept, undo, job, &after) != 0) return -1;
  r.bytes_after = after;
  // The check builds its own picture of the base: this one goes first.
  named.Release();
  frames.Release();
  kept.Release();
  const sdword left = maint::Examine(path, type, MAINT_LINE_DAMAGE, job);
  if (left < 0) return -1;
  r.damage_left = static_cast<dword>(left);
  return 0;
}

}  // namespace purlex::maint
