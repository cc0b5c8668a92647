#include "app/zap_area.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/area_lock.h"
#include "cli/terminal.h"

namespace purlex::app {
namespace {

// "Scanning Msg: %ld\r", once per message: a noticeable part of a scan's
// time, so the line is kept and the next number counted up in its digits,
// and the lines are gathered into larger writes: a few lines at a time on
// a terminal, where they show the scan going on, more elsewhere.
class ScanningLine {
 public:
  explicit ScanningLine(bool terminal) : limit_(terminal ? kTerminalChunk : sizeof out_) {}
  ScanningLine(const ScanningLine&) = delete;
  ScanningLine& operator=(const ScanningLine&) = delete;
  ~ScanningLine() { Flush(); }

  void Show(dword msgn) {
    if (shown_ != 0 && msgn == shown_ + 1 && msgn > shown_)
      CountUp();
    else
      Format(msgn);
    shown_ = msgn;
    // As many bytes as the longest line whatever the length: a copy of a
    // fixed size takes no call.
    if (used_ + kEnd + 1 > limit_) Flush();
    std::memcpy(out_ + used_, text_ + start_, kEnd + 1);
    used_ += kEnd + 1 - start_;
  }
  // Before any other output, so that the lines keep their order.
  void Flush() {
    if (used_ != 0) std::fwrite(out_, 1, used_, stdout);
    used_ = 0;
  }

 private:
  static constexpr char kPrefix[] = "Scanning Msg: ";
  static constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  static constexpr std::size_t kEnd = kPrefixLength + 10;  // the digits end here, then '\r'
  static constexpr std::size_t kTerminalChunk = 2048;

  void Format(dword msgn) {
    std::size_t at = kEnd;
    do {
      text_[--at] = static_cast<char>('0' + msgn % 10);
      msgn /= 10;
    } while (msgn);
    Begin(at);
  }
  void CountUp() {
    std::size_t at = kEnd;
    while (--at >= digits_ && text_[at] == '9') text_[at] = '0';
    if (at >= digits_) {
      ++text_[at];
      return;
    }
    text_[at] = '1';
    Begin(at);
  }
  // The digits start at at: the prefix goes before them.
  void Begin(std::size_t at) {
    digits_ = at;
    start_ = at - kPrefixLength;
    std::memcpy(text_ + start_, kPrefix, kPrefixLength);
    text_[kEnd] = '\r';
  }

  char text_[2 * (kEnd + 1)] = {};  // room behind the line for that copy
  std::size_t digits_ = kEnd;
  std::size_t start_ = kEnd;
  dword shown_ = 0;
  char out_[16384];
  const std::size_t limit_;  // bytes gathered before a write
  std::size_t used_ = 0;
};

// The control-information buffer, kept from message to message: it only
// ever grows to the longest one seen, instead of a heap round trip each.
class CtrlBuffer {
 public:
  CtrlBuffer() = default;
  CtrlBuffer(const CtrlBuffer&) = delete;
  CtrlBuffer& operator=(const CtrlBuffer&) = delete;
  ~CtrlBuffer() { std::free(data_); }

  // Room for n bytes, or null when the heap has none.
  byte* Get(std::size_t n) {
    if (n > size_) {
      void* grown = std::realloc(data_, n);
      if (!grown) return nullptr;
      data_ = static_cast<byte*>(grown);
      size_ = n;
    }
    return data_;
  }

 private:
  byte* data_ = nullptr;
  std::size_t size_ = 0;
};

class Scan {
 public:
  // The mark message (when the area has one) is the area's bookkeeping,
  // not mail: it is never judged.
  Scan(const ZapSettings& s, const std::string& label, MSG* area, ZapOutcome* out)
      : s_(s),
        label_(label),
        area_(area),
        out_(out),
        mark_(MSGMARKNUMBER(area)),
        scanning_(s.terminal) {}
  // Walks every number.
  void Run();

 private:
  enum class Judged { kKept, kZapped, kRenumbered };
  // Reads message msgn's header; false (reported) when it cannot be had.
  bool ReadHeader(dword msgn, XMSG* msg);
  // Reports message msgn as not judged: what ("Cannot read") failed, why.
  void Skipped(const char* what, dword msgn, word err);
  Judged Zap(dword msgn, const XMSG& msg);
  std::string Addressee(const XMSG& msg) const;
  // A problem: the traditional console line, or in cron mode a line on
  // stderr naming the area.
  void Problem(const std::string& text);

