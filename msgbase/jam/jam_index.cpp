// Numbers, index records and headers: message n is index record
// n - base_msg_num, which names where its header starts in the .jhr.
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

// Brings the block that holds record rec into memory.
int LoadIndexBlock(MSG* area, std::uint32_t rec) {
  JamAreaState& st = St(area);
  const std::uint32_t first = rec / kIndexBlock * kIndexBlock;
  std::uint32_t count = st.index_records - first;
  if (count > kIndexBlock) count = kIndexBlock;
  if (!st.index_block.Resize(std::size_t{count} * kIndexRecordSize)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const std::int64_t got = sys::PRead(st.fd[kJdx], st.index_block.data(), st.index_block.size(),
                                      std::uint64_t{first} * kIndexRecordSize);
  if (got < 0) {
    st.index_valid = false;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  st.index_first = first;
  st.index_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(got) / kIndexRecordSize);
  st.index_counter = st.base.mod_counter;
  st.index_valid = true;
  return 0;
}

// The bytes of the .jhr from offset on, at least `need` of them (a
// header's fixed part and the usual read-ahead when 0) unless the file
// ends first: from the header block, read anew from offset when it does
// not hold them.  *out points into the block.  The count, or -1
// (ERR_BAD_FILE).
std::int64_t HeaderBytes(JamAreaState& st, std::uint64_t offset, bool fresh, std::uint32_t need,
                         const unsigned char** out) {
  if (need == 0) need = kFixedHeaderSize + kHeaderReadAhead;
  const std::uint64_t end = st.hdr_first + st.hdr_len;
  const bool held = !fresh && st.hdr_valid && st.hdr_counter == st.base.mod_counter &&
                    offset >= st.hdr_first && offset < end && (end - offset >= need || st.hdr_eof);
  if (!held) {
    // A second step back in a row walks down the file (a purge goes from
    // the highest number down): it gets the block that ends where it does.
    const bool back = st.hdr_valid && offset < st.hdr_first;
    const bool down = back && st.hdr_going_down;
    st.hdr_going_down = back;
    std::uint64_t start = offset;
    if (down) start = offset + need > kHeaderBlock ? offset + need - kHeaderBlock : 0;
    st.hdr_valid = false;
    const std::int64_t got = sys::PRead(st.fd[kJhr], st.hdr_block.data(), kHeaderBlock, start);
    if (got < 0) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    st.hdr_len = static_cast<std::uint32_t>(got);
    st.hdr_first = start;
    if (start + st.hdr_len < offset) {  // the file ends before offset
      st.hdr_first = offset;
      st.hdr_len = 0;
    }
    st.hdr_eof = got < static_cast<std::int64_t>(kHeaderBlock);
    st.hdr_counter = st.base.mod_counter;
    st.hdr_valid = true;
  }
  *out = st.hdr_block.data() + (offset - st.hdr_first);
  return static_cast<std::int64_t>(st.hdr_first + st.hdr_len - offset);
}

// Subfields longer than a block: read as far as the file holds them, no
// further.
int ReadLongSubfields(JamAreaState& st, JamMsgHandle* h) {
  const std::uint32_t want = h->header.subfield_len;
  const std::int64_t jhr_len = LengthNow(st, kJhr);
  if (jhr_len < 0) return -1;
  const std::uint64_t end = std::uint64_t{h->header_offset} + kFixedHeaderSize + want;
  if (end > static_cast<std::uint64_t>(jhr_len)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (!h->subfields.Resize(want)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  return ReadAt(st, kJhr, h->subfields.data(), want, h->header_offset + kFixedHeaderSize);
}

}  // namespace

bool RecordOf(MSG* area, dword n, std::uint32_t* rec) {
  const JamAreaState& st = St(area);
  if (n < st.base.base_msg_num) return false;
  const std::uint64_t r = std::uint64_t{n} - st.base.base_msg_num;
  if (r >= st.index_records) return false;
  *rec = static_cast<std::uint32_t>(r);
  return true;
}

int IndexAt(MSG* area, std::uint32_t rec, IndexRecord* out, bool fresh) {
  JamAreaState& st = St(area);
  if (fresh) {
    unsigned char image[kIndexRecordSize];
    if (ReadAt(st, kJdx, image, sizeof image, std::uint64_t{rec} * kIndexRecordSize) != 0)
      return -1;
    *out = DecodeIndexRecord(image);
    return 0;
  }
  const bool held = st.index_valid && st.index_counter == st.base.mod_counter &&
                    rec >= st.index_first && rec - st.index_first < st.index_count;
  if (!held && LoadIndexBlock(area, rec) != 0) return -1;
  if (rec - st.index_first >= st.index_count) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  *out = DecodeIndexRecord(st.index_block.data() +
                           std::size_t{rec - st.index_first} * kIndexRecordSize);
  return 0;
}

int PutIndex(MSG* area, std::uint32_t rec, const IndexRecord& r) {
  JamAreaState& st = St(area);
  unsigned char image[kIndexRecordSize];
  EncodeIndexRecord(r, image);
  if (WriteAt(st, kJdx, image, sizeof image, std::uint64_t{rec} * kIndexRecordSize) != 0) {
    st.index_valid = false;
    return -1;
  }
  if (st.index_valid && rec >= st.index_first && rec - st.index_first < st.index_count)
    std::memcpy(st.index_block.data() + std::size_t{rec - st.index_first} * kIndexRecordSize, image,
                sizeof image);
  if (rec >= st.index_records) st.index_records = rec + 1;
  return 0;
}

int FixedHeaderOf(MSG* area, dword n, MsgHeader* h, std::uint32_t* offset, bool fresh) {
  JamAreaState& st = St(area);
  std::uint32_t rec;
  IndexRecord r;
  if (!RecordOf(area, n, &rec)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  if (IndexAt(area, rec, &r, fresh) != 0) return -1;
  if (r.header_offset == kNoHeader) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  // Under the lock, through the header block: no one else writes, and a
  // purge's kills walk the file as a scan does.
  unsigned char fixed[kFixedHeaderSize];
  const unsigned char* image = fixed;
  const bool read =
      r.header_offset >= kBaseHeaderSize &&
      (!fresh && area->locked ? HeaderBytes(st, r.header_offset, false, kFixedHeaderSize, &image) >=
                                    static_cast<std::int64_t>(kFixedHeaderSize)
                              : ReadAt(st, kJhr, fixed, sizeof fixed, r.header_offset) == 0);
  if (!read || !DecodeMsgHeader(image, h) || h->message_number != n) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  *offset = r.header_offset;
  return 0;
}

int LoadMessage(MSG* area, dword n, JamMsgHandle* h) {
  JamAreaState& st = St(area);
  std::uint32_t rec;
  if (!RecordOf(area, n, &rec)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  // A record read before others changed the index may name another
  // header: once more straight from the file before calling it damage.
  for (int attempt = 0;; ++attempt) {
    IndexRecord r;
    if (IndexAt(area, rec, &r, attempt > 0) != 0) return -1;
    if (r.header_offset == kNoHeader) {
      SetError(ERR_NO_ENTRY);
      return -1;
    }
    const unsigned char* image = nullptr;
    std::int64_t got = r.header_offset < kBaseHeaderSize
                           ? 0
                           : HeaderBytes(st, r.header_offset, attempt > 0, 0, &image);
    if (got >= static_cast<std::int64_t>(kFixedHeaderSize) && DecodeMsgHeader(image, &h->header) &&
        h->header.message_number == n) {
      if (h->header.attribute & kDeleted) {
        SetError(ERR_NO_ENTRY);
        return -1;
      }
      h->header_offset = r.header_offset;
      const std::uint32_t want = h->header.subfield_len;
      if (std::uint64_t{want} + kFixedHeaderSize > static_cast<std::uint64_t>(got) &&
          want <= kHeaderBlock - kFixedHeaderSize)
        got = HeaderBytes(st, r.header_offset, false, want + kFixedHeaderSize, &image);
      if (got < 0) break;
      const std::uint64_t have = static_cast<std::uint64_t>(got) - kFixedHeaderSize;
      if (want <= have) {
        if (!h->subfields.Resize(want)) {
          SetError(ERR_NO_MEMORY);
          return -1;
        }
        if (want) std::memcpy(h->subfields.data(), image + kFixedHeaderSize, want);
        return 0;
      }
      return ReadLongSubfields(st, h);
    }
    if (got < 0 || attempt > 0 || area->locked) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

UMSGID JamMsgnToUid(MSG* area, dword number) {
  if (InvalidMh(area)) return 0xFFFFFFFFu;
  std::uint32_t rec;
  return RecordOf(area, number, &rec) ? number : 0;
}

dword JamUidToMsgn(MSG* area, UMSGID uid, word match) {
  if (InvalidMh(area)) return 0;
  if (area->high_msg == 0 || uid == 0) return 0;
  const dword low = St(area).base.base_msg_num;
  std::uint32_t rec;
  if (RecordOf(area, uid, &rec)) return uid;
  if (match == UIDMATCH_AT_OR_ABOVE && uid < low) return low;
  if (match == UIDMATCH_AT_OR_BELOW && uid > area->high_msg) return area->high_msg;
  return 0;
}

}  // namespace purlex::jam
