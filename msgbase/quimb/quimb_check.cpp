// The integrity check of a Quimb base.  It reads both files through
// descriptors of its own, takes no lock and writes nothing; nothing it
// reads is trusted: every walk is bounded by the frames the file can hold.
// The tiling reads the data file a block at a time, and takes each
// message's index hash from the block as it goes: a check costs a read of
// the file, not two reads a message.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "msgbase/check.h"
#include "msgbase/check_blocks.h"
#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_format.h"
#include "msgbase/xmsg_codec.h"
#include "support/codec.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::check {
namespace {

using namespace purlex::quimb;

constexpr byte kOnMsgChain = 0x01;
constexpr byte kOnFreeChain = 0x02;
constexpr byte kSeenForward = 0x04;  // scratch of one walk
constexpr byte kSeenBackward = 0x08;

struct Frame {
  std::uint32_t ofs;
  QuimbFrameHeader h;
  byte marks;
  bool tiled;   // found by walking the file from 256
  bool hashed;  // hash holds the index hash of its XMSG
  std::uint32_t hash;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) sys::Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class QuimbChecker {
 public:
  QuimbChecker(int sqd, int sqi, Reporter& r) : sqd_(sqd), sqi_(sqi), r_(r), data_(sqd) {}
  // -1 with msgbaseerr when the check cannot go on (no memory).
  int Run();

 private:
  bool CheckBaseHeader();
  bool TileFrames();
  void CheckFrame(const Frame& f);
  Frame* Find(std::uint32_t ofs);
  // The frame at ofs; beyond a break in the tiling it is read on demand.
  Frame* Reach(std::uint32_t ofs);
  bool WalkChain(const char* name, std::uint32_t head, std::uint32_t tail, std::uint16_t kind,
                 byte chain_mark, MemArray<std::uint32_t>* order);
  void CheckMembership();
  void FindCutFrame();
  void ReportCut();
  // What a walk of the index carries from one entry to the next.
  struct IndexWalk {
    std::uint32_t last_uid = 0;
    std::uint64_t order_mismatches = 0;
    std::uint64_t first_mismatch = 0;
    std::uint32_t mismatched_frame = 0;
  };
  bool CheckIndex(const MemArray<std::uint32_t>& msg_order, bool msg_chain_whole);
  void CheckIndexSize(const MemArray<std::uint32_t>& msg_order, bool msg_chain_whole,
                      std::uint64_t entries);
  void CheckEntry(std::uint64_t pos, const QuimbIndexEntry& entry,
                  const MemArray<std::uint32_t>& msg_order, IndexWalk* walk);
  void CheckEntryFrame(std::uint64_t pos, const QuimbIndexEntry& entry);
  bool ReadAt(void* buf, std::size_t n, std::uint64_t off, int fd);
  // n bytes at `at` of the data file, from the block; null when the file
  // holds fewer (or a read fails: read_failed_, or out_of_memory_).
  const unsigned char* DataAt(std::uint64_t at, std::size_t n);
  void Hash(Frame* f);

  int sqd_, sqi_;
  Reporter& r_;
  bool out_of_memory_ = false;
  bool read_failed_ = false;
  std::int64_t sqd_len_ = 0;
  std::int64_t sqi_len_ = 0;
  QuimbBaseHeader base_{};
  std::uint32_t fhs_ = SQ_FRAME_HEADER_SIZE;  // where data areas begin
  std::uint32_t walk_end_ = SQ_BASE_HEADER_SIZE;
  bool tiling_whole_ = false;
  std::uint32_t tiling_break_ = 0;  // first offset the tiling did not reach
  bool data_cut_ = false;           // the data file ends before file_end
  std::uint32_t cut_frame_ = 0;     // the frame it ends in, when one does
  std::uint64_t cut_message_ = 0;   // the message the index puts there
  MemArray<Frame> frames_;          // ascending by offset
  std::size_t last_found_ = 0;
  BlockReader data_;
};

bool QuimbChecker::ReadAt(void* buf, std::size_t n, std::uint64_t off, int fd) {
  const std::int64_t got = sys::PRead(fd, buf, n, off);
  // A short read is damage to report; a failing one leaves nothing to judge.
  if (got < 0) read_failed_ = true;
  return got == static_cast<std::int64_t>(n);
}

const unsigned char* QuimbChecker::DataAt(std::uint64_t at, std::size_t n) {
  const unsigned char* p = data_.Get(at, n);
  if (!p && data_.no_memory()) out_of_memory_ = true;
  if (!p && data_.failed()) read_failed_ = true;
  return p;
}

void QuimbChecker::Hash(Frame* f) {
  if (f->h.frame_kind != SQ_FRAME_MESSAGE) return;
  const unsigned char* raw = DataAt(std::uint64_t{f->ofs} + fhs_, XMSG_SIZE);
  if (!raw) return;
  XMSG header;
  DecodeXmsg(raw, &header);
  f->hash = IndexHash(header);
  f->hashed = true;
}

bool QuimbChecker::CheckBaseHeader() {
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  if (sqd_len_ < SQ_BASE_HEADER_SIZE || !ReadAt(raw, sizeof raw, 0, sqd_)) {
    r_.Problem("base header",
               "the data file holds %" PRId64 " bytes, less than the 256-byte header", sqd_len_);
    return false;
  }
  DecodeBaseHeader(raw, &base_);
  if (base_.header_size != SQ_BASE_HEADER_SIZE)
    r_.Problem("base header", "header_size is %u, not 256", base_.header_size);
  if (base_.frame_header_size != SQ_FRAME_HEADER_SIZE)
    r_.Problem("base header", "frame_header_size is %u, not 28", base_.frame_header_size);
  if (base_.frame_header_size > SQ_FRAME_HEADER_SIZE) fhs_ = base_.frame_header_size;
  if (!std::memchr(base_.base_path, 0, sizeof base_.base_path))
    r_.Problem("base header", "base_path is not terminated within its 80 bytes");
  if (base_.msg_count != base_.top_msgn)
    r_.Problem("base header", "msg_count %u and top_msgn %u differ", base_.msg_count,
               base_.top_msgn);
  if (base_.next_uid == 0) r_.Problem("base header", "next_uid is 0");
  if (base_.hwm_uid != 0 && base_.hwm_uid >= base_.next_uid)
    r_.Problem("base header", "hwm_uid %u is not below next_uid %u", base_.hwm_uid, base_.next_uid);
  if ((base_.msg_head == 0) != (base_.msg_tail == 0))
    r_.Problem("base header", "msg_head %u and msg_tail %u: only one of them is 0", base_.msg_head,
               base_.msg_tail);
  if ((base_.free_head == 0) != (base_.free_tail == 0))
    r_.Problem("base header", "free_head %u and free_tail %u: only one of them is 0",
               base_.free_head, base_.free_tail);
  walk_end_ = base_.file_end;
  if (base_.file_end < SQ_BASE_HEADER_SIZE) {
    r_.Problem("base header", "file_end %u lies inside the base header", base_.file_end);
    walk_end_ = SQ_BASE_HEADER_SIZE;
  } else if (base_.file_end > sqd_len_) {
    data_cut_ = true;  // reported once the frame it cuts is known
  }
  return true;
}

bool QuimbChecker::TileFrames() {
  std::uint64_t at = SQ_BASE_HEADER_SIZE;
  while (at < walk_end_) {
    const auto ofs = static_cast<std::uint32_t>(at);
    Frame f{};
    f.ofs = ofs;
    f.tiled = true;
    const unsigned char* raw = DataAt(at, SQ_FRAME_HEADER_SIZE);
    if (out_of_memory_) return false;
    if (!raw) {
      r_.Problem(At("frame at %u", ofs).text, "its header lies past the end of the data file");
      tiling_break_ = ofs;
      return true;
    }
    DecodeFrameHeader(raw, &f.h);
    if (f.h.signature != SQ_FRAME_SIGNATURE) {
      r_.Problem(At("frame at %u", ofs).text,
                 "no frame signature where the frames from 256 lead (%08x)", f.h.signature);
      tiling_break_ = ofs;
      return true;
    }
    const std::uint64_t next = at + fhs_ + f.h.data_size;
    Hash(&f);
    if (out_of_memory_ || !frames_.PushBack(f)) return false;
    if (next > walk_end_) {
      r_.Problem(At("frame at %u", ofs).text, "data_size %u runs past file_end %u", f.h.data_size,
                 walk_end_);
      tiling_break_ = static_cast<std::uint32_t>(walk_end_);
      return true;
    }
    at = next;
  }
  tiling_whole_ = true;
  return true;
}

void QuimbChecker::CheckFrame(const Frame& f) {
  // Named only when there is a problem: most frames have none.
  const auto where = [&f] { return At("frame at %u", f.ofs); };
  if (f.h.frame_kind != SQ_FRAME_MESSAGE && f.h.frame_kind != SQ_FRAME_FREE) {
    r_.Problem(where().text, "frame_kind %u is neither message (0) nor free (1)", f.h.frame_kind);
    return;
  }
  if (f.h.frame_kind != SQ_FRAME_MESSAGE) return;  // a free frame's sizes are stale
  if (f.h.used_size > f.h.data_size)
    r_.Problem(where().text, "used_size %u exceeds data_size %u", f.h.used_size, f.h.data_size);
  if (std::uint64_t{XMSG_SIZE} + f.h.ctrl_size > f.h.used_size)
    r_.Problem(where().text, "used_size %u cannot hold the 238-byte header and ctrl_size %u",
               f.h.used_size, f.h.ctrl_size);
}

Frame* QuimbChecker::Find(std::uint32_t ofs) {
  // Chains and the index mostly follow the file: the few frames after the
  // one found last are looked at first.
  for (std::size_t i = last_found_ + 1; i < frames_.size() && i <= last_found_ + 4; ++i)
    if (frames_[i].ofs == ofs) return &frames_[last_found_ = i];
  std::size_t lo = 0, hi = frames_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (frames_[mid].ofs < ofs)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == frames_.size() || frames_[lo].ofs != ofs) return nullptr;
  last_found_ = lo;
  return &frames_[lo];
}

