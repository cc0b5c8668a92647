// Repair of a JAM base: the index rebuilt from the headers.  The headers
// are found by walking the .jhr from offset 1024 and, where that breaks,
// by searching for the header signature; every live header is kept under
// the number it carries (of two with one number, the later in the file: a
// grown header is appended; the earlier is marked deleted), active_msgs is
// recounted, and a header whose text lies outside the .jdt is kept with an
// empty text and reported.  The headers stay where they stand and only
// those that change are written, after the originals are copied beside
// them (BASE.jhr.bak ...); the texts and the .jlr are not touched.  Only
// texts that overlap make the base be written anew, as pack writes it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_maint.h"
#include "msgbase/jam/jam_reindex.h"
#include "msgbase/maint/read_window.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

constexpr std::uint32_t kHeaderMax = 1u << 20;

struct Found {
  Kept k;
  std::uint32_t number;
  std::uint32_t attribute;
};

char* Where(char (&buf)[48], std::uint64_t ofs) {
  std::snprintf(buf, sizeof buf, "header at %" PRIu64, ofs);
  return buf;
}

// The header at ofs when a whole one stands there: its size and what the
// index needs of it.  -1 on a read error.  Headers are read through the
// window; one larger than it goes through buf.
int HeaderAt(JamFiles& f, maint::ReadWindow& jhr, std::uint64_t ofs, unsigned char* buf,
             MsgHeader* h, std::uint32_t* size, std::uint32_t* to_crc) {
  const std::uint64_t end = f.len(kJhr);
  if (ofs + kFixedHeaderSize > end) return 0;
  const unsigned char* fixed = jhr.Get(ofs, kFixedHeaderSize);
  if (!fixed) return -1;
  if (!DecodeMsgHeader(fixed, h) || h->subfield_len > kHeaderMax ||
      ofs + kFixedHeaderSize + h->subfield_len > end)
    return 0;
  const unsigned char* bytes = buf + kFixedHeaderSize;
  if (kFixedHeaderSize + h->subfield_len <= maint::ReadWindow::kSize) {
    const unsigned char* whole = jhr.Get(ofs, kFixedHeaderSize + h->subfield_len);
    if (!whole) return -1;
    bytes = whole + kFixedHeaderSize;
  } else if (ReadAt(f.fd(kJhr), buf + kFixedHeaderSize, h->subfield_len, ofs + kFixedHeaderSize) !=
             0) {
    return -1;
  }
  const std::span<const unsigned char> sub(bytes, h->subfield_len);
  if (!SubfieldsAgree(sub)) return 0;
  *size = kFixedHeaderSize + h->subfield_len;
  *to_crc = Crc("");
  SubfieldWalk walk(sub);
  for (SubfieldView v; walk.Next(&v);)
    if (v.lo_id == kReceiverName) *to_crc = Crc(v.data);
  return 1;
}

// Every live header of the .jhr with the number it carries.
int Walk(JamFiles& f, std::uint32_t base_num, MemArray<Found>* found, maint::Job& job) {
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kFixedHeaderSize + kHeaderMax)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const std::uint64_t end = f.len(kJhr);
  maint::ReadWindow jhr(f.fd(kJhr), end);
  char where[48];
  for (std::uint64_t at = kBaseHeaderSize; at < end;) {
    MsgHeader h;
    std::uint32_t size = 0, to_crc = 0;
    const int got = HeaderAt(f, jhr, at, buf.get(), &h, &size, &to_crc);
    if (got < 0) return -1;
    if (got == 0) {
      bool failed = false;
      const std::uint64_t next = maint::NextSignature(f.fd(kJhr), at + 1, end, kSignature, &failed);
      if (failed) return -1;
      job.Line(MAINT_LINE_DROPPED, Where(where, at), "no header here: %" PRIu64 " bytes left out",
               next - at);
      ++job.result().dropped;
      at = next;
      continue;
    }
    job.Progress(at, end);
    if (!(h.attribute & kDeleted)) {
      if (h.message_number < base_num) {
        job.Line(MAINT_LINE_DROPPED, Where(where, at),
                 "its number %" PRIu32 " lies below base_msg_num %" PRIu32 ": left out",
                 h.message_number, base_num);
        ++job.result().dropped;
      } else {
        const bool outside = std::uint64_t{h.offset} + h.txt_len > f.len(kJdt);
        const Kept k{h.message_number - base_num,
                     to_crc,
                     static_cast<std::uint32_t>(at),
                     size,
                     h.offset,
                     h.txt_len,
                     outside};
        if (!found->PushBack(Found{k, h.message_number, h.attribute})) {
          SetError(ERR_NO_MEMORY);
          return -1;
        }
      }
    }
    at += size;
  }
  return 0;
}

