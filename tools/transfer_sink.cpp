/*
 * Writes messages into a destination area and reports what that area did not keep. Each write
 * records which new UID a source UID became; reply links are translated through these pairs, and a
 * message with links that cannot be translated yet is queued. Finish has to run after the last
 * write, since it sets the queued links from the complete map. Ordinary messages are read back and
 * compared, native records are not. A failed write returns false, whereas a loss only goes to the
 * callback.
 */
#include "tools/transfer_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/area_type.h"
#include "cli/fido.h"
#include "tools/area.h"
#include "tools/report.h"

namespace msgarea {
namespace {

std::string Hex(dword v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(v));
  return text;
}

bool SameAddress(const NETADDR& a, const NETADDR& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool SameLinks(const XMSG& a, const XMSG& b) { return ReplyLinks::Of(a) == ReplyLinks::Of(b); }

// Has to give the same form as TransferMessage::ctrl, without the NUL that WriteNew adds, because
// Compare tests the two for equality.
std::string Joined(const std::vector<std::string>& kludges) {
  std::string ctrl;
  for (const auto& k : kludges) ctrl += '\x01' + k;
  return ctrl;
}

// What of want the area did not give back in got.
std::vector<std::string> Differences(const XMSG& want, const XMSG& got) {
  std::vector<std::string> lost;
  // Lost and added bits are reported apart: want 0x0181 against got 0x0003 gives 0x0180 lost and
  // 0x0002 added.
  if (const dword gone = want.attr & ~got.attr) lost.push_back("attribute bits " + Hex(gone));
  if (const dword added = got.attr & ~want.attr)
    lost.push_back("attribute bits " + Hex(added) + " added");
  // Compared over the full size, so bytes behind a NUL count as well.
  const struct {
    const byte *a, *b;
    std::size_t size;
    const char* name;
  } fields[] = {{want.from, got.from, sizeof want.from, "from"},
                {want.to, got.to, sizeof want.to, "to"},
                {want.subj, got.subj, sizeof want.subj, "subject"},
                {want.ftsc_date, got.ftsc_date, sizeof want.ftsc_date, "date text"}};
  for (const auto& f : fields)
    if (std::memcmp(f.a, f.b, f.size) != 0) lost.push_back(f.name);
  if (!SameAddress(want.orig, got.orig))
    lost.push_back("origin " + cli::FormatAddress(want.orig) + " (kept as " +
                   cli::FormatAddress(got.orig) + ")");
  if (!SameAddress(want.dest, got.dest))
    lost.push_back("destination " + cli::FormatAddress(want.dest) + " (kept as " +
                   cli::FormatAddress(got.dest) + ")");
  if (PackedStamp(want.date_written) != PackedStamp(got.date_written))
    lost.push_back("date written");
  if (PackedStamp(want.date_arrived) != PackedStamp(got.date_arrived))
    lost.push_back("date arrived");
  if (want.utc_ofs != got.utc_ofs) lost.push_back("UTC offset");
  return lost;
}

std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ", ") + i;
  return text;
}

}  // namespace

TransferSink::LostReport ComplainOfLosses(const std::string& command) {
  // The command name is captured by value, so the callback may outlive the argument.
  return [command](const std::string& what, const std::string& lost) {
    Complain(command + ": " + what + ": the destination cannot hold: " + lost);
  };
}

TransferSink::TransferSink(MSG* area, word type, LostReport lost)
    : area_(area), type_(type), lost_(std::move(lost)) {}

UMSGID TransferSink::Map(UMSGID uid) const {
  if (uid == 0) return 0;
  // Pairs sort by source UID and then new UID, so a second half of 0 finds the first entry for
  // uid. With (5,1) and (9,2), 9 gives 2 and 7 gives 0, the same 0 that means no link.
  const auto at = std::lower_bound(map_.begin(), map_.end(), std::pair<UMSGID, UMSGID>{uid, 0});
  return at != map_.end() && at->first == uid ? at->second : 0;
}

