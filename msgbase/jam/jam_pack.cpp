// Pack of a JAM base: deleted headers, and texts no live header uses, are
// dropped; the live headers and their texts are written anew in number
// order, streamed from the index as it is walked.  Numbers are kept: an empty index record stands
// for every number up to the highest ever given (deleted ones at the end included), so no number is
// handed out twice; only leading numbers go, by raising base_msg_num.  The .jlr is not touched.
// Renumber is the same with the live messages numbered 1..n: the numbers in the headers, their
// reply links and the .jlr's last-read numbers move with them.  The new files reach the area
// through the journal, under the lock on byte 0 of the .jhr.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_maint.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/maint.h"
#include "msgbase/maint/read_window.h"
#include "support/codec.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::jam {
namespace {

// A header record larger than this is damage, not a message.
constexpr std::uint32_t kHeaderMax = 1u << 20;

int Fail(word err) {
  SetError(err);
  return -1;
}

int Damage(maint::Job& job, std::uint32_t number, const char* why) {
  char where[48];
  std::snprintf(where, sizeof where, "message %" PRIu32, number);
  job.Line(MAINT_LINE_DAMAGE, where, "%s: run repair", why);
  SetError(ERR_BAD_FILE);
  return -1;
}

// The live messages in index order, each header checked as it is met:
// damage found at the last one still leaves the base untouched.
class IndexWalk : public KeptSource {
 public:
  IndexWalk(JamFiles& f, const BaseHeader& base, maint::Job& job)
      : f_(f),
        base_(base),
        job_(job),
        jdx_(f.fd(kJdx), f.len(kJdx)),
        jhr_(f.fd(kJhr), f.len(kJhr), kJumpRead),
        records_(f.len(kJdx) / kIndexRecordSize) {}
  std::uint64_t records() const { return records_; }
  int Next(Kept* k) override;
  const unsigned char* Header(const Kept& k) override {
    return jhr_.Get(k.header_ofs, k.header_size);
  }

 private:
  JamFiles& f_;
  const BaseHeader& base_;
  maint::Job& job_;
  maint::ReadWindow jdx_, jhr_;
  const std::uint64_t records_;
  std::uint64_t next_ = 0;
};

int IndexWalk::Next(Kept* k) {
  for (; next_ < records_; ++next_) {
    const auto i = static_cast<std::uint32_t>(next_);
    const unsigned char* raw = jdx_.Get(next_ * kIndexRecordSize, kIndexRecordSize);
    if (!raw) return -1;
    const IndexRecord r = DecodeIndexRecord(raw);
    job_.Progress(next_ + 1, records_);
    if (r.header_offset == kNoHeader) continue;
    const std::uint32_t number = base_.base_msg_num + i;
    MsgHeader h;
    if (r.header_offset < kBaseHeaderSize ||
        std::uint64_t{r.header_offset} + kFixedHeaderSize > f_.len(kJhr))
      return Damage(job_, number, "its index record points outside the headers");
    if (!(raw = jhr_.Get(r.header_offset, kFixedHeaderSize))) return -1;
    if (!DecodeMsgHeader(raw, &h)) return Damage(job_, number, "no header where its index points");
    if (h.attribute & kDeleted) continue;
    const std::uint64_t size = std::uint64_t{kFixedHeaderSize} + h.subfield_len;
    if (size > kHeaderMax || r.header_offset + size > f_.len(kJhr))
      return Damage(job_, number, "its subfields run past the end of the .jhr");
    if (std::uint64_t{h.offset} + h.txt_len > f_.len(kJdt))
      return Damage(job_, number, "its text lies outside the .jdt");
    *k = Kept{i,         r.to_crc, r.header_offset, static_cast<std::uint32_t>(size), h.offset,
              h.txt_len, false};
    ++next_;
    return 1;
  }
  return 0;
}

// Which records are live, for renumbering: a walk of its own before the
// one that writes.
int FindLive(JamFiles& f, const BaseHeader& base, maint::Job& job, LiveSet* live) {
  IndexWalk walk(f, base, job);
  if (walk.records() > 0xFFFFFFFFu) return Fail(ERR_NO_MEMORY);
  if (live->Init(static_cast<std::size_t>(walk.records())) != 0) return -1;
  Kept k;
  int got;
  while ((got = walk.Next(&k)) > 0) live->Add(k.record);
  live->Seal();
  return got;
}

// What a pack would keep, without a byte written.
int DryRun(JamFiles& f, const BaseHeader& base, bool renumber, maint::Job& job, Written* out) {
  IndexWalk walk(f, base, job);
  Kept k;
  int got;
  out->kept = 0;
  out->base_msg_num = renumber ? 1 : base.base_msg_num + static_cast<std::uint32_t>(walk.records());
  while ((got = walk.Next(&k)) > 0)
    if (out->kept++ == 0 && !renumber) out->base_msg_num = base.base_msg_num + k.record;
  out->bytes = job.result().bytes_before;
  return got;
}

int Rebuild(const char* path, maint::Job& job, bool renumber) {
  JamFiles f;
  if (f.Open(path, job) != 0) return -1;
  unsigned char raw[kBaseHeaderSize];
  BaseHeader base;
  if (f.len(kJhr) < kBaseHeaderSize || ReadAt(f.fd(kJhr), raw, sizeof raw, 0) != 0 ||
      !DecodeBaseHeader(raw, &base)) {
    job.Line(MAINT_LINE_DAMAGE, "base header", "the .jhr holds no JAM base header: run repair");
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (f.len(kJdx) / kIndexRecordSize > 0xFFFFFFFFu) return Fail(ERR_NO_MEMORY);
  Written w;
  if (job.dry_run()) {
    if (DryRun(f, base, renumber, job, &w) != 0) return -1;
  } else {
    LiveSet live;
    if (renumber && FindLive(f, base, job, &live) != 0) return -1;
    ++base.mod_counter;
    EncodeBaseHeader(base, raw);
    IndexWalk walk(f, base, job);
    const Numbering how{static_cast<std::size_t>(walk.records()), base.base_msg_num, true,
                        renumber ? &live : nullptr};
    if (WriteBase(f, raw, how, walk, &w) != 0) return -1;
  }
  MSGMAINTRESULT& r = job.result();
  r.kept = w.kept;
  r.bytes_after = w.bytes;
  job.Line(MAINT_LINE_NOTE, path, "%s %u messages; the lowest number is %" PRIu32,
           job.dry_run() ? "would keep" : "kept", w.kept, w.base_msg_num);
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::maint {

int JamPack(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, false); }
int JamRenumber(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, true); }

}  // namespace purlex::maint
