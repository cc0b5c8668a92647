// The 190-byte stored-message header and its conversions to and from XMSG.
#include <cstdio>
#include <cstring>

#include "msgbase/sdm/sdm_internal.h"
#include "msgbase/xmsg_codec.h"
#include "support/codec.h"
#include "support/dates.h"

namespace purlex::sdm {

using namespace codec;

// Writes field by field at fixed offsets, so the file layout does not depend on struct padding:
// 164 bytes of text, six words, two 4-byte stamps and three words make 190. DecodeHeader must
// mirror any change. Note the order: destNode comes before origNode, but origNet before destNet.
void EncodeHeader(const SDMHEADER& h, unsigned char out[kHeaderSize]) {
  PutBytes(out + 0, h.fromUserName, 36);
  PutBytes(out + 36, h.toUserName, 36);
  PutBytes(out + 72, h.subject, 72);
  PutBytes(out + 144, h.DateTime, 20);
  PutU16(out + 164, h.timesRead);
  PutU16(out + 166, h.destNode);
  PutU16(out + 168, h.origNode);
  PutU16(out + 170, h.cost);
  PutU16(out + 172, h.origNet);
  PutU16(out + 174, h.destNet);
  EncodeStamp(h.writtenStamp, out + 176);
  EncodeStamp(h.arrivedStamp, out + 180);
  PutU16(out + 184, h.replyTo);
  PutU16(out + 186, h.Attribute);
  PutU16(out + 188, h.nextReply);
}

// The text fields arrive as stored and may lack a terminating NUL; terminate them before any
// string call, as SdmHeaderToXmsg does.
void DecodeHeader(const unsigned char in[kHeaderSize], SDMHEADER* h) {
  GetBytes(h->fromUserName, in + 0, 36);
  GetBytes(h->toUserName, in + 36, 36);
  GetBytes(h->subject, in + 72, 72);
  GetBytes(h->DateTime, in + 144, 20);
  h->timesRead = GetU16(in + 164);
  h->destNode = GetU16(in + 166);
  h->origNode = GetU16(in + 168);
  h->cost = GetU16(in + 170);
  h->origNet = GetU16(in + 172);
  h->destNet = GetU16(in + 174);
  h->writtenStamp = DecodeStamp(in + 176);
  h->arrivedStamp = DecodeStamp(in + 180);
  h->replyTo = GetU16(in + 184);
  h->Attribute = GetU16(in + 186);
  h->nextReply = GetU16(in + 188);
}

void SdmPickDate(struct _stamp* dest, const struct _stamp& stamp, const char* date_text) {
  // Years count from 1980, so 50 is 2030. An all-zero stamp fails on its day, and the date text
  // decides instead.
  const bool plausible = stamp.date.da >= 1 && stamp.date.da <= 31 && stamp.date.yr <= 50 &&
                         stamp.time.hh <= 23 && stamp.time.mm <= 59;
  if (plausible) {
    *dest = stamp;
    return;
  }
  // A copy: the parser fills an empty text with today's date, and the
  // stored text must reach the caller as it was.
  char text[XMSG_DATE_SIZE];
  // Reads XMSG_DATE_SIZE bytes whatever the text's length, so date_text must point to a full-size
  // field.
  std::memcpy(text, date_text, sizeof text);
  text[sizeof text - 1] = '\0';
  ASCII_DATE_TO_BINARY(text, dest);
}

// Changes h as well: its text fields are terminated in place before they are copied or parsed. The
// header has no zone field, so both addresses get default_zone.
void SdmHeaderToXmsg(SDMHEADER* h, XMSG* x, word default_zone) {
  std::memset(x, 0, sizeof *x);
  h->fromUserName[35] = '\0';
  h->toUserName[35] = '\0';
  h->subject[71] = '\0';
  h->DateTime[19] = '\0';
  std::memcpy(x->from, h->fromUserName, 36);
  std::memcpy(x->to, h->toUserName, 36);
  std::memcpy(x->subj, h->subject, 72);
  x->orig.zone = default_zone;
  x->dest.zone = default_zone;
  x->orig.net = h->origNet;
  x->orig.node = h->origNode;
  x->dest.net = h->destNet;
  x->dest.node = h->destNode;
  SdmPickDate(&x->date_written, h->writtenStamp, h->DateTime);
  SdmPickDate(&x->date_arrived, h->arrivedStamp, h->DateTime);
  std::memcpy(x->ftsc_date, h->DateTime, 20);
  x->utc_ofs = 0;
  x->replyto = h->replyTo;
  x->replies[0] = h->nextReply;
  x->attr = h->Attribute;
  // A point is stored in timesRead with its complement in cost: point 5 goes with 65530. The cast
  // matters, since ~ works on int and would give -6, which no word equals.
  if (h->timesRead != 0 && h->cost == static_cast<word>(~h->timesRead))
    x->orig.point = h->timesRead;
}

namespace {

// Month names cover 1 to 12; any other field value is written as January,
// so the text stays a date every FidoNet reader can parse.
const char* MonthName(unsigned month) {
  return (month >= 1 && month <= 12) ? _months_ab[month - 1] : _months_ab[0];
}

// Takes at most size - 1 characters from a source that may have no NUL. Bytes past the text are
// left alone, so the caller clears the header first.
void CopyField(char* dst, const byte* src, std::size_t size) {
  const std::size_t n = strnlen(reinterpret_cast<const char*>(src), size);
  std::memcpy(dst, src, n);
  dst[size - 1] = '\0';
}

}  // namespace

void SdmXmsgToHeader(const XMSG* x, SDMHEADER* h) {
  std::memset(h, 0, sizeof *h);
  CopyField(h->fromUserName, x->from, 36);
  CopyField(h->toUserName, x->to, 36);
  CopyField(h->subject, x->subj, 72);
  h->origNet = x->orig.net;
  h->origNode = x->orig.node;
  h->destNet = x->dest.net;
  h->destNode = x->dest.node;
  if (x->ftsc_date[0] != 0) {
    CopyField(h->DateTime, x->ftsc_date, 20);
  } else {
    const struct _stamp& s = x->date_written;
    // Year 44 prints as 24, and seconds are stored halved, so 15 prints as 30. An all-zero stamp
    // gives "01 Jan 80  00:00:00", whose 19 characters and NUL just fill the field.
    std::snprintf(h->DateTime, sizeof h->DateTime, "%02d %s %02d  %02d:%02d:%02d",
                  s.date.da == 0 ? 1 : static_cast<int>(s.date.da), MonthName(s.date.mo),
                  (s.date.yr + 80) % 100, static_cast<int>(s.time.hh), static_cast<int>(s.time.mm),
                  static_cast<int>(s.time.ss) * 2);
  }
  h->writtenStamp = x->date_written;
  h->arrivedStamp = x->date_arrived;
  h->replyTo = static_cast<word>(x->replyto);
  h->nextReply = static_cast<word>(x->replies[0]);
  h->Attribute = static_cast<word>(x->attr);
  // Without a point both words stay 0 from the memset, which SdmHeaderToXmsg reads as no point.
  if (x->orig.point != 0) {
    h->timesRead = x->orig.point;
    h->cost = static_cast<word>(~x->orig.point);
  }
}

}  // namespace purlex::sdm
