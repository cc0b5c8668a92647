// A JAM message as a native record: the header record exactly as stored
// and the text as the .jdt holds it, for copies from one JAM base to
// another that lose nothing.
//
// Record, version 1, little-endian:
//   0  4  "JAMN"
//   4  2  version (1)
//   6  2  0
//   8  4  H, the bytes of the header record (76 + subfield_len)
//  12  4  T, the bytes of the text
//  16  H  the header record: fixed part, then subfields
//  16+H T the text
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "support/codec.h"

namespace purlex::jam {
namespace {

constexpr unsigned char kTag[4] = {'J', 'A', 'M', 'N'};
constexpr std::uint16_t kVersion = 1;
constexpr std::uint32_t kEnvelope = 16;
constexpr dword kFail = MSGBASE_FAILED;

struct Record {
  MsgHeader header;
  std::span<const unsigned char> subfields;
  std::span<const unsigned char> text;
};

// Every part of a record checked: it comes from outside.
bool Parse(const byte* record, dword length, Record* out) {
  if (length < kEnvelope + kFixedHeaderSize || std::memcmp(record, kTag, sizeof kTag) != 0 ||
      codec::GetU16(record + 4) != kVersion || codec::GetU16(record + 6) != 0)
    return false;
  const std::uint32_t header_len = codec::GetU32(record + 8);
  const std::uint32_t text_len = codec::GetU32(record + 12);
  if (header_len < kFixedHeaderSize ||
      std::uint64_t{kEnvelope} + header_len + text_len != std::uint64_t{length})
    return false;
  const unsigned char* header = record + kEnvelope;
  if (!DecodeMsgHeader(header, &out->header) ||
      out->header.subfield_len != header_len - kFixedHeaderSize)
    return false;
  out->subfields = {header + kFixedHeaderSize, out->header.subfield_len};
  out->text = {header + header_len, text_len};
  // A deleted message is no message to copy.
  return SubfieldsAgree(out->subfields) && !(out->header.attribute & kDeleted);
}

std::uint32_t Mapped(MSGUIDMAP map, void* ctx, std::uint32_t uid) {
  return map && uid ? map(ctx, uid) : 0;
}

}  // namespace

byte* JamReadNative(MSGH* msg, dword* length) {
  JamMsgHandle* h = Jh(msg);
  if (!h->stored) {
    SetError(ERR_BAD_HANDLE);  // a message being created has nothing to read yet
    return nullptr;
  }
  const std::span<const unsigned char> sub(h->subfields.data(), h->subfields.size());
  if (!SubfieldsAgree(sub)) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  MSG* area = msg->sq;
  SizeText(area, h);
  const std::uint64_t header_len = std::uint64_t{kFixedHeaderSize} + sub.size();
  const std::uint64_t total = kEnvelope + header_len + h->text_in_jdt;
  if (total > 0xFFFFFFFFu) {
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  MemPtr<byte> out(static_cast<byte*>(MemAlloc(static_cast<std::size_t>(total))));
  if (!out) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  byte* p = out.get();
  std::memcpy(p, kTag, sizeof kTag);
  codec::PutU16(p + 4, kVersion);
  codec::PutU16(p + 6, 0);
  codec::PutU32(p + 8, static_cast<std::uint32_t>(header_len));
  codec::PutU32(p + 12, h->text_in_jdt);
  EncodeMsgHeader(h->header, p + kEnvelope);
  if (!sub.empty()) std::memcpy(p + kEnvelope + kFixedHeaderSize, sub.data(), sub.size());
  if (ReadAt(St(area), kJdt, p + kEnvelope + header_len, h->text_in_jdt, h->header.offset) != 0)
    return nullptr;
  *length = static_cast<dword>(total);
  return out.release();
}

dword JamWriteNative(MSG* area, const byte* record, dword length, MSGUIDMAP map, void* map_ctx) {
  JamAreaState& st = St(area);
  if (st.read_only) {
    SetError(ERR_ACCESS);
    return kFail;
  }
  Record r;
  if (!Parse(record, length, &r)) {
    SetError(ERR_BAD_RECORD);
    return kFail;
  }
  // The first reply alone: the others name it in their own reply_to and
  // join the chain as they are written.
  WantedLinks want;
  want.reply_to = Mapped(map, map_ctx, r.header.reply_to);
  want.replies[0] = Mapped(map, map_ctx, r.header.reply_1st);
  Image img{r.header, r.subfields, r.text, true};
  if (BeginWrite(area) != 0) return kFail;
  std::uint32_t number = 0, offset = 0;
  const int stored = PutMessage(area, OldCopy{}, img, &want, &number, &offset);
  EndWrite(area);
  st.last.valid = false;
  return stored == 0 ? number : kFail;
}

}  // namespace purlex::jam
