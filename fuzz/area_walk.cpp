/*
 * Drives one area through the function table of its handle in two rounds, the second opening what
 * the first left on disk. Scan and Neighbours pass the messages they open to ReadOne, Write adds
 * or replaces one, and Close ends the round. Damaged input may make many calls fail, which is
 * accepted; Require aborts where a result breaks a promise.
 */
#include "area_walk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace purlex::fuzz {
namespace {

// A damaged base may claim billions of messages; the walk looks at this
// many numbers at most.
constexpr dword kMaxNumbers = 300;
// Buffers are sized by what the library says, up to this.
constexpr dword kMaxBuffer = 1 << 20;

void ReadOne(MSG* area, MSGH* m) {
  XMSG h;
  // Filled with nonzero bytes, so a string field left unterminated shows up in the check below.
  std::memset(&h, 0x5A, sizeof h);
  // The lengths come from the area itself, so they are capped at 1 MiB before memory is allocated.
  const dword text_len = std::min(area->api->GetTextLen(m), kMaxBuffer);
  const dword ctrl_len = std::min(area->api->GetCtrlLen(m), kMaxBuffer);
  std::vector<byte> text(text_len), ctrl(ctrl_len);
  const dword got = area->api->ReadMsg(m, &h, 0, text_len, text.data(), ctrl_len, ctrl.data());
  Require(got == 0xFFFFFFFFu || got <= text_len, "ReadMsg returns no more text than asked");
  if (got != 0xFFFFFFFFu) {
    Require(h.from[sizeof h.from - 1] == 0 && h.to[sizeof h.to - 1] == 0 &&
                h.subj[sizeof h.subj - 1] == 0,
            "header strings come back terminated");
    // A piece from the middle, as a reader that pages through a text.
    if (text_len > 8) {
      byte piece[8];
      // A text of 9 bytes is read from offset 4, where 5 remain although 8 are asked for.
      const dword n = area->api->ReadMsg(m, nullptr, text_len / 2, 8, piece, 0, nullptr);
      Require(n == 0xFFFFFFFFu || n <= 8, "ReadMsg of a piece");
    }
  }
  area->api->SetCurPos(m, 3);
  area->api->GetCurPos(m);
}

void Scan(MSG* area) {
  dword looked = 0;
  // looked rises on every pass but n does not, so a number visited again after a kill still counts
  // towards the 300.
  for (dword n = 1; n <= area->high_msg && looked < kMaxNumbers; ++looked) {
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
    if (!m) {
      ++n;
      continue;
    }
    XMSG h;
    const dword got = area->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr);
    ReadOne(area, m);
    Require(area->api->CloseMsg(m) == 0, "CloseMsg of an open message");
    const dword zap = ATTR_PRIVATE | ATTR_RECEIVED;
    // h is filled by the read alone, so got is tested before attr. The message is already closed
    // when it is killed.
    if (got != 0xFFFFFFFFu && (h.attr & zap) == zap) {
      const dword high = area->high_msg;
      // Killing 3 of 5 in a Quimb base turns old 4 into 3, so n must stay or that message is
      // missed.
      if (area->api->KillMsg(area, n) == 0 && area->high_msg < high && (area->type & AREA_QUIMB))
        continue;  // the next message moved into number n
    }
    ++n;
  }
}

// Each step starts from where the one before left the area, so the order matters; running off
// either end just yields no message.
void Neighbours(MSG* area) {
  for (dword number : {MSGN_NEXT, MSGN_NEXT, MSGN_PREVIOUS, MSGN_CURRENT, MSGN_PREVIOUS,
                       MSGN_PREVIOUS, MSGN_NEXT}) {
    if (MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, number)) {
      ReadOne(area, m);
      area->api->CloseMsg(m);
    }
  }
}

// Number 0 adds a message, any other replaces that one. With total 40 and first 10, the header,
// control data and 10 bytes go first, then a second call appends 30.
void Write(MSG* area, dword number, dword total, dword first) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, number);
  if (!m) return;
  XMSG h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(reinterpret_cast<char*>(h.from), "Fuzz");
  std::strcpy(reinterpret_cast<char*>(h.to), "Sysop");
  std::strcpy(reinterpret_cast<char*>(h.subj), "A new one");
  h.orig = {1, 100, 2, 0};
  h.dest = {2, 250, 1, 3};
  char ctrl[] = "\x01MSGID: 1:100/2 1\x01PID: fuzz";
  std::vector<byte> text(total, 'x');
  if (area->api->WriteMsg(m, 0, &h, text.data(), first, total, sizeof ctrl,
                          reinterpret_cast<byte*>(ctrl)) == 0 &&
      first < total)
    area->api->WriteMsg(m, 1, nullptr, text.data(), total - first, 0, 0, nullptr);
  area->api->CloseMsg(m);
}

// A failed CloseArea leaves the handle to be discarded, which must work because the messages were
// closed before.
void Close(MSG* area) {
  if (area->api->CloseArea(area) != 0)
    Require(MSGDISCARDAREA(area) == 0, "an area with nothing open closes");
}

}  // namespace

void WalkArea(const std::string& path, word type, std::uint8_t flags) {
  MSG* area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  if (!area) return;
  if ((flags & 1) && (type & AREA_QUIMB)) QUIMBSETMAXMSG(area, 3, 1, 0xFFFFFFFF);
  // The walk goes on without the lock if it is refused, and unlocks only what it locked.
  const bool locked = area->api->Lock(area) == 0;
  Scan(area);
  Neighbours(area);
  Write(area, 0, 40, (flags & 2) ? 10 : 40);
  if (area->num_msg > 1) Write(area, 1, 20, 20);
  area->api->SetHighWater(area, area->high_msg / 2);
  area->api->GetHighWater(area);
  area->api->UidToMsgn(area, area->api->MsgnToUid(area, 1), UIDMATCH_AT_OR_ABOVE);
  if (locked) area->api->Unlock(area);
  Close(area);

  // Again without the lock, through what the first round left.
  area = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, type);
  if (!area) return;
  Scan(area);
  if (flags & 4) area->api->KillMsg(area, 1);
  Write(area, 0, 300, 300);
  area->api->GetHighWater(area);
  Close(area);
}

}  // namespace purlex::fuzz
