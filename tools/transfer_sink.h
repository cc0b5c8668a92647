// Writing transferred messages into an area: reply links renumbered to
// the area's own UIDs, and every field the area did not keep reported.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "purlex/msgbase.h"
#include "tools/native_message.h"
#include "tools/transfer.h"

namespace msgarea {

// A header's reply links, copied out of the packed record.
struct ReplyLinks {
  UMSGID replyto = 0;
  UMSGID replies[MAX_REPLY] = {};

  static ReplyLinks Of(const XMSG& h);
  void Into(XMSG* h) const;
  bool operator==(const ReplyLinks& other) const;
};

class TransferSink {
 public:
  // lost(what, text) is told each message's fields the area cannot hold;
  // what names the message ("message 12").
  using LostReport = std::function<void(const std::string& what, const std::string& lost)>;
  TransferSink(MSG* area, word type, LostReport lost);

  // Writes m as a new message; false (said why on stderr) when it could
  // not be written.  Links to messages not yet written are set by Finish.
  bool Write(const TransferMessage& m, const std::string& what);
  // Writes m's native record as a new message (an area of its kind),
  // with its links renumbered likewise.
  bool WriteNative(const NativeMessage& m, const std::string& what);
  // Sets the links that pointed at messages written after theirs; false
  // when one could not be set (reported).
  bool Finish();

  // The new UID of the message that had uid, or 0 when it was not written.
  UMSGID Map(UMSGID uid) const;
  // The new UID of the highest message written with a UID at or below uid.
  UMSGID MapAtOrBelow(UMSGID uid) const;
  // The UIDs the messages written had, in the order written.
  std::vector<UMSGID> SourceUids() const;
  // The new message numbers, in the order written.
  const std::vector<dword>& Numbers() const { return numbers_; }

 private:
  struct Pending {
    UMSGID uid;  // the new one
    ReplyLinks links;
    std::string what;
  };
  ReplyLinks Mapped(const ReplyLinks& links) const;
  bool Unresolved(const ReplyLinks& links) const;
  void Written(UMSGID old_uid, dword number, UMSGID uid);
  static UMSGID MapOne(void* sink, UMSGID uid);
  bool WriteNew(const TransferMessage& m, XMSG* header, const std::string& text);
  void Compare(const XMSG& want, const std::string& ctrl, const std::string& text, dword number,
               bool with_links, const std::string& what);

  MSG* area_;
  word type_;
  LostReport lost_;
  std::vector<std::pair<UMSGID, UMSGID>> map_;  // old UID, new UID; sorted by old
  std::vector<UMSGID> order_;                   // old UIDs as written
  std::vector<dword> numbers_;
  std::vector<Pending> pending_;
};

// Losses told on stderr: "msgarea: COMMAND: WHAT: the destination cannot
// hold: LOST".
TransferSink::LostReport ComplainOfLosses(const std::string& command);

}  // namespace msgarea
