/*
 * Packs a message header into its stored byte image and unpacks it again. EncodeXmsg and
 * DecodeXmsg place each field at a literal offset and hand addresses and date stamps to the
 * smaller pairs here. Both directions repeat the same offsets, so a layout change must be made in
 * each.
 */
#include "msgbase/xmsg_codec.h"

#include <cstring>

#include "support/codec.h"

namespace purlex {

using namespace codec;

// Day 5, month 3, year 20 (2000, counted from 1980) pack to 5 + 96 + 10240 = 0x2865, stored as 65
// 28. Seconds are held in units of two.
void EncodeStamp(const struct _stamp& s, unsigned char p[4]) {
  PutU16(p, static_cast<std::uint16_t>(s.date.da | s.date.mo << 5 | s.date.yr << 9));
  PutU16(p + 2, static_cast<std::uint16_t>(s.time.ss | s.time.mm << 5 | s.time.hh << 11));
}

// Each field is masked to its width; GCC cannot see that through a bit-field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
struct _stamp DecodeStamp(const unsigned char p[4]) {
  struct _stamp s;
  const std::uint16_t d = GetU16(p);
  const std::uint16_t t = GetU16(p + 2);
  s.date.da = (d & 0x1F);
  s.date.mo = ((d >> 5) & 0x0F);
  s.date.yr = ((d >> 9) & 0x7F);
  s.time.ss = (t & 0x1F);
  s.time.mm = ((t >> 5) & 0x3F);
  s.time.hh = ((t >> 11) & 0x1F);
  return s;
}
#pragma GCC diagnostic pop

void EncodeNetaddr(const NETADDR& a, unsigned char out[8]) {
  PutU16(out, a.zone);
  PutU16(out + 2, a.net);
  PutU16(out + 4, a.node);
  PutU16(out + 6, a.point);
}

NETADDR DecodeNetaddr(const unsigned char in[8]) {
  return NETADDR{GetU16(in), GetU16(in + 2), GetU16(in + 4), GetU16(in + 6)};
}

void EncodeXmsg(const XMSG& m, unsigned char out[XMSG_SIZE]) {
  PutU32(out + 0, m.attr);
  PutBytes(out + 4, m.from, XMSG_FROM_SIZE);
  PutBytes(out + 40, m.to, XMSG_TO_SIZE);
  PutBytes(out + 76, m.subj, XMSG_SUBJ_SIZE);
  EncodeNetaddr(m.orig, out + 148);
  EncodeNetaddr(m.dest, out + 156);
  EncodeStamp(m.date_written, out + 164);
  EncodeStamp(m.date_arrived, out + 168);
  PutU16(out + 172, static_cast<std::uint16_t>(m.utc_ofs));
  PutU32(out + 174, m.replyto);
  // Ten slots from 178 end exactly at 218, where the date text starts; more would overlap it.
  for (int i = 0; i < MAX_REPLY; ++i) PutU32(out + 178 + 4 * i, m.replies[i]);
  PutBytes(out + 218, m.ftsc_date, XMSG_DATE_SIZE);
}

void DecodeXmsg(const unsigned char in[XMSG_SIZE], XMSG* m) {
  m->attr = GetU32(in + 0);
  GetBytes(m->from, in + 4, XMSG_FROM_SIZE);
  GetBytes(m->to, in + 40, XMSG_TO_SIZE);
  GetBytes(m->subj, in + 76, XMSG_SUBJ_SIZE);
  m->orig = DecodeNetaddr(in + 148);
  m->dest = DecodeNetaddr(in + 156);
  m->date_written = DecodeStamp(in + 164);
  m->date_arrived = DecodeStamp(in + 168);
  // The cast brings back the sign: -60 is stored as 0xFFC4.
  m->utc_ofs = static_cast<sword>(GetU16(in + 172));
  m->replyto = GetU32(in + 174);
  for (int i = 0; i < MAX_REPLY; ++i) m->replies[i] = GetU32(in + 178 + 4 * i);
  GetBytes(m->ftsc_date, in + 218, XMSG_DATE_SIZE);
}

}  // namespace purlex