Frame* QuimbChecker::Reach(std::uint32_t ofs) {
  if (Frame* f = Find(ofs)) return f;
  // Where the tiling held, every frame is known; only past its break can a
  // link lead to a frame not met yet.
  if (tiling_whole_ || ofs < tiling_break_ || ofs >= walk_end_) return nullptr;
  unsigned char raw[SQ_FRAME_HEADER_SIZE];
  Frame f{};
  f.ofs = ofs;
  if (!ReadAt(raw, sizeof raw, ofs, sqd_)) return nullptr;
  DecodeFrameHeader(raw, &f.h);
  if (f.h.signature != SQ_FRAME_SIGNATURE) return nullptr;
  if (!frames_.PushBack(f)) {
    out_of_memory_ = true;
    return nullptr;
  }
  // Keep the offsets ascending.
  std::size_t i = frames_.size() - 1;
  while (i > 0 && frames_[i - 1].ofs > ofs) {
    frames_[i] = frames_[i - 1];
    --i;
  }
  frames_[i] = f;
  CheckFrame(frames_[i]);
  return &frames_[i];
}

const char* KindName(std::uint16_t kind) {
  return kind == SQ_FRAME_MESSAGE ? "message" : kind == SQ_FRAME_FREE ? "free" : "neither";
}

