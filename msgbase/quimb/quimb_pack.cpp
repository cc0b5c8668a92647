// Pack of a Quimb base: the frames of its messages rewritten in message
// order from offset 256, each just the size of its data; free frames and
// space no chain reaches are dropped.  Numbers, UIDs, headers, control
// information and texts stay as they are, and so do next_uid, the mark and
// the limit.  A base whose index leads to anything but sound message
// frames, no two of them sharing a byte, in the order of the message
// chain, is left alone: that is the work of repair.  Copied twice, one
// message would stand under two numbers; left out, it would be lost.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/maint/read_window.h"
#include "msgbase/quimb/quimb_claims.h"
#include "msgbase/quimb/quimb_maint.h"

namespace purlex::quimb {
namespace {

// Index entries read in one go.
constexpr std::size_t kIndexBlock = 4096;

// The furthest a frame of a base can reach: file_end is 32 bits.
constexpr std::uint64_t kAddressable = 0xFFFFFFFFu;

// Why the frame at ofs cannot be packed as message `number`, or null.
const char* Unsound(const QuimbFrameHeader& f, std::uint32_t ofs, std::uint64_t sqd_len) {
  if (ofs < SQ_BASE_HEADER_SIZE) return "names a frame inside the base header";
  if (f.signature != SQ_FRAME_SIGNATURE) return "names a place that holds no frame";
  if (f.frame_kind != SQ_FRAME_MESSAGE) return "names a frame that is not a message frame";
  if (f.used_size > f.data_size || std::uint64_t{XMSG_SIZE} + f.ctrl_size > f.used_size)
    return "names a frame whose sizes contradict each other";
  if (std::uint64_t{ofs} + SQ_FRAME_HEADER_SIZE + f.used_size > sqd_len)
    return "names a frame that runs past the end of the data file";
  if (std::uint64_t{ofs} + SQ_FRAME_HEADER_SIZE + f.used_size > kAddressable)
    return "names a frame that runs past the 4 GiB a base can address";
  return nullptr;
}

// A report line that the index entry of message `number` names the
// frame at ofs, which is not one pack can copy; ERR_BAD_FILE.
int Refuse(maint::Job& job, std::uint32_t number, const char* why, std::uint32_t ofs) {
  char where[64];
  std::snprintf(where, sizeof where, "message %" PRIu32, number);
  job.Line(MAINT_LINE_DAMAGE, where, "its index entry %s (offset %" PRIu32 "): run repair", why,
           ofs);
  SetError(ERR_BAD_FILE);
  return -1;
}

constexpr const char* kShared = "names a frame that shares bytes with another message's frame";

// Whether the index names a sound message frame as message `number`; a
// report line and ERR_BAD_FILE when it does not.
int CheckFrame(maint::ReadWindow& frames, const QuimbIndexEntry& e, std::uint32_t number,
               std::uint64_t sqd_len, QuimbFrameHeader* f, maint::Job& job) {
  static constexpr unsigned char kNoFrame[SQ_FRAME_HEADER_SIZE] = {};
  const unsigned char* raw =
      e.frame_ofs >= SQ_BASE_HEADER_SIZE ? frames.Get(e.frame_ofs, SQ_FRAME_HEADER_SIZE) : nullptr;
  if (!raw && msgbaseerr == ERR_NO_MEMORY) return -1;
  DecodeFrameHeader(raw ? raw : kNoFrame, f);
  const char* why = Unsound(*f, e.frame_ofs, sqd_len);
  return why ? Refuse(job, number, why, e.frame_ofs) : 0;
}

// Calls fn(entry, number) for the first `count` entries of the index, in
// order, reading a block of them at a time.  -1 with msgbaseerr.
template <class Fn>
int ForEachEntry(BaseFiles& files, std::uint32_t count, Fn fn) {
  MemPtr<unsigned char> block(
      static_cast<unsigned char*>(MemAlloc(kIndexBlock * SQ_INDEX_ENTRY_SIZE)));
  if (!block) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (std::uint32_t first = 0; first < count; first += kIndexBlock) {
    const std::uint32_t n =
        count - first < kIndexBlock ? count - first : static_cast<std::uint32_t>(kIndexBlock);
    if (ReadExact(files.sqi(), block.get(), std::size_t{n} * SQ_INDEX_ENTRY_SIZE,
                  std::uint64_t{first} * SQ_INDEX_ENTRY_SIZE) != 0)
      return -1;
    for (std::uint32_t k = 0; k < n; ++k) {
      QuimbIndexEntry e;
      DecodeIndexEntry(block.get() + std::size_t{k} * SQ_INDEX_ENTRY_SIZE, &e);
      if (fn(e, first + k + 1) != 0) return -1;
    }
  }
  return 0;
}

// Where the frame at ofs ends, by the used size pack copies.
std::uint64_t FrameEnd(std::uint32_t ofs, const QuimbFrameHeader& f) {
  return std::uint64_t{ofs} + SQ_FRAME_HEADER_SIZE + f.used_size;
}

// Whether a frame signature starts anywhere in the frame's last slot
// before its end.  -1 with msgbaseerr when the bytes cannot be read.
int TailSignature(maint::ReadWindow& frames, std::uint64_t end, std::uint64_t sqd_len) {
  const std::uint64_t from = (end - 1) / 256 * 256;
  const std::uint64_t to = end + 3 < sqd_len ? end + 3 : sqd_len;
  const auto n = static_cast<std::size_t>(to - from);
  const unsigned char* tail = frames.Get(from, n);
  if (!tail) return -1;
  static constexpr unsigned char kSig[] = {
      SQ_FRAME_SIGNATURE & 0xFF, (SQ_FRAME_SIGNATURE >> 8) & 0xFF,
      (SQ_FRAME_SIGNATURE >> 16) & 0xFF, SQ_FRAME_SIGNATURE >> 24};
  return memmem(tail, n, kSig, sizeof kSig) != nullptr ? 1 : 0;
}

// Settles the slots the claims left unsure with a walk of the first
// `upto` messages' frames, all of them found sound already.
int SettleClaims(BaseFiles& files, std::uint32_t upto, FrameClaims& claims, maint::Job& job) {
  claims.BeginSettling();
  auto meet = [&](const QuimbIndexEntry& e, std::uint32_t number) {
    unsigned char raw[SQ_FRAME_HEADER_SIZE];
    if (ReadExact(files.sqd(), raw, sizeof raw, e.frame_ofs) != 0) return -1;
    QuimbFrameHeader f;
    DecodeFrameHeader(raw, &f);
    claims.Meet(e.frame_ofs, FrameEnd(e.frame_ofs, f), number);
    return 0;
  };
  if (ForEachEntry(files, upto, meet) != 0) return -1;
  std::uint32_t ofs = 0;
  const std::uint32_t number = claims.Settle(&ofs);
  return number ? Refuse(job, number, kShared, ofs) : 0;
}

// The message chain met beside the index: a message frame that only the
// chain reaches is mail repair would keep and pack would drop, so the two
// must lead through the same frames in the same order.  The first
// disagreement is told only once no frame is found shared, the graver
// damage.
class ChainFollow {
 public:
  explicit ChainFollow(std::uint32_t head) : next_(head) {}
  void Meet(const QuimbIndexEntry& e, std::uint32_t number, const QuimbFrameHeader& f) {
    if (!number_ && e.frame_ofs != next_) {
      number_ = number;
      ofs_ = e.frame_ofs;
    }
    next_ = f.next_ofs;
  }
  // 0 when the chain and the index agree; a report line and -1 when not.
  int Verdict(maint::Job& job) const {
    if (number_)
      return Refuse(job, number_, "names a frame the message chain does not hold there", ofs_);
    if (next_ == 0) return 0;
    job.Line(MAINT_LINE_DAMAGE, "message chain",
             "goes on past the last message of the index, to the frame at %" PRIu32 ": run repair",
             next_);
    SetError(ERR_BAD_FILE);
    return -1;
  }

