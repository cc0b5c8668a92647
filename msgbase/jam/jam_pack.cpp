// Pack of a JAM base: deleted headers, and texts no live header uses, are
// dropped; the live headers and their texts are written anew in number
// order.  Numbers are kept: an empty index record stands for every number
// up to the highest ever given (deleted ones at the end included), so no
// number is handed out twice; only leading numbers go, by raising
// base_msg_num.  The .jlr is not touched.  Renumber is the same with the
// live messages numbered 1..n: the numbers in the headers, their reply
// links and the .jlr's last-read numbers move with them.  The new files
// reach the area through the journal, under the lock on byte 0 of the .jhr.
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

int Damage(maint::Job& job, std::uint32_t number, const char* why) {
  char where[48];
  std::snprintf(where, sizeof where, "message %" PRIu32, number);
  job.Line(MAINT_LINE_DAMAGE, where, "%s: run repair", why);
  SetError(ERR_BAD_FILE);
  return -1;
}

// The live messages by index record, and the count of records; -1 on
// damage (reported).
int Collect(JamFiles& f, const BaseHeader& base, std::size_t* records_out, MemArray<Kept>* kept,
            maint::Job& job) {
  const std::uint64_t records = f.len(kJdx) / kIndexRecordSize;
  if (records > 0xFFFFFFFFu || !kept->Reserve(records ? static_cast<std::size_t>(records) : 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  *records_out = static_cast<std::size_t>(records);
  maint::ReadWindow jdx(f.fd(kJdx), f.len(kJdx)), jhr(f.fd(kJhr), f.len(kJhr));
  for (std::uint32_t i = 0; i < records; ++i) {
    const unsigned char* raw = jdx.Get(std::uint64_t{i} * kIndexRecordSize, kIndexRecordSize);
    if (!raw) return -1;
    const IndexRecord r = DecodeIndexRecord(raw);
    job.Progress(i + 1, records);
    if (r.header_offset == kNoHeader) continue;
    const std::uint32_t number = base.base_msg_num + i;
    MsgHeader h;
    if (r.header_offset < kBaseHeaderSize ||
        std::uint64_t{r.header_offset} + kFixedHeaderSize > f.len(kJhr))
      return Damage(job, number, "its index record points outside the headers");
    if (!(raw = jhr.Get(r.header_offset, kFixedHeaderSize))) return -1;
    if (!DecodeMsgHeader(raw, &h)) return Damage(job, number, "no header where its index points");
    if (h.attribute & kDeleted) continue;
    const std::uint64_t size = std::uint64_t{kFixedHeaderSize} + h.subfield_len;
    if (size > kHeaderMax || r.header_offset + size > f.len(kJhr))
      return Damage(job, number, "its subfields run past the end of the .jhr");
    if (std::uint64_t{h.offset} + h.txt_len > f.len(kJdt))
      return Damage(job, number, "its text lies outside the .jdt");
    kept->PushBack(Kept{i, r.to_crc, r.header_offset, static_cast<std::uint32_t>(size), h.offset,
                        h.txt_len, false});
  }
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::jam {
namespace {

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
  std::size_t records = 0;
  MemArray<Kept> kept;
  if (Collect(f, base, &records, &kept, job) != 0) return -1;
  // Numbers before the first live message go; with none live, all go and
  // base_msg_num keeps the next number where it was.
  const auto leading = static_cast<std::uint32_t>(kept.empty() ? records : kept[0].record);
  const std::uint32_t old_base = base.base_msg_num;
  base.base_msg_num = renumber ? 1 : base.base_msg_num + leading;
  base.active_msgs = static_cast<std::uint32_t>(kept.size());
  ++base.mod_counter;
  EncodeBaseHeader(base, raw);
  MSGMAINTRESULT& r = job.result();
  r.kept = base.active_msgs;
  std::uint64_t after = 0;
  if (!job.dry_run() && WriteBase(f, raw, records, kept, leading, old_base, renumber, &after) != 0)
    return -1;
  r.bytes_after = job.dry_run() ? r.bytes_before : after;
  job.Line(MAINT_LINE_NOTE, path, "%s %u messages; the lowest number is %" PRIu32,
           job.dry_run() ? "would keep" : "kept", base.active_msgs, base.base_msg_num);
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::maint {

int JamPack(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, false); }
int JamRenumber(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, true); }

}  // namespace purlex::maint