// Follows the chain from head by next_ofs, checking each prev_ofs on the
// way; when that walk breaks, walks back from tail by prev_ofs to reach
// what lies beyond the break.  True when the forward walk met every link
// as it should and ended at tail.
bool QuimbChecker::WalkChain(const char* name, std::uint32_t head, std::uint32_t tail,
                             std::uint16_t kind, byte chain_mark, MemArray<std::uint32_t>* order) {
  bool whole = true;
  std::uint32_t prev = 0;
  std::uint32_t cur = head;
  while (cur != 0) {
    Frame* f = Reach(cur);
    if (!f) {
      if (prev == 0)
        r_.Problem(name, "its head %u is not a frame", cur);
      else
        r_.Problem(At("frame at %u", prev).text, "next_ofs %u on the %s is not a frame", cur, name);
      whole = false;
      break;
    }
    if (f->marks & kSeenForward) {
      r_.Problem(At("frame at %u", prev).text, "next_ofs %u leads back into the %s (a loop)", cur,
                 name);
      whole = false;
      break;
    }
    f->marks |= kSeenForward | chain_mark;
    if (order && !order->PushBack(cur)) {
      out_of_memory_ = true;
      return false;
    }
    if (f->h.prev_ofs != prev)
      r_.Problem(At("frame at %u", cur).text,
                 "prev_ofs is %u, but the frame before it on the %s is %u", f->h.prev_ofs, name,
                 prev);
    if (f->h.frame_kind != kind)
      r_.Problem(At("frame at %u", cur).text, "is on the %s but has frame_kind %u (%s)", name,
                 f->h.frame_kind, KindName(f->h.frame_kind));
    prev = cur;
    cur = f->h.next_ofs;
  }
  if (whole && prev != tail) {
    r_.Problem(name, "ends at %u, but its tail in the base header is %u", prev, tail);
    whole = false;
  }
  if (whole) return true;

  // From the tail back, as far as the links go.
  std::uint32_t next = 0;
  cur = tail;
  while (cur != 0) {
    Frame* f = Reach(cur);
    if (!f) {
      if (next == 0)
        r_.Problem(name, "its tail %u is not a frame", cur);
      else
        r_.Problem(At("frame at %u", next).text, "prev_ofs %u on the %s is not a frame", cur, name);
      break;
    }
    if (f->marks & (kSeenBackward | kSeenForward)) break;  // joined what is known
    f->marks |= kSeenBackward | chain_mark;
    if (f->h.frame_kind != kind)
      r_.Problem(At("frame at %u", cur).text, "is on the %s but has frame_kind %u (%s)", name,
                 f->h.frame_kind, KindName(f->h.frame_kind));
    next = cur;
    cur = f->h.prev_ofs;
  }
  return false;
}