UMSGID TransferSink::MapAtOrBelow(UMSGID uid) const {
  // The highest second half places the bound behind the entries for uid itself; the one before it
  // is the answer. With (5,1) and (9,2), 9 gives 2, 7 gives 1 and 4 gives 0.
  const auto above =
      std::upper_bound(map_.begin(), map_.end(), std::pair<UMSGID, UMSGID>{uid, 0xFFFFFFFFu});
  return above == map_.begin() ? 0 : std::prev(above)->second;
}

std::vector<UMSGID> TransferSink::SourceUids() const { return order_; }

ReplyLinks ReplyLinks::Of(const XMSG& h) {
  ReplyLinks l;
  l.replyto = h.replyto;
  for (int i = 0; i < MAX_REPLY; ++i) l.replies[i] = h.replies[i];
  return l;
}

void ReplyLinks::Into(XMSG* h) const {
  h->replyto = replyto;
  for (int i = 0; i < MAX_REPLY; ++i) h->replies[i] = replies[i];
}

bool ReplyLinks::operator==(const ReplyLinks& other) const {
  return replyto == other.replyto && std::equal(replies, replies + MAX_REPLY, other.replies);
}

ReplyLinks TransferSink::Mapped(const ReplyLinks& links) const {
  ReplyLinks m;
  m.replyto = Map(links.replyto);
  for (int i = 0; i < MAX_REPLY; ++i) m.replies[i] = Map(links.replies[i]);
  return m;
}

bool TransferSink::WriteNew(const TransferMessage& m, XMSG* header, const std::string& text) {
  std::string ctrl = m.ctrl;
  // The NUL is counted in the length passed on. Empty control information gets none and goes in as
  // a null pointer with length 0.
  if (!ctrl.empty()) ctrl += '\0';
  Message msg(area_->api->OpenMsg(area_, MSGMODE_CREATE, 0));
  const auto len = static_cast<dword>(text.size());
  if (!msg ||
      msg.api()->WriteMsg(msg.get(), 0, header,
                          len ? reinterpret_cast<byte*>(const_cast<char*>(text.data())) : nullptr,
                          len, len, static_cast<dword>(ctrl.size()),
                          ctrl.empty() ? nullptr : reinterpret_cast<byte*>(ctrl.data())) != 0)
    return false;
  // The message counts as written only if closing it succeeds too.
  return msg.Close() == 0;
}

bool TransferSink::Unresolved(const ReplyLinks& links) const {
  const ReplyLinks mapped = Mapped(links);
  // A link is unresolved when it is set but maps to 0, be its target still to come or not part of
  // the transfer at all.
  bool unresolved = links.replyto && !mapped.replyto;
  for (int i = 0; i < MAX_REPLY; ++i) unresolved |= links.replies[i] && !mapped.replies[i];
  return unresolved;
}

void TransferSink::Written(UMSGID old_uid, dword number, UMSGID uid) {
  numbers_.push_back(number);
  order_.push_back(old_uid);
  // A source UID of 0 is left out, since 0 in a link means none. Inserting at the upper bound
  // keeps map_ sorted, which both lookups need for their binary search.
  if (old_uid != 0) {
    const std::pair<UMSGID, UMSGID> entry{old_uid, uid};
    map_.insert(std::upper_bound(map_.begin(), map_.end(), entry), entry);
  }
}

// Static, so that it can be passed as a plain function pointer; the sink itself travels in the
// untyped argument.
UMSGID TransferSink::MapOne(void* sink, UMSGID uid) {
  return static_cast<const TransferSink*>(sink)->Map(uid);
}

bool TransferSink::WriteNative(const NativeMessage& m, const std::string& what) {
  // Kept with the source's UIDs, because Finish has to translate them again once the map is
  // complete.
  const ReplyLinks links = ReplyLinks::Of(m.header);
  const dword number =
      MSGWRITENATIVE(area_, reinterpret_cast<const byte*>(m.record.data()),
                     static_cast<dword>(m.record.size()), &TransferSink::MapOne, this);
  if (number == MSGBASE_FAILED) {
    Complain(what + ": cannot be written: " + LastError());
    return false;
  }
  const UMSGID uid = area_->api->MsgnToUid(area_, number);
  Written(m.uid, number, uid);
  // The area lays a chain reply by reply, in the order they come: the
  // order of two or more is set once all are there.
  if (Unresolved(links) || links.replies[1] != 0) pending_.push_back({uid, links, what});
  return true;
}