// One header per number, the later of two; reported as they go.
int Choose(MemArray<Found>& found, MemArray<Kept>* kept, MemArray<Superseded>* superseded,
           maint::Job& job) {
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.number < b.number; });
  char where[48];
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& x = found[i];
    if (i + 1 < found.size() && found[i + 1].number == x.number) {
      job.Line(MAINT_LINE_DROPPED, Where(where, x.k.header_ofs),
               "a later header has its number %" PRIu32 ": marked deleted", x.number);
      ++job.result().dropped;
      if (!superseded->PushBack(Superseded{x.k.header_ofs, x.attribute})) {
        SetError(ERR_NO_MEMORY);
        return -1;
      }
      continue;
    }
    if (x.k.drop_text) {
      job.Line(MAINT_LINE_MENDED, Where(where, x.k.header_ofs),
               "message %" PRIu32 ": its text lies outside the .jdt: kept with an empty text",
               x.number);
      ++job.result().mended;
    }
    if (!kept->PushBack(x.k)) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
  }
  return 0;
}

// In place; written anew, as pack writes it, where texts overlap.
int Write(JamFiles& f, const unsigned char* raw, std::size_t records, const MemArray<Kept>& kept,
          const MemArray<Superseded>& superseded, std::uint32_t base_num, maint::Job& job,
          std::uint64_t* after) {
  const int overlap = TextsOverlap(kept);
  if (overlap < 0) return -1;
  if (overlap == 0) return ReindexInPlace(f, raw, records, kept, superseded, job, after);
  job.Line(MAINT_LINE_NOTE, f.name(kJdt), "texts overlap: the base is written anew");
  for (int k : {kJhr, kJdt, kJdx})
    if (f.fd(k) >= 0 && maint::BackupFile(f.fd(k), f.len(k), f.name(k), job) != 0) return -1;
  return WriteBase(f, raw, records, kept, 0, base_num, false, after);
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::maint {

int JamRepair(const char* path, word type, Job& job) {
  using namespace purlex::jam;
  JamFiles f;
  if (f.Open(path, job) != 0) return -1;
  const sdword found_damage = Examine(path, type, MAINT_LINE_NOTE, job);
  if (found_damage < 0) return -1;
  if (found_damage == 0) {
    job.Line(MAINT_LINE_NOTE, path, "no damage found: nothing to repair");
    return 0;
  }
  unsigned char raw[kBaseHeaderSize] = {};
  BaseHeader base;
  if (f.len(kJhr) < kBaseHeaderSize || ReadAt(f.fd(kJhr), raw, sizeof raw, 0) != 0 ||
      !DecodeBaseHeader(raw, &base)) {
    std::memset(raw, 0, sizeof raw);
    base = NewBaseHeader(static_cast<std::uint32_t>(sys::Now()));
    job.Line(MAINT_LINE_MENDED, "base header", "no JAM base header: a new one");
    ++job.result().mended;
  }
  if (base.base_msg_num == 0) base.base_msg_num = 1;
  MemArray<Found> found;
  MemArray<Kept> kept;
  MemArray<Superseded> superseded;
  if (Walk(f, base.base_msg_num, &found, job) != 0 || Choose(found, &kept, &superseded, job) != 0)
    return -1;
  // Every number up to the highest ever given keeps its record.
  std::size_t records = static_cast<std::size_t>(f.len(kJdx) / kIndexRecordSize);
  if (!kept.empty()) records = std::max<std::size_t>(records, kept[kept.size() - 1].record + 1);
  base.active_msgs = static_cast<std::uint32_t>(kept.size());
  ++base.mod_counter;
  EncodeBaseHeader(base, raw);
  MSGMAINTRESULT& r = job.result();
  r.kept = base.active_msgs;
  ++r.mended;  // the index and the count
  if (job.dry_run()) return 0;
  std::uint64_t after = 0;
  if (Write(f, raw, records, kept, superseded, base.base_msg_num, job, &after) != 0) return -1;
  r.bytes_after = after;
  // The check builds its own picture of the base: this one goes first.
  found.Release();
  kept.Release();
  superseded.Release();
  const sdword left = Examine(path, type, MAINT_LINE_DAMAGE, job);
  if (left < 0) return -1;
  r.damage_left = static_cast<dword>(left);
  return 0;
}

}  // namespace purlex::maint