void QuimbChecker::CheckMembership() {
  for (const Frame& f : frames_) {
    const byte on = f.marks & (kOnMsgChain | kOnFreeChain);
    if (on == (kOnMsgChain | kOnFreeChain))
      r_.Problem(At("frame at %u", f.ofs).text, "is on both the message chain and the free chain");
    else if (on == 0)
      r_.Problem(At("frame at %u", f.ofs).text, "is on neither chain");
  }
}

void QuimbChecker::CheckIndexSize(const MemArray<std::uint32_t>& msg_order, bool msg_chain_whole,
                                  std::uint64_t entries) {
  if (sqi_len_ % SQ_INDEX_ENTRY_SIZE != 0)
    r_.Problem("index file", "its length %" PRId64 " is not a multiple of 12", sqi_len_);
  if (entries < base_.msg_count)
    r_.Problem("index file", "holds %" PRIu64 " entries for msg_count %u", entries,
               base_.msg_count);
  if (msg_chain_whole && msg_order.size() != base_.msg_count)
    r_.Problem("message chain", "holds %zu frames, but msg_count is %u", msg_order.size(),
               base_.msg_count);
}

// Where an index entry is reported; made only when there is a problem.
Place EntryPlace(std::uint64_t pos) {
  return At("index entry %" PRIu64 " (message %" PRIu64 ")", pos, pos + 1);
}

