// Private records and shared routines of the *.MSG driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "purlex/msgbase.h"
#include "support/memory.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::sdm {

// ---- The stored-message header ------------------------------------------

inline constexpr std::size_t kHeaderSize = 190;

// The FidoNet stored-message header, in memory; its 190-byte image is made
// and read by EncodeHeader/DecodeHeader.
struct SDMHEADER {
  char fromUserName[36];
  char toUserName[36];
  char subject[72];
  char DateTime[20];
  word timesRead;
  word destNode;
  word origNode;
  word cost;
  word origNet;
  word destNet;
  struct _stamp writtenStamp;
  struct _stamp arrivedStamp;
  word replyTo;
  word Attribute;
  word nextReply;
};

void EncodeHeader(const SDMHEADER& header, unsigned char out[kHeaderSize]);
void DecodeHeader(const unsigned char in[kHeaderSize], SDMHEADER* header);

void SdmHeaderToXmsg(SDMHEADER* header, XMSG* xmsg, word default_zone);
void SdmXmsgToHeader(const XMSG* xmsg, SDMHEADER* header);
// The header stamp when it is plausible, else a stamp parsed from the text.
void SdmPickDate(struct _stamp* dest, const struct _stamp& header_stamp, const char* date_text);

// ---- The area ------------------------------------------------------------

// A listed message whose file name differs from "N.msg" in letter case.
struct SdmOddName {
  word number;
  char name[14];
};

struct SdmMsgHandle;

inline constexpr std::size_t kListStep = 256;
inline constexpr dword kMaxNumber = 0xFFFF;

struct SDMAREA {
  MemPtr<char[]> dir_path;  // ends in '/'
  std::size_t dir_len = 0;
  MemPtr<char[]> path_buf;         // dir_path and room for one file name
  MemArray<word> numbers;          // ascending
  MemArray<SdmOddName> odd_names;  // ascending by number
  // A bit per number: its file was seen to hold a header, or was made
  // through this handle.  Files not vouched for are looked at before a kill.
  MemPtr<std::uint64_t[]> vouched;
  // The directory as last listed: messages are opened relative to it,
  // not by a walk of the whole path each (-1: by path).
  sys::UniqueFd dir_fd;
  // Where in numbers the next number of a walk in order is likely to be.
  mutable std::size_t next_hint = 0;
  // The handle of the message closed last, for the next open: a scan
  // opens one message after another, and a block of a handle's size is no
  // quick one for the heap.
  MemPtr<SdmMsgHandle> spare_handle;
  bool mark_changed = false;
  bool read_only = false;  // AREAMODE_READONLY: nothing is written
  word open_count = 0;
};

// How every message file is opened: never through a symbolic link, and
// never anything but a regular file (a FIFO would block the open).
inline constexpr unsigned kMessageFile = sys::kNoFollow | sys::kRegularOnly;
// A message opened only to be read: the first read, which comes before
// anything else, refuses what is not a regular file, so the open need
// not look.
inline constexpr unsigned kMessageToRead = sys::kRead | sys::kNoFollow | sys::kNoWait;

inline SDMAREA* Sdm(MSG* area) { return static_cast<SDMAREA*>(area->apidata); }

// The file of a message number (case as found by the scan), in the area's
// path buffer: valid until the next call.
const char* SdmMessagePath(SDMAREA* sa, dword number);
// Opens the file of a message number, relative to the area's directory.
int SdmOpenMessage(SDMAREA* sa, dword number, unsigned flags);

// Number list lookups, all by binary search.
bool SdmIsListed(const SDMAREA* sa, dword number);
// Makes room for one more entry, growing in steps; false when the heap
// refuses (nothing changed).
bool SdmReserveOne(SDMAREA* sa);
// Inserts in order (nothing when present); room must have been reserved.
void SdmInsertNumber(MSG* area, word number);
void SdmEraseNumber(MSG* area, word number);
void SdmVouch(SDMAREA* sa, word number);
bool SdmIsVouched(const SDMAREA* sa, word number);
inline constexpr std::size_t kVouchWords = (kMaxNumber + 1) / 64;

// A message file is named "N.msg" in any letter case, N from 1 to 65535
// written without leading zeros.  exact: the name is the lower-case form.
bool ParseMessageName(const char* name, word* number, bool* exact);

