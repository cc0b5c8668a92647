/*
 * Turns the structures of a JAM base into their on-disk bytes and back, and touches no file
 * itself. Each encoder and its decoder must agree on the same byte offsets, since nothing but the
 * code ties them together. Subfields are appended by PutSubfield and read back by SubfieldWalk,
 * both using an 8-byte head of two ids and a length. The CRC table and the attribute table are
 * constants, so the functions share no changing state.
 */
#include "msgbase/jam/jam_format.h"

#include <cstring>

#include "support/codec.h"

namespace purlex::jam {

using namespace codec;

namespace {

struct AttrPair {
  dword xmsg;
  std::uint32_t jam;
};

// FTS-0001 bits without a JAM bit (0x0400, 0x2000, 0x4000, 0x8000) are
// not stored.
constexpr AttrPair kAttrTable[] = {
    {ATTR_PRIVATE, kPrivate}, {ATTR_CRASH, kCrash},       {ATTR_RECEIVED, kRead},
    {ATTR_SENT, kSent},       {ATTR_FILE, kFileAttach},   {ATTR_TRANSIT, kInTransit},
    {ATTR_ORPHAN, kOrphan},   {ATTR_KILLSENT, kKillSent}, {ATTR_LOCAL, kLocal},
    {ATTR_HOLD, kHold},       {ATTR_FRQ, kFileRequest},   {ATTR_RRQ, kReceiptReq},
};

constexpr std::uint32_t MappedBits() {
  std::uint32_t bits = 0;
  for (const AttrPair& p : kAttrTable) bits |= p.jam;
  return bits;
}

// Entry i is byte i run through eight shift steps. For i = 128, seven plain shifts leave 1 and the
// eighth gives 0xEDB88320.
struct CrcTable {
  std::uint32_t v[256];
  constexpr CrcTable() : v() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

}  // namespace

// Comes to 0x000531BF. A bit outside this mask, kDeleted for one, cannot pass through the two
// attribute conversions.
const std::uint32_t kMappedJamBits = MappedBits();

void EncodeBaseHeader(const BaseHeader& h, unsigned char out[24]) {
  std::memcpy(out, kSignature, 4);
  PutU32(out + 4, h.date_created);
  PutU32(out + 8, h.mod_counter);
  PutU32(out + 12, h.active_msgs);
  PutU32(out + 16, h.password_crc);
  PutU32(out + 20, h.base_msg_num);
}

// The fields are filled in even when the signature is wrong, so check the result before using *h.
bool DecodeBaseHeader(const unsigned char in[24], BaseHeader* h) {
  h->date_created = GetU32(in + 4);
  h->mod_counter = GetU32(in + 8);
  h->active_msgs = GetU32(in + 12);
  h->password_crc = GetU32(in + 16);
  h->base_msg_num = GetU32(in + 20);
  return std::memcmp(in, kSignature, 4) == 0;
}

// Numbering starts at 1, so message 1 is index record 0.
BaseHeader NewBaseHeader(std::uint32_t now) { return BaseHeader{now, 1, 0, kNoCrc, 1}; }

void EncodeMsgHeader(const MsgHeader& h, unsigned char out[kFixedHeaderSize]) {
  std::memcpy(out, kSignature, 4);
  PutU16(out + 4, h.revision);
  PutU16(out + 6, h.reserved_word);
  // The order here is the disk layout and must match the list in DecodeMsgHeader.
  const std::uint32_t words[] = {
      h.subfield_len,   h.times_read, h.msgid_crc,    h.reply_crc,     h.reply_to,
      h.reply_1st,      h.reply_next, h.date_written, h.date_received, h.date_processed,
      h.message_number, h.attribute,  h.attribute2,   h.offset,        h.txt_len,
      h.password_crc,   h.cost};
  // Word i lies at 8 + 4 * i: message_number, i = 10, at byte 48, and cost, i = 16, at 72, which
  // ends the 76 bytes.
  for (std::size_t i = 0; i < std::size(words); ++i) PutU32(out + 8 + 4 * i, words[i]);
}

bool DecodeMsgHeader(const unsigned char in[kFixedHeaderSize], MsgHeader* h) {
  h->revision = GetU16(in + 4);
  h->reserved_word = GetU16(in + 6);
  std::uint32_t* words[] = {
      &h->subfield_len,   &h->times_read, &h->msgid_crc,    &h->reply_crc,     &h->reply_to,
      &h->reply_1st,      &h->reply_next, &h->date_written, &h->date_received, &h->date_processed,
      &h->message_number, &h->attribute,  &h->attribute2,   &h->offset,        &h->txt_len,
      &h->password_crc,   &h->cost};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = GetU32(in + 8 + 4 * i);
  return std::memcmp(in, kSignature, 4) == 0;
}

// Links, dates and lengths start at zero, but the CRCs need kNoCrc, as zero is a possible CRC.
MsgHeader NewMsgHeader() {
  MsgHeader h{};
  h.revision = 1;
  h.msgid_crc = kNoCrc;
  h.reply_crc = kNoCrc;
  h.password_crc = kNoCrc;
  return h;
}

void EncodeIndexRecord(const IndexRecord& r, unsigned char out[kIndexRecordSize]) {
  PutU32(out, r.to_crc);
  PutU32(out + 4, r.header_offset);
}

IndexRecord DecodeIndexRecord(const unsigned char in[kIndexRecordSize]) {
  return IndexRecord{GetU32(in), GetU32(in + 4)};
}

void EncodeLastRead(const LastRead& r, unsigned char out[kLastReadSize]) {
  PutU32(out, r.user_crc);
  PutU32(out + 4, r.user_id);
  PutU32(out + 8, r.last_read_msg);
  PutU32(out + 12, r.high_read_msg);
}

LastRead DecodeLastRead(const unsigned char in[kLastReadSize]) {
  return LastRead{GetU32(in), GetU32(in + 4), GetU32(in + 8), GetU32(in + 12)};
}

// The view points into the walked bytes, which must outlive it. After damage at_ stays put, so
// further calls fail again.
bool SubfieldWalk::Next(SubfieldView* out) {
  if (at_ >= bytes_.size()) return false;
  if (bytes_.size() - at_ < kSubfieldHeadSize) {
    damaged_ = true;
    return false;
  }
  const unsigned char* p = bytes_.data() + at_;
  const std::uint32_t len = GetU32(p + 4);
  // Compared by subtraction, so a huge length cannot wrap the sum. With 20 bytes left, a length of
  // 12 passes and 13 is damage.
  if (len > bytes_.size() - at_ - kSubfieldHeadSize) {
    damaged_ = true;
    return false;
  }
  out->lo_id = GetU16(p);
  out->hi_id = GetU16(p + 2);
  out->data = std::string_view(reinterpret_cast<const char*>(p + kSubfieldHeadSize), len);
  at_ += kSubfieldHeadSize + len;
  return true;
}

// Empty input agrees too.
bool SubfieldsAgree(std::span<const unsigned char> bytes) {
  SubfieldWalk walk(bytes);
  SubfieldView v;
  while (walk.Next(&v)) {
  }
  return !walk.damaged();
}

bool PutSubfield(MemArray<unsigned char>* out, std::uint16_t lo_id, std::string_view data,
                 std::uint16_t hi_id) {
  if (data.size() > 0x7FFFFFFFu) return false;
  const std::size_t at = out->size();
  if (!out->Resize(at + kSubfieldHeadSize + data.size())) return false;
  // Taken only after Resize, since growing may move the buffer.
  unsigned char* p = out->data() + at;
  PutU16(p, lo_id);
  PutU16(p + 2, hi_id);
  PutU32(p + 4, static_cast<std::uint32_t>(data.size()));
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(p + kSubfieldHeadSize, data.data(), data.size());
  return true;
}

// Empty text leaves the register untouched and so gives kNoCrc.
std::uint32_t Crc(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 0x20);
    crc = kCrcTable.v[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

std::uint32_t JamAttrFromXmsg(dword attr) {
  std::uint32_t out = 0;
  for (const AttrPair& p : kAttrTable)
    if (attr & p.xmsg) out |= p.jam;
  return out;
}

// JAM bits without a pair, such as kDirect, are dropped.
dword XmsgAttrFromJam(std::uint32_t attribute) {
  dword out = 0;
  for (const AttrPair& p : kAttrTable)
    if (attribute & p.jam) out |= p.xmsg;
  return out;
}

}  // namespace purlex::jam