// The frame an entry names must be a message whose header hashes to it.
void QuimbChecker::CheckEntryFrame(std::uint64_t pos, const QuimbIndexEntry& entry) {
  const Frame* frame = Reach(entry.frame_ofs);
  if (!frame) {
    r_.Problem(EntryPlace(pos).text, "frame_ofs %u is not a frame", entry.frame_ofs);
    return;
  }
  if (frame->h.frame_kind != SQ_FRAME_MESSAGE) {
    r_.Problem(EntryPlace(pos).text, "frame_ofs %u is not a message frame (frame_kind %u, %s)",
               entry.frame_ofs, frame->h.frame_kind, KindName(frame->h.frame_kind));
    return;
  }
  std::uint32_t expected = frame->hash;
  if (!frame->hashed) {
    unsigned char raw[XMSG_SIZE];
    if (!ReadAt(raw, sizeof raw, std::uint64_t{entry.frame_ofs} + fhs_, sqd_)) {
      r_.Problem(EntryPlace(pos).text, "the message header at frame %u cannot be read",
                 entry.frame_ofs);
      return;
    }
    XMSG header;
    DecodeXmsg(raw, &header);
    expected = IndexHash(header);
  }
  if (entry.to_hash != expected)
    r_.Problem(EntryPlace(pos).text,
               "to_hash %08x does not match the message's addressee and received bit (%08x)",
               entry.to_hash, expected);
}

// Entry pos: empty beyond the count, else a rising uid below next_uid, in
// the chain's order, naming a message frame.
void QuimbChecker::CheckEntry(std::uint64_t pos, const QuimbIndexEntry& entry,
                              const MemArray<std::uint32_t>& msg_order, IndexWalk* walk) {
  if (pos >= base_.msg_count) {
    if (entry.frame_ofs != 0 || entry.uid != 0 || entry.to_hash != 0)
      r_.Problem(At("index entry %" PRIu64, pos).text, "lies beyond msg_count %u but is not empty",
                 base_.msg_count);
    return;
  }
  if (entry.frame_ofs == 0) {
    r_.Problem(EntryPlace(pos).text, "holds no frame");
    return;
  }
  if (entry.uid == 0 || entry.uid <= walk->last_uid)
    r_.Problem(EntryPlace(pos).text, "uid %u does not rise above the previous entry's %u",
               entry.uid, walk->last_uid);
  else if (entry.uid >= base_.next_uid)
    r_.Problem(EntryPlace(pos).text, "uid %u is not below next_uid %u", entry.uid, base_.next_uid);
  if (entry.uid > walk->last_uid) walk->last_uid = entry.uid;
  if (cut_frame_ != 0 && entry.frame_ofs == cut_frame_) cut_message_ = pos + 1;
  if (pos < msg_order.size() && msg_order[pos] != entry.frame_ofs &&
      walk->order_mismatches++ == 0) {
    walk->first_mismatch = pos;
    walk->mismatched_frame = entry.frame_ofs;
  }
  CheckEntryFrame(pos, entry);
}