// Rebuilds the number list from the directory.  The old list stays when
// this fails (error set).
bool SdmScanDirectory(MSG* area);

// ---- Messages --------------------------------------------------------------

enum class CtrlState : byte { kNotLoaded, kEmpty, kTaken };

// The first read of a message takes its header and this much of the body,
// where its kludge lines are.
inline constexpr std::size_t kFirstChunk = 512;
inline constexpr std::size_t kFirstRead = kHeaderSize + kFirstChunk;
// A control buffer taken from the first chunk needs at most this much: a
// byte for each byte walked, the leading separator, one after the last
// line, the terminator.
inline constexpr std::size_t kShortCtrl = kFirstChunk + 3;

struct SdmMsgHandle {
  MSGH pub;  // first: the handle callers see
  // The control information as a read hands it out: ctrl_raw, or once a
  // header was read ctrl_conv; null until taken.
  char* ctrl_info;
  char* ctrl_raw;        // as taken from the body, before address lines applied
  char* ctrl_conv;       // room as long as ctrl_raw's, for the copy they are applied to
  sdword ctrl_info_len;  // with its NUL; -1 until taken
  dword ctrl_raw_len;    // without it
  sdword body_len;       // -1 until measured
  dword kludge_bytes;    // bytes of the kludge block at the start of the body
  word zp_bytes;         // zone and point lines written through this handle
  word first_len;        // bytes in first
  word number;           // the message's number
  int file_handle;
  word mode;
  CtrlState ctrl_state;
  bool zp_done;      // the zone and point lines were written
  bool fresh;        // created empty, body not written yet
  bool made;         // its file was made by this handle: a failed write removes it
  bool removed;      // a failed write removed the file: nothing more is written
  bool first_valid;  // first holds the start of the file as it is
  // The buffers come last: a new handle has the fields before them zeroed.
  // The start of the file (header, then body), NUL after what was read.
  unsigned char first[kFirstRead + 1];
  // ctrl_raw and ctrl_conv side by side, for a block taken from first;
  // a longer block gets a heap block laid out the same way.
  char ctrl_room[2 * kShortCtrl];
};

inline SdmMsgHandle* Handle(MSGH* msg) { return reinterpret_cast<SdmMsgHandle*>(msg); }

// Forgets what was read from the file (after it was rewritten).
void SdmDropControl(SdmMsgHandle* h);

// ---- Operation table entries ----------------------------------------------

sword SdmCloseArea(MSG* area);
MSGH* SdmOpenMsg(MSG* area, word mode, dword number);
sword SdmCloseMsg(MSGH* msg);
dword SdmReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                 dword ctrl_max, byte* ctrl_buf);
sword SdmWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                  dword total_len, dword ctrl_len, byte* ctrl_buf);
sword SdmKillMsg(MSG* area, dword number);
// What a kill looks at before the file goes: 0 when number is a message
// it may take away, else -1 with the error (a file too short for a header
// leaves the list, as an open drops it).
int SdmMayKill(MSG* area, dword number);
sword SdmLock(MSG* area);
sword SdmUnlock(MSG* area);
sword SdmSetCurPos(MSGH* msg, dword position);
dword SdmGetCurPos(MSGH* msg);
UMSGID SdmMsgnToUid(MSG* area, dword number);
dword SdmUidToMsgn(MSG* area, UMSGID uid, word match);
dword SdmGetHighWater(MSG* area);
sword SdmSetHighWater(MSG* area, dword number);
dword SdmGetTextLen(MSGH* msg);
dword SdmGetCtrlLen(MSGH* msg);

// ---- High-water mark -------------------------------------------------------

// Writes message 1 when the mark has changed; false (error set) when it
// could not be written.
bool SdmWriteMarkMessage(MSG* area);
// Whether a message 1 with this sender and subject (names as read) is the
// mark message: in an echo area always; elsewhere when the sender is the
// library's mark user, or the subject is other tossers' mark subject (any
// case) and the text is empty.
bool SdmIsMarkMessage(bool echo, const char* from, const char* subject, bool empty_text);
// A text of nothing but NULs and line ends.
bool SdmTextIsEmpty(const char* text, std::size_t n);
void SdmLowerMark(MSG* area, dword killed);

}  // namespace purlex::sdm