  const ZapSettings& s_;
  const std::string& label_;
  MSG* area_;
  ZapOutcome* out_;
  const dword mark_;  // 0: none
  CtrlBuffer ctrl_;
  ScanningLine scanning_;
};

void Scan::Run() {
  dword msgn = 1;
  while (msgn <= area_->high_msg) {
    if (!s_.quiet && !s_.cron) scanning_.Show(msgn);
    XMSG msg;
    if (msgn != mark_ && ReadHeader(msgn, &msg)) {
      ++out_->scanned;
      if ((msg.attr & ATTR_RECEIVED) && (msg.attr & ATTR_PRIVATE) &&
          Zap(msgn, msg) == Judged::kRenumbered)
        continue;  // the next message moved into this number: look at it again
    }
    ++msgn;
  }
  scanning_.Flush();
}

void Scan::Problem(const std::string& text) {
  scanning_.Flush();
  if (s_.cron)
    std::fprintf(stderr, "purlex: %s: %s\n", label_.c_str(), text.c_str());
  else
    std::printf("  %s\n", text.c_str());
}

void Scan::Skipped(const char* what, dword msgn, word err) {
  Problem(std::string(what) + " Msg # " + std::to_string(msgn) + ": " + MSGERRTEXT(err) +
          "; skipped");
  out_->status = kExitFailed;
}

bool Scan::ReadHeader(dword msgn, XMSG* msg) {
  msgbaseerr = ERR_NONE;
  MSGH* in_msg = area_->api->OpenMsg(area_, MSGMODE_READ, msgn);
  if (!in_msg) {
    // A gap in the numbering is silent; a message that is there but cannot
    // be opened is not.
    if (msgbaseerr != ERR_NO_ENTRY) Skipped("Cannot open", msgn, msgbaseerr);
    return false;
  }
  struct _apifuncs* api = in_msg->sq->api;
  sword ctrllen = static_cast<sword>(api->GetCtrlLen(in_msg) & 0xFFFF);
  byte* ctrl = ctrllen > 0 ? ctrl_.Get(static_cast<std::size_t>(ctrllen)) : nullptr;
  if (!ctrl) ctrllen = 0;

  // Every driver fills the whole header it returns: no clearing first.
  const dword got = api->ReadMsg(in_msg, msg, 0, 0, nullptr, static_cast<dword>(ctrllen), ctrl);
  const word err = msgbaseerr;
  api->CloseMsg(in_msg);
  if (got != MSGBASE_FAILED) return true;
  // Never judge a message by a header that was not read.
  Skipped("Cannot read", msgn, err);
  return false;
}

std::string Scan::Addressee(const XMSG& msg) const {
  const auto* to = reinterpret_cast<const char*>(msg.to);
  const std::string stored(to, strnlen(to, sizeof msg.to));
  return s_.terminal ? cli::TerminalSafe(stored) : stored;
}

Scan::Judged Scan::Zap(dword msgn, const XMSG& msg) {
  scanning_.Flush();
  if (!s_.cron)
    std::printf("  Found Msg # %ld to: %s\t%s\n", static_cast<long>(msgn), Addressee(msg).c_str(),
                s_.dry_run ? "Would zap" : "Zapping");
  if (s_.dry_run) {
    ++out_->zapped;
    return Judged::kKept;
  }
  const dword high_before = area_->high_msg;
  if (area_->api->KillMsg(area_, msgn) != 0) {
    Problem("Cannot kill Msg # " + std::to_string(msgn) + ": " + MSGERRTEXT(msgbaseerr));
    out_->status = kExitFailed;
    return Judged::kKept;
  }
  ++out_->zapped;
  // Where a kill renumbers the messages after it, the next one has moved
  // into this number.
  return area_->high_msg < high_before ? Judged::kRenumbered : Judged::kZapped;
}

std::string LibraryReason(word err) {
  return err == ERR_NONE ? "the library gave no reason" : MSGERRTEXT(err);
}

}  // namespace

ZapOutcome ZapArea(const std::string& path, word type, const std::string& label,
                   const ZapSettings& s) {
  ZapOutcome out;
  const char* from = path.c_str();
  const sword t1 = static_cast<sword>(type);
  // A dry run only reads: it works where the user may not write.
  MSG* in_area = MSGOPENAREA(from, s.dry_run ? AREAMODE_READONLY : AREAMODE_EXISTING, type);
  if (!in_area) {
    out.status = kExitUsage;
    out.failure = "cannot open area `" + path + "' (type " + std::to_string(t1) +
                  "): " + LibraryReason(msgbaseerr);
    if (!s.cron) {
      std::printf("Error opening area \x60%s' (type %d) for read!\n", from, t1);
      // The line above is the program's own and names no reason: the
      // reason (a permission refused, say) goes to stderr.
      std::fprintf(stderr, "purlex: %s\n", out.failure.c_str());
    }
    return out;
  }
  if (!s.dry_run && !cli::LockAreaWaiting(in_area, s.wait_seconds)) {
    const word err = msgbaseerr;
    const std::string why = err == ERR_NONE ? "area is locked by another program" : MSGERRTEXT(err);
    out.status = kExitUsage;
    out.failure = "cannot lock area `" + path + "': " + why;
    if (!s.cron) std::printf("Cannot lock area \x60%s': %s\n", from, why.c_str());
    MSGDISCARDAREA(in_area);
    return out;
  }

  if (!s.cron) std::printf("Killing Messages read by twits in area %s\n", from);
  Scan(s, label, in_area, &out).Run();

  if (s.dry_run) {
    MSGDISCARDAREA(in_area);
  } else if (in_area->api->CloseArea(in_area) != 0) {
    // The area's bookkeeping did not reach the disk: say so, not "all well".
    const std::string why = MSGERRTEXT(msgbaseerr);
    out.failure = "cannot close area `" + path + "': " + why;
    if (!s.cron) std::printf("\nCannot close area \x60%s': %s\n", from, why.c_str());
    out.status = kExitFailed;
    MSGDISCARDAREA(in_area);
  }
  return out;
}

}  // namespace purlex::app