bool QuimbChecker::CheckIndex(const MemArray<std::uint32_t>& msg_order, bool msg_chain_whole) {
  const std::uint64_t entries = static_cast<std::uint64_t>(sqi_len_) / SQ_INDEX_ENTRY_SIZE;
  CheckIndexSize(msg_order, msg_chain_whole, entries);
  // A block at a time: a sparse index may claim gigabytes.
  constexpr std::uint64_t kBlockEntries = 4096;
  MemPtr<unsigned char> block(
      static_cast<unsigned char*>(MemAlloc(kBlockEntries * SQ_INDEX_ENTRY_SIZE)));
  if (!block) return false;
  IndexWalk walk;
  for (std::uint64_t first = 0; first < entries; first += kBlockEntries) {
    const std::uint64_t count = std::min(kBlockEntries, entries - first);
    if (!ReadAt(block.get(), count * SQ_INDEX_ENTRY_SIZE, first * SQ_INDEX_ENTRY_SIZE, sqi_)) {
      r_.Problem("index file", "cannot be read");
      return true;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      QuimbIndexEntry entry;
      DecodeIndexEntry(block.get() + i * SQ_INDEX_ENTRY_SIZE, &entry);
      CheckEntry(first + i, entry, msg_order, &walk);
    }
  }
  if (walk.order_mismatches) {
    const std::uint64_t pos = walk.first_mismatch;
    r_.Problem(EntryPlace(pos).text, "names frame %u, but the message chain has frame %u there%s",
               walk.mismatched_frame, msg_order[pos],
               walk.order_mismatches > 1 ? " (and later entries disagree too)" : "");
  }
  return true;
}

void QuimbChecker::FindCutFrame() {
  if (!data_cut_) return;
  for (const Frame& f : frames_) {
    const std::uint64_t end = std::uint64_t{f.ofs} + fhs_ + f.h.data_size;
    if (f.ofs < sqd_len_ && end > static_cast<std::uint64_t>(sqd_len_)) cut_frame_ = f.ofs;
  }
}

void QuimbChecker::ReportCut() {
  if (!data_cut_) return;
  if (cut_frame_ == 0)
    r_.Problem("data file", "ends at %" PRId64 ", before file_end %u", sqd_len_, base_.file_end);
  else if (cut_message_ == 0)
    r_.Problem("data file", "ends at %" PRId64 ", before file_end %u, inside the frame at %u",
               sqd_len_, base_.file_end, cut_frame_);
  else
    r_.Problem("data file",
               "ends at %" PRId64 ", before file_end %u, inside the frame at %u (message %" PRIu64
               ")",
               sqd_len_, base_.file_end, cut_frame_, cut_message_);
}

int QuimbChecker::Run() {
  sqd_len_ = sys::FileLength(sqd_);
  sqi_len_ = sys::FileLength(sqi_);
  if (sqd_len_ < 0 || sqi_len_ < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  data_.set_length(static_cast<std::uint64_t>(sqd_len_));
  if (!CheckBaseHeader()) {
    if (!read_failed_) return 0;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (!TileFrames()) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (const Frame& f : frames_) CheckFrame(f);
  FindCutFrame();

  MemArray<std::uint32_t> msg_order;
  const bool msg_whole = WalkChain("message chain", base_.msg_head, base_.msg_tail,
                                   SQ_FRAME_MESSAGE, kOnMsgChain, &msg_order);
  for (Frame& f : frames_) f.marks &= static_cast<byte>(~(kSeenForward | kSeenBackward));
  WalkChain("free chain", base_.free_head, base_.free_tail, SQ_FRAME_FREE, kOnFreeChain, nullptr);
  if (out_of_memory_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  CheckMembership();
  if (!CheckIndex(msg_order, msg_whole) || out_of_memory_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  ReportCut();
  if (read_failed_) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

}  // namespace

sdword QuimbCheckArea(const char* path, Reporter& reporter) {
  const int pending = PendingJob(path, ".sqd", reporter);
  if (pending != 0) return pending < 0 ? -1 : reporter.count();
  MemPtr<char> sqd_name = FileName(path, ".sqd");
  MemPtr<char> sqi_name = FileName(path, ".sqi");
  if (!sqd_name || !sqi_name) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  Fd sqd(sys::Open(sqd_name.get(), sys::kRead));
  Fd sqi(sys::Open(sqi_name.get(), sys::kRead));
  if (sqd.get() < 0 || sqi.get() < 0) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  QuimbChecker checker(sqd.get(), sqi.get(), reporter);
  if (checker.Run() < 0) return -1;
  return reporter.count();
}

}  // namespace purlex::check
