// Purge: kills, under the area's lock, every message that matches all the
// filters given, through the area's own operations, so it works on every
// kind.  Each header is read once, judged and announced; the chosen are
// then killed in one batch, the kind's own where it has one.  Only --keep
// takes a pass of its own before, to find the newest.

#include <algorithm>
#include <cstring>
#include <ctime>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::maint {
namespace {

constexpr dword kAllFilters =
    PURGE_OLDER_THAN | PURGE_KEEP | PURGE_RECEIVED_PRIVATE | PURGE_FROM | PURGE_TO | PURGE_ATTR;

bool StampKnown(const struct _stamp& s) { return s.date.da != 0 || s.date.mo != 0; }

// Seconds of local wall-clock time since 1970, worked out by the calendar:
// ages are differences, so the zone needs no lookup per message (mktime
// asks the system for it on every call).
long long WallSeconds(int year, int month, int day, int hour, int minute, int second) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

long long StampTime(const struct _stamp& s) {
  return WallSeconds(1980 + s.date.yr, s.date.mo ? s.date.mo : 1, s.date.da ? s.date.da : 1,
                     s.time.hh, s.time.mm, s.time.ss * 2);
}

// The clock's time as local wall-clock seconds, like StampTime's.
long long WallNow(long long now) {
  struct tm cal;
  if (!sys::LocalTime(now, &cal)) return now;
  return WallSeconds(cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min,
                     cal.tm_sec);
}

long long WhenOf(const XMSG& h) {
  if (StampKnown(h.date_arrived)) return StampTime(h.date_arrived);
  if (StampKnown(h.date_written)) return StampTime(h.date_written);
  return -1;
}

char AsciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The whole name, without regard to ASCII case.  Bytes above 127 must be
// equal: what they are depends on the message's charset, not on the
// locale of whoever runs the purge.
bool SameName(const byte* field, std::size_t size, const char* name) {
  const std::size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  for (std::size_t i = 0; i < n; ++i)
    if (name[i] == '\0' || AsciiLower(field[i]) != AsciiLower(static_cast<unsigned char>(name[i])))
      return false;
  return name[n] == '\0';
}

bool Matches(const XMSG& h, long long when, const MSGMAINTOPTS& o, long long now) {
  if ((o.filters & PURGE_OLDER_THAN) &&
      (when < 0 || now - when < static_cast<long long>(o.older_than_days) * 86400))
    return false;
  if ((o.filters & PURGE_RECEIVED_PRIVATE) &&
      (h.attr & (ATTR_RECEIVED | ATTR_PRIVATE)) != (ATTR_RECEIVED | ATTR_PRIVATE))
    return false;
  if ((o.filters & PURGE_FROM) && !(o.from && SameName(h.from, sizeof h.from, o.from)))
    return false;
  if ((o.filters & PURGE_TO) && !(o.to && SameName(h.to, sizeof h.to, o.to))) return false;
  if ((o.filters & PURGE_ATTR) && (h.attr & o.attr_mask) != o.attr_mask) return false;
  return true;
}

// Message n open to read, closed at the end of its scope (keeping the
// error code of a failure).
class Reading {
 public:
  Reading(MSG* area, dword n) : area_(area), m_(area->api->OpenMsg(area, MSGMODE_READ, n)) {}
  ~Reading() { Close(); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // 1 read, 0 no such message, -1 failed.
  int Header(XMSG* h) {
    // A number that does not open is a gap (*.MSG), or what a crash of a
    // writer left in the counts (Quimb): nothing to judge there.
    if (!m_) return msgbaseerr == ERR_NO_ENTRY ? 0 : -1;
    return area_->api->ReadMsg(m_, h, 0, 0, nullptr, 0, nullptr) == MSGBASE_FAILED ? -1 : 1;
  }
  MSGH* get() const { return m_; }
  void Close() {
    if (!m_) return;
    ErrorKeeper keep;
    area_->api->CloseMsg(m_);
    m_ = nullptr;
  }

 private:
  MSG* area_;
  MSGH* m_;
};

int ReadHeader(MSG* area, dword n, XMSG* h) { return Reading(area, n).Header(h); }

// As much of the control information as a caller is handed: a damaged
// length must not set an allocation by itself.
constexpr dword kMaxCtrl = dword{1} << 20;

// What the fuller callback is handed beyond the header, read from the
// purge's own handle.  The buffer serves message after message.
struct Details {
  MemArray<char> ctrl;
  dword text_len = 0;
};

// 0, or -1 with msgbaseerr.
int ReadDetails(MSG* area, MSGH* m, Details* d) {
  const dword ctrl_len = std::min(area->api->GetCtrlLen(m), kMaxCtrl);
  d->text_len = area->api->GetTextLen(m);
  // One byte more than asked, so that the buffer always ends in NUL.
  if (!d->ctrl.Resize(std::size_t{ctrl_len} + 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  std::memset(d->ctrl.data(), 0, d->ctrl.size());
  const auto buf = reinterpret_cast<byte*>(d->ctrl.data());
  if (ctrl_len > 0 &&
      area->api->ReadMsg(m, nullptr, 0, 0, nullptr, ctrl_len, buf) == MSGBASE_FAILED)
    return -1;
  return 0;
}

// Hands the chosen message to the caller, with the message closed again.
void Announce(MSG* area, const MSGMAINTOPTS& o, dword n, const XMSG& h, const Details& d) {
  if (o.chosen) o.chosen(o.chosen_ctx, area, n);
  if (!o.chosen_message) return;
  const dword ctrl_len = static_cast<dword>(std::strlen(d.ctrl.data()));
  const MSGPURGEMESSAGE message{
      n, area->api->MsgnToUid(area, n), &h, d.ctrl.data(), ctrl_len, d.text_len};
  o.chosen_message(o.chosen_ctx, area, &message);
}

// Takes Lock, trying again while another process holds it.
int LockWaiting(MSG* area, unsigned wait_ms) {
  const std::uint64_t deadline = sys::MonotonicMs() + wait_ms;
  for (;;) {
    msgbaseerr = ERR_NONE;
    if (area->api->Lock(area) == 0) return 0;
    if (msgbaseerr != ERR_NONE && msgbaseerr != ERR_LOCKED) return -1;
    if (sys::MonotonicMs() >= deadline) {
      SetError(ERR_LOCKED);
      return -1;
    }
    sys::SleepMs(20);
  }
}

// The newest `keep` messages by date, the higher number first among
// equals, gathered in a first pass that holds only their keys: a heap
// whose top is the oldest kept so far.  Numbers sorted, ascending.
struct Key {
  long long when;
  dword number;
};

bool Newer(const Key& a, const Key& b) {
  return a.when != b.when ? a.when > b.when : a.number > b.number;
}

int FindNewest(MSG* area, dword keep, MemArray<Key>* kept, Job& job) {
  const dword high = area->high_msg;
  const dword mark = MSGMARKNUMBER(area);
  for (dword n = 1; n <= high; ++n) {
    job.Progress(n, std::uint64_t{high} * 2);
    XMSG h;
    const int got = n == mark ? 0 : ReadHeader(area, n, &h);
    if (got < 0) return -1;
    if (got == 0) continue;
    const Key key{WhenOf(h), n};
    if (kept->size() < keep) {
      if (!kept->PushBack(key)) {
        SetError(ERR_NO_MEMORY);
        return -1;
      }
      std::push_heap(kept->begin(), kept->end(), Newer);
    } else if (Newer(key, (*kept)[0])) {
      std::pop_heap(kept->begin(), kept->end(), Newer);
      (*kept)[kept->size() - 1] = key;
      std::push_heap(kept->begin(), kept->end(), Newer);
    }
  }
  std::sort(kept->begin(), kept->end(),
            [](const Key& a, const Key& b) { return a.number < b.number; });
  return 0;
}

// Judges in one pass from the highest number down, announcing each
// chosen message as it is met, and gathers the chosen numbers (into
// *chosen, ascending) for the kills to come once every one is announced.
int Choose(MSG* area, const MSGMAINTOPTS& o, long long now, const MemArray<Key>& kept,
           MemArray<dword>* chosen, Job& job) {
  MSGMAINTRESULT& r = job.result();
  const dword high = area->high_msg;
  const dword mark = MSGMARKNUMBER(area);
  const std::uint64_t total = (o.filters & PURGE_KEEP) ? std::uint64_t{high} * 2 : high;
  std::size_t next_kept = kept.size();  // the kept numbers still below n
  Details details;
  for (dword n = high; n >= 1; --n) {
    job.Progress(total - n + 1, total);
    if (n == mark) continue;
    Reading m(area, n);
    XMSG h;
    const int got = m.Header(&h);
    if (got < 0) return -1;
    if (got == 0) continue;
    ++r.kept;
    while (next_kept > 0 && kept[next_kept - 1].number > n) --next_kept;
    if (next_kept > 0 && kept[next_kept - 1].number == n) continue;
    // Only the date filters need the dates.
    const long long when = (o.filters & PURGE_OLDER_THAN) ? WhenOf(h) : -1;
    if (!Matches(h, when, o, now)) continue;
    if (o.chosen_message && ReadDetails(area, m.get(), &details) != 0) return -1;
    m.Close();
    if (!chosen->PushBack(n)) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    Announce(area, o, n, h, details);
  }
  std::reverse(chosen->begin(), chosen->end());
  return 0;
}

// Kills the chosen, all at once in the kind's way; a dry run only counts
// them.
int KillChosen(MSG* area, word type, const MemArray<dword>& chosen, Job& job) {
  if (job.dry_run()) {
    job.result().killed += static_cast<dword>(chosen.size());
    job.result().kept -= static_cast<dword>(chosen.size());
    return 0;
  }
  if (chosen.empty()) return 0;
  return KillSetFor(type)(area, std::span<const dword>(chosen.data(), chosen.size()), job);
}

}  // namespace

int Purge(const char* path, word type, Job& job) {
  const MSGMAINTOPTS& o = job.opts();
  if ((o.filters & kAllFilters) == 0) {
    SetError(ERR_UNSUPPORTED);
    job.Line(MAINT_LINE_NOTE, path, "no filter given: a purge without one would kill everything");
    return -1;
  }
  // Only the age filter needs the clock, and the zone it takes a read of.
  const long long now = (o.filters & PURGE_OLDER_THAN)
                            ? WallNow(o.now ? o.now : static_cast<long long>(sys::Now()))
                            : 0;
  MSG* area = MSGOPENAREA(path, AREAMODE_EXISTING, type);
  if (!area) return -1;
  if (LockWaiting(area, job.lock_wait_ms()) != 0) {
    ErrorKeeper keep;
    MSGDISCARDAREA(area);
    return -1;
  }
  job.result().locked = 1;
  MemArray<Key> kept;
  int rc = 0;
  if ((o.filters & PURGE_KEEP) && o.keep > 0) rc = FindNewest(area, o.keep, &kept, job);
  MemArray<dword> chosen;
  if (rc == 0) rc = Choose(area, o, now, kept, &chosen, job);
  if (rc == 0) rc = KillChosen(area, type, chosen, job);
  const word err = msgbaseerr;
  if ((job.dry_run() ? MSGDISCARDAREA(area) : area->api->CloseArea(area)) != 0) {
    // The write-back failed: what reached the disk is whole, the rest goes.
    const word close_err = msgbaseerr;
    MSGDISCARDAREA(area);
    msgbaseerr = rc != 0 ? err : close_err;
    return -1;
  }
  if (rc != 0) {
    msgbaseerr = err;  // a close that went well reset it
    return -1;
  }
  if ((o.flags & MAINT_PACK_AFTER) && !job.dry_run())
    if (const KindJob pack = PackJobFor(type)) return pack(path, type, job) == 0 ? 0 : -1;
  return 0;
}

}  // namespace purlex::maint
