// Writing and killing, always under the byte lock: a new message appends
// its text, header and index record; a header that changes size is
// appended and the old copy marked deleted; a kill sets DELETED.
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "support/codec.h"

namespace purlex::jam {
namespace {

bool AppendBytes(MemArray<unsigned char>* out, const void* p, std::size_t n) {
  const std::size_t at = out->size();
  if (!out->Resize(at + n)) return false;
  if (n) std::memcpy(out->data() + at, p, n);
  return true;
}

// Where a new record goes at the end of file f: never inside the base
// header, and within the 32-bit offsets the format has.
int EndOf(JamAreaState& st, FileKind f, std::uint64_t n, std::uint32_t* at) {
  const std::int64_t len = LengthNow(st, f);
  if (len < 0) return -1;
  std::uint64_t end = static_cast<std::uint64_t>(len);
  if (f == kJhr && end < kBaseHeaderSize) end = kBaseHeaderSize;
  if (end + n > 0xFFFFFFFFu) {
    SetError(ERR_NO_DISK_SPACE);
    return -1;
  }
  *at = static_cast<std::uint32_t>(end);
  return 0;
}

int WriteHeader(JamAreaState& st, const MsgHeader& h, std::span<const unsigned char> sub,
                std::uint32_t offset) {
  MemArray<unsigned char> image;
  if (!image.Resize(kFixedHeaderSize + sub.size())) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  EncodeMsgHeader(h, image.data());
  if (!sub.empty()) std::memcpy(image.data() + kFixedHeaderSize, sub.data(), sub.size());
  return WriteAt(st, kJhr, image.data(), image.size(), offset);
}

// The old copy of a header that moved: DELETED, and txt_len 0 so that a
// pack keeps the text, which the new copy still uses.
int RetireCopy(JamAreaState& st, MsgHeader old_h, std::uint32_t offset) {
  old_h.attribute |= kDeleted;
  old_h.txt_len = 0;
  unsigned char image[kFixedHeaderSize];
  EncodeMsgHeader(old_h, image);
  return WriteAt(st, kJhr, image, sizeof image, offset);
}

// The message as it stands under the lock: what was read stays good while
// mod_counter does; else it is read again.  0; -1 (ERR_NO_ENTRY when it
// went meanwhile).
int CurrentImage(MSG* area, JamMsgHandle* h) {
  if (h->counter == St(area).base.mod_counter) return 0;
  if (LoadMessage(area, h->number, h) != 0) return -1;
  h->counter = St(area).base.mod_counter;
  h->derived = false;
  h->tail_sized = false;
  return 0;
}

// The header of a number that a create replaces: *live when it had a
// live one.  0, or -1 with msgbaseerr.
int ReplacedHeader(MSG* area, dword n, MsgHeader* old_h, std::uint32_t* offset, bool* live) {
  *live = false;
  *offset = 0;
  const word saved = msgbaseerr;
  if (FixedHeaderOf(area, n, old_h, offset, true) != 0) {
    if (msgbaseerr != ERR_NO_ENTRY) return -1;
    msgbaseerr = saved;
    *offset = 0;
    return 0;
  }
  *live = !(old_h->attribute & kDeleted);
  return 0;
}

int OldCopyOf(MSG* area, JamMsgHandle* h, OldCopy* old) {
  if (h->stored) {
    if (CurrentImage(area, h) != 0) return -1;
    old->header = h->header;
    old->offset = h->header_offset;
    old->live = true;
    old->stored = true;
    return 0;
  }
  if (h->number == 0) return 0;
  return ReplacedHeader(area, h->number, &old->header, &old->offset, &old->live);
}

// The number after the highest, within what the numbering can hold.
int NewNumber(const JamAreaState& st, std::uint32_t* number) {
  const std::uint64_t n = std::uint64_t{st.base.base_msg_num} + st.index_records;
  if (n == 0 || n > 0xFFFFFF00u) {
    SetError(ERR_NO_DISK_SPACE);
    return -1;
  }
  *number = static_cast<std::uint32_t>(n);
  return 0;
}

// The links of the XMSG a write brings; a create without one keeps none,
// a rewrite without one leaves them as they are (null).
const WantedLinks* LinksOf(const XMSG* x, bool stored, WantedLinks* want) {
  if (x) {
    want->reply_to = x->replyto;
    for (int i = 0; i < MAX_REPLY; ++i) want->replies[i] = x->replies[i];
  }
  return x || !stored ? want : nullptr;
}

int Store(MSG* area, JamMsgHandle* h, std::uint32_t* number) {
  OldCopy old;
  if (OldCopyOf(area, h, &old) != 0) return -1;
  Change c;
  c.header = h->pending_has_header ? &h->pending_header : nullptr;
  c.ctrl = h->pending_has_ctrl ? h->pending_ctrl.data() : nullptr;
  c.text = {h->pending_text.data(), h->pending_text.size()};
  c.has_text = h->pending_has_text;
  c.echo = !h->stored && area->isecho;
  Image img;
  MemArray<unsigned char> new_sub;
  // A replaced number starts afresh; a stored message keeps what the
  // write does not change.
  if (!ApplyChange(h->stored ? old.header : NewMsgHeader(),
                   {h->subfields.data(), h->subfields.size()}, c, &img.header, &new_sub, &img.text))
    return -1;
  img.subfields = {new_sub.data(), new_sub.size()};
  img.has_text = c.has_text;
  *number = h->number;
  std::uint32_t offset;
  WantedLinks want;
  if (PutMessage(area, old, img, LinksOf(c.header, h->stored, &want), number, &offset) != 0)
    return -1;
  h->header = img.header;
  h->subfields = std::move(new_sub);
  h->header_offset = offset;
  return 0;
}

void DropPending(JamMsgHandle* h) {
  h->pending = false;
  h->pending_has_header = h->pending_has_ctrl = h->pending_has_text = false;
  h->pending_ctrl.Release();
  h->pending_text.Release();
  h->pending_total = 0;
}

// The text as a caller reads it, for an appending write to a stored message.
int ReadWholeText(JamMsgHandle* h) {
  const dword len = JamGetTextLen(&h->pub);
  if (!h->pending_text.Resize(len)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  if (len == 0) return 0;
  const dword got = JamReadMsg(&h->pub, nullptr, 0, len, h->pending_text.data(), 0, nullptr);
  if (got != len) {
    if (got != 0xFFFFFFFFu) SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// Links first, so that a chain never names a header that is not there
// yet: the chains self leaves or lays before its header, the chain it
// joins after its index record.
int PlaceHeader(MSG* area, const OldCopy& old, Image& img, const WantedLinks* want,
                std::uint32_t number, std::uint32_t* offset) {
  JamAreaState& st = St(area);
  MsgHeader& new_h = img.header;
  new_h.message_number = number;
  bool join = false;
  if (want &&
      LayChains(area, number, old.offset ? &old.header : nullptr, *want, &new_h, &join) != 0)
    return -1;
  const bool in_place = old.stored && img.subfields.size() == old.header.subfield_len;
  *offset = old.offset;
  if (!in_place &&
      EndOf(st, kJhr, std::uint64_t{kFixedHeaderSize} + img.subfields.size(), offset) != 0)
    return -1;
  if (WriteHeader(st, new_h, img.subfields, *offset) != 0) return -1;
  const std::uint32_t rec = number - st.base.base_msg_num;
  if (PutIndex(area, rec, IndexRecord{ToCrc(img.subfields), *offset}) != 0) return -1;
  if (!in_place && old.offset != 0 && RetireCopy(st, old.header, old.offset) != 0) return -1;
  return join ? JoinParent(area, number, new_h.reply_to, old.offset == 0) : 0;
}

}  // namespace

// Text, header, index record, base header: in that order, so that a crash
// between them leaves at worst unreachable bytes, never a lost message.
int PutMessage(MSG* area, const OldCopy& old, Image& img, const WantedLinks* want,
               std::uint32_t* number, std::uint32_t* offset) {
  JamAreaState& st = St(area);
  if (img.has_text) {
    std::uint32_t at;
    if (EndOf(st, kJdt, img.text.size(), &at) != 0 ||
        WriteAt(st, kJdt, img.text.data(), img.text.size(), at) != 0)
      return -1;
    img.header.offset = at;
    img.header.txt_len = static_cast<std::uint32_t>(img.text.size());
  }
  if (*number == 0 && NewNumber(st, number) != 0) return -1;
  const bool end_known = st.chain_end.counter == st.base.mod_counter;
  st.chain_written = false;
  const int joined = PlaceHeader(area, old, img, want, *number, offset);
  if (joined < 0) return -1;
  const bool end_kept = joined > 0 || (end_known && !st.chain_written);
  if (!old.live) ++st.base.active_msgs;
  if (WriteBase(area) != 0) return -1;
  if (end_kept) st.chain_end.counter = st.base.mod_counter;
  return 0;
}

int JamCommitPending(JamMsgHandle* h) {
  MSG* area = h->pub.sq;
  // A write that failed is not tried again behind the caller's back.
  if (BeginWrite(area) != 0) {
    DropPending(h);
    return -1;
  }
  std::uint32_t number = 0;
  const int r = Store(area, h, &number);
  EndWrite(area);
  if (r == 0) {
    h->stored = true;
    h->number = number;
    h->counter = St(area).base.mod_counter;
    h->derived = false;
    h->tail_sized = false;
    St(area).last.valid = false;
  }
  DropPending(h);
  return r;
}

sword JamWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                  dword total_len, dword ctrl_len, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return -1;
  JamMsgHandle* h = Jh(msg);
  if (St(msg->sq).read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  const std::uint32_t bring = text_buf ? text_len : 0;
  if (!appending || !h->pending) {
    DropPending(h);
    h->pending = true;
    h->pending_has_text = text_buf != nullptr || !h->stored || appending;
    if (appending && h->stored && ReadWholeText(h) != 0) {
      DropPending(h);
      return -1;
    }
    h->pending_total = static_cast<std::uint32_t>(h->pending_text.size()) +
                       (total_len > bring && !appending ? total_len : bring);
    if (!appending) msg->bytes_written = 0;
  } else if (h->pending_total < h->pending_text.size() + bring) {
    h->pending_total = static_cast<std::uint32_t>(h->pending_text.size() + bring);
  }
  if (header) {
    h->pending_header = *header;
    h->pending_has_header = true;
  }
  if (ctrl_buf && ctrl_len && !appending) {
    const std::size_t n = strnlen(reinterpret_cast<const char*>(ctrl_buf), ctrl_len);
    if (!h->pending_ctrl.Resize(n + 1)) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    std::memcpy(h->pending_ctrl.data(), ctrl_buf, n);
    h->pending_ctrl[n] = '\0';
    h->pending_has_ctrl = true;
  }
  if (bring && !AppendBytes(&h->pending_text, text_buf, bring)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  msg->bytes_written += bring;
  if (h->pending_text.size() < h->pending_total) return 0;
  return JamCommitPending(h) == 0 ? 0 : -1;
}

int MarkDeleted(MSG* area, dword number) {
  JamAreaState& st = St(area);
  MsgHeader h;
  std::uint32_t offset;
  if (st.last.valid && st.last.number == number && st.last.counter == st.base.mod_counter) {
    h = st.last.header;
    offset = st.last.offset;
  } else if (FixedHeaderOf(area, number, &h, &offset) != 0) {
    return -1;
  }
  if (h.attribute & kDeleted) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  // The DELETED bit alone: index record, txt_len and text stay for a
  // pack to reclaim.
  unsigned char attr[4];
  codec::PutU32(attr, h.attribute | kDeleted);
  if (WriteAt(st, kJhr, attr, sizeof attr, std::uint64_t{offset} + 52) != 0) return -1;
  st.last.valid = false;
  return 0;
}

sword JamKillMsg(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  JamAreaState& st = St(area);
  if (BeginWrite(area) != 0) return -1;
  int r = MarkDeleted(area, number);
  if (r == 0) {
    if (st.base.active_msgs > 0) --st.base.active_msgs;
    r = WriteBase(area);
  }
  EndWrite(area);
  return r == 0 ? 0 : -1;
}

}  // namespace purlex::jam
