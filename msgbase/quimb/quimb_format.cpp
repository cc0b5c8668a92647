/*
 * Converts the base header, frame header and index entry between structs and their byte layouts on
 * disk, and computes the name hash kept in the index. Each field goes to an explicit offset, so
 * struct padding never reaches the file. An offset changed in an encoder must change in its
 * decoder too.
 */
#include "msgbase/quimb/quimb_format.h"

#include <cstring>

#include "msgbase/handles.h"
#include "support/codec.h"

namespace purlex::quimb {

using namespace codec;

void EncodeBaseHeader(const QuimbBaseHeader& h, unsigned char out[256]) {
  // Bytes no field covers, 0x02-0x03 and 0x84 onwards, would otherwise carry whatever the caller's
  // buffer held.
  std::memset(out, 0, SQ_BASE_HEADER_SIZE);
  PutU16(out + 0x00, h.header_size);
  PutU32(out + 0x04, h.msg_count);
  PutU32(out + 0x08, h.top_msgn);
  PutU32(out + 0x0C, h.protect_count);
  PutU32(out + 0x10, h.hwm_uid);
  PutU32(out + 0x14, h.next_uid);
  // Only the bytes up to the NUL: what follows it is written as zeros.
  const std::size_t n = strnlen(h.base_path, kBasePathSize - 1);
  // n stops one short of the field, so its last byte stays zero and the path is terminated.
  PutBytes(out + 0x18, h.base_path, n);
  PutU32(out + 0x68, h.msg_head);
  PutU32(out + 0x6C, h.msg_tail);
  PutU32(out + 0x70, h.free_head);
  PutU32(out + 0x74, h.free_tail);
  PutU32(out + 0x78, h.file_end);
  PutU32(out + 0x7C, h.msg_limit);
  PutU16(out + 0x80, h.retention_value);
  PutU16(out + 0x82, h.frame_header_size);
}

void DecodeBaseHeader(const unsigned char in[256], QuimbBaseHeader* h) {
  h->header_size = GetU16(in + 0x00);
  h->msg_count = GetU32(in + 0x04);
  h->top_msgn = GetU32(in + 0x08);
  h->protect_count = GetU32(in + 0x0C);
  h->hwm_uid = GetU32(in + 0x10);
  h->next_uid = GetU32(in + 0x14);
  std::memset(h->base_path, 0, kBasePathSize);
  // With no NUL in the searched bytes the path is cut there, and the memset supplies the
  // terminator.
  const void* nul = std::memchr(in + 0x18, 0, kBasePathSize - 1);
  const std::size_t n =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (in + 0x18))
          : kBasePathSize - 1;
  GetBytes(h->base_path, in + 0x18, n);
  h->msg_head = GetU32(in + 0x68);
  h->msg_tail = GetU32(in + 0x6C);
  h->free_head = GetU32(in + 0x70);
  h->free_tail = GetU32(in + 0x74);
  h->file_end = GetU32(in + 0x78);
  h->msg_limit = GetU32(in + 0x7C);
  h->retention_value = GetU16(in + 0x80);
  h->frame_header_size = GetU16(in + 0x82);
}

void EncodeFrameHeader(const QuimbFrameHeader& h, unsigned char out[28]) {
  PutU32(out + 0, h.signature);
  PutU32(out + 4, h.next_ofs);
  PutU32(out + 8, h.prev_ofs);
  PutU32(out + 12, h.data_size);
  PutU32(out + 16, h.used_size);
  PutU32(out + 20, h.ctrl_size);
  PutU16(out + 24, h.frame_kind);
  // Nothing clears the buffer beforehand, so the two spare bytes are zeroed here.
  PutU16(out + 26, 0);
}

void EncodeIndexEntry(const QuimbIndexEntry& e, unsigned char out[12]) {
  PutU32(out + 0, e.frame_ofs);
  PutU32(out + 4, e.uid);
  PutU32(out + 8, e.to_hash);
}

MemPtr<char> FileName(const char* path, const char* ext) { return AreaFileName(path, ext); }

// An empty base: no chains, and file_end directly after the header.
QuimbBaseHeader NewBaseHeader() {
  QuimbBaseHeader h{};
  h.header_size = SQ_BASE_HEADER_SIZE;
  h.next_uid = 1;
  h.file_end = SQ_BASE_HEADER_SIZE;
  h.frame_header_size = SQ_FRAME_HEADER_SIZE;
  return h;
}

QuimbFrameHeader BlankFrameHeader() {
  QuimbFrameHeader h{};
  h.signature = SQ_FRAME_SIGNATURE;
  h.frame_kind = SQ_FRAME_MESSAGE;
  return h;
}

std::uint32_t HashName(const byte* text, std::size_t max_len) {
  std::uint32_t h = 0;
  if (!text) return 0;
  for (std::size_t i = 0; i < max_len && text[i]; ++i) {
    const byte b = text[i];
    std::uint32_t c;
    if (b >= 'A' && b <= 'Z')
      c = b + 0x20u;
    else if (b == 0xFF)
      c = 0xFFFFFFFFu;  // the byte counts as -1
    else
      c = b;
    // "AB" gives 0x61, then 0x610 + 0x62 = 0x672. Once the top nibble fills, 0x12345608 becomes
    // 0x12345618, and the next shift drops that nibble.
    h = (h << 4) + c;
    const std::uint32_t g = h & 0xF0000000u;
    if (g) h |= g >> 24;  // an OR, and the top nibble stays
  }
  // Bit 31 is left clear for IndexHash to hold the received flag.
  return h & 0x7FFFFFFFu;
}

// Setting ATTR_RECEIVED changes the result, 0x672 to 0x80000672, so the index entry must be
// updated with the header.
std::uint32_t IndexHash(const XMSG& header) {
  std::uint32_t h = HashName(header.to, XMSG_TO_SIZE);
  if (header.attr & ATTR_RECEIVED) h |= 0x80000000u;
  return h;
}

}  // namespace purlex::quimb

// The limit is the largest size_t, so only a NUL ends the scan; null text gives 0.
dword QUIMBHASH(const byte* text) {
  return purlex::quimb::HashName(text, static_cast<std::size_t>(-1));
}