bool TransferSink::Write(const TransferMessage& m, const std::string& what) {
  XMSG header = m.header;
  const ReplyLinks links = ReplyLinks::Of(m.header);
  Mapped(links).Into(&header);
  const bool unresolved = Unresolved(links);

  // Other tossers end each *.MSG text with a NUL.
  std::string text = m.text;
  // Added to the local copy, which Compare is given as well, so the extra NUL is not reported as a
  // difference.
  if (cli::IsSdmType(type_) && (text.empty() || text.back() != '\0')) text += '\0';
  if (!WriteNew(m, &header, text)) {
    Complain(what + ": cannot be written: " + LastError());
    return false;
  }
  // A new message is the last one: after the write, the highest number.
  const dword number = area_->high_msg;
  const UMSGID uid = area_->api->MsgnToUid(area_, number);
  Written(m.uid, number, uid);
  if (unresolved) {
    pending_.push_back({uid, links, what});
  }
  // Links still waiting are left out of the comparison; Finish checks those after setting them. A
  // loss found here does not change the result, as the message is already written.
  Compare(header, m.ctrl, text, number, !unresolved, what);
  return true;
}

void TransferSink::Compare(const XMSG& want, const std::string& ctrl, const std::string& text,
                           dword number, bool with_links, const std::string& what) {
  StoredMessage got;
  if (ReadStoredMessage(area_, number, true, &got) != ReadResult::kOk) {
    lost_(what, "cannot be read back: " + LastError());
    return;
  }
  std::vector<std::string> lost = Differences(want, got.header);
  if (with_links && !SameLinks(want, got.header)) lost.push_back("reply links");
  if (Joined(got.kludges) != ctrl) lost.push_back("control information");
  if (got.text != text) lost.push_back("text");
  if (!lost.empty()) lost_(what, Listed(lost));
}

bool TransferSink::Finish() {
  bool ok = true;
  for (const Pending& p : pending_) {
    // The queue holds UIDs, so the number is looked up afresh. A result of 0 leaves msg empty and
    // is reported as a failure below.
    const dword n = area_->api->UidToMsgn(area_, p.uid, UIDMATCH_EQUAL);
    Message msg(n ? area_->api->OpenMsg(area_, MSGMODE_READWRITE, n) : nullptr);
    XMSG h;
    if (!msg || msg.api()->ReadMsg(msg.get(), &h, 0, 0, nullptr, 0, nullptr) == MSGBASE_FAILED) {
      Complain(p.what + ": its reply links cannot be set: " + LastError());
      ok = false;
      continue;
    }
    // h was read from the area just before, so the rewrite changes the links and hands the other
    // fields back as they are stored.
    Mapped(p.links).Into(&h);
    if (msg.api()->WriteMsg(msg.get(), 0, &h, nullptr, 0, 0, 0, nullptr) != 0 || msg.Close() != 0) {
      Complain(p.what + ": its reply links cannot be set: " + LastError());
      ok = false;
      continue;
    }
    std::vector<std::string> lost;
    // The map is complete by now, so a link that still gives 0 names a message that was not
    // copied. It stays 0 in the destination and is reported as lost.
    if (p.links.replyto && !Map(p.links.replyto))
      lost.push_back("reply link to UID " + std::to_string(p.links.replyto) + " (not copied)");
    for (const UMSGID r : p.links.replies)
      if (r && !Map(r)) lost.push_back("reply link to UID " + std::to_string(r) + " (not copied)");
    StoredMessage got;
    if (ReadStoredMessage(area_, n, false, &got) != ReadResult::kOk || !SameLinks(h, got.header))
      lost.push_back("reply links");
    if (!lost.empty()) lost_(p.what, Listed(lost));
  }
  // Emptied even after failures, so a second call does not try them again. Losses leave ok true;
  // only a failed read or write clears it.
  pending_.clear();
  return ok;
}

}  // namespace msgarea