 private:
  std::uint32_t next_;
  std::uint32_t number_ = 0, ofs_ = 0;
};

// The messages of the index in their order, each checked for a sound frame
// that shares no bytes with another and stands where the message chain has
// it, and handed to `out` as it is read: nothing but a block of the index
// and the claims is held.  -1 with msgbaseerr (ERR_BAD_FILE and a report
// line on damage).
int PackMessages(BaseFiles& files, const QuimbBaseHeader& base, maint::ReadWindow& frames,
                 BaseWriter& out, maint::Job& job) {
  const std::uint32_t count = base.msg_count;
  ChainFollow chain(base.msg_head);
  FrameClaims claims;
  // Beyond what a base addresses no frame is claimed: a data file grown
  // past it costs no more bits.
  if (claims.Init(files.sqd_len() < kAddressable ? files.sqd_len() : kAddressable) != 0) return -1;
  auto pack = [&](const QuimbIndexEntry& e, std::uint32_t number) {
    QuimbFrameHeader f;
    if (CheckFrame(frames, e, number, files.sqd_len(), &f, job) != 0 ||
        out.Add(KeptMessage{e.frame_ofs, f.used_size, f.ctrl_size, e.uid, e.to_hash}) != 0)
      return -1;
    chain.Meet(e, number, f);
    const std::uint64_t end = FrameEnd(e.frame_ofs, f);
    const int tail = TailSignature(frames, end, files.sqd_len());
    if (tail < 0) return -1;
    if (claims.Claim(e.frame_ofs, end, tail != 0) == FrameClaims::kShared)
      return Refuse(job, number, kShared, e.frame_ofs);
    return claims.UnsureFull() ? SettleClaims(files, number, claims, job) : 0;
  };
  if (ForEachEntry(files, count, pack) != 0) return -1;
  if (claims.Unsure() && SettleClaims(files, count, claims, job) != 0) return -1;
  return chain.Verdict(job);
}

// The base header, if pack can trust it and the index holds every message
// it counts.  -1 with msgbaseerr (ERR_BAD_FILE and a report line on damage).
int ReadHeader(BaseFiles& files, QuimbBaseHeader* base, maint::Job& job) {
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  if (files.sqd_len() < SQ_BASE_HEADER_SIZE || ReadExact(files.sqd(), raw, sizeof raw, 0) != 0) {
    job.Line(MAINT_LINE_DAMAGE, "base header", "the data file holds no whole header: run repair");
    SetError(ERR_BAD_FILE);
    return -1;
  }
  DecodeBaseHeader(raw, base);
  if (base->frame_header_size != SQ_FRAME_HEADER_SIZE) {
    job.Line(MAINT_LINE_DAMAGE, "base header", "frame_header_size is %u, not 28: run repair",
             base->frame_header_size);
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (files.sqi_len() / SQ_INDEX_ENTRY_SIZE < base->msg_count) {
    job.Line(MAINT_LINE_DAMAGE, "index file",
             "holds fewer entries than the %u messages of the base: run repair", base->msg_count);
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace purlex::quimb

namespace purlex::maint {

int QuimbPack(const char* path, word /*type*/, Job& job) {
  using namespace purlex::quimb;
  BaseFiles files;
  if (files.Open(path, true, job) != 0) return -1;
  QuimbBaseHeader base;
  if (ReadHeader(files, &base, job) != 0) return -1;
  // A damaged frame found late still leaves the base alone: the journal
  // is committed only after the last message.
  maint::ReadWindow frames(files.sqd(), files.sqd_len());
  BaseWriter out(files, frames, base.msg_count, job, !job.dry_run());
  std::uint64_t after = 0;
  if (out.Begin(BaseWriter::kMoves) != 0 || PackMessages(files, base, frames, out, job) != 0 ||
      out.End(base, &after) != 0)
    return -1;
  MSGMAINTRESULT& r = job.result();
  r.kept = base.msg_count;
  r.bytes_after = after;
  job.Line(MAINT_LINE_NOTE, path, "%s %" PRIu32 " messages in %llu bytes, %llu bytes before",
           job.dry_run() ? "would keep" : "kept", base.msg_count,
           static_cast<unsigned long long>(after), static_cast<unsigned long long>(r.bytes_before));
  return 0;
}

}  // namespace purlex::maint
