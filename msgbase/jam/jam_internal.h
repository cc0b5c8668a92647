// Inside the JAM driver: the area state, the message handle and the
// routines the driver's files share.  Results follow the library's habit:
// 0 or -1 with msgbaseerr set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "msgbase/jam/jam_format.h"
#include "purlex/msgbase.h"
#include "support/memory.h"

namespace purlex::jam {

// How long a write on an unlocked area keeps trying for the byte lock
// before it gives up with ERR_LOCKED, and the pause between tries.
inline constexpr unsigned kLockWaitMs = 2000;
inline constexpr unsigned kLockPauseMs = 20;

// Index records read at once: a scan costs one index read per this many
// messages.
inline constexpr std::uint32_t kIndexBlock = 4096;
// Bytes read with a header's fixed part, so that a header and its
// subfields come in one read: as many as the longest subfields met so far
// in the area, within these bounds.
inline constexpr std::uint32_t kHeaderReadAhead = 1024;
// Headers follow one another in the .jhr in the order they were written,
// which is the order of their numbers as a rule: a scan reads them in
// blocks of this size, most headers coming with the block before.
inline constexpr std::uint32_t kHeaderBlock = 32768;
// Replies beyond the first found along the reply_next chain.
inline constexpr int kReplyChainSteps = MAX_REPLY - 1;

// The library's own last-read record, which holds the area's high-water
// mark: its user_crc and user_id are both the CRC of this name.
inline constexpr char kMarkUserName[] = "Purlex high-water mark";

enum FileKind { kJhr, kJdt, kJdx, kJlr, kFileKinds };

struct JamMsgHandle;

struct JamAreaState {
  MemPtr<char> path;
  int fd[kFileKinds] = {-1, -1, -1, -1};
  bool written[kFileKinds] = {};
  bool read_only = false;
  BaseHeader base{};
  // File lengths as last seen (grown by our own writes).
  std::uint64_t length[kFileKinds] = {};
  std::uint32_t index_records = 0;
  unsigned lock_depth = 0;
  bool byte_locked = false;
  unsigned open_msg_count = 0;
  // A block of index records as read; valid while mod_counter is.
  MemArray<unsigned char> index_block;
  std::uint32_t index_first = 0;
  std::uint32_t index_count = 0;
  std::uint32_t index_counter = 0;
  bool index_valid = false;
  // The fixed part of the header last opened, for a kill right after.
  struct {
    bool valid;
    std::uint32_t number;
    std::uint32_t offset;
    std::uint32_t counter;
    MsgHeader header;
  } last{};
  bool mark_loaded = false;
  bool mark_dirty = false;
  // A block of the .jhr as read; valid while mod_counter is, and kept
  // up to date by our own writes.
  MemArray<unsigned char> hdr_block;  // kHeaderBlock bytes, hdr_len of them read
  std::uint64_t hdr_first = 0;
  std::uint32_t hdr_len = 0;
  bool hdr_valid = false;
  bool hdr_eof = false;  // the block reaches the end of the file
  std::uint32_t hdr_counter = 0;
  bool hdr_going_down = false;  // the last block read stepped back
  // A closed message handle kept for the next open, buffers and all: a
  // scan then allocates nothing per message.
  struct JamMsgHandle* spare = nullptr;
  // The last reply this process hung on a chain, so that a thread copied
  // reply after reply is not walked from its start each time; valid while
  // mod_counter is.
  struct {
    std::uint32_t parent;
    std::uint32_t last;
    std::uint32_t counter;
  } chain_end{};
  bool chain_written = false;  // a chain other than by an append changed
};

inline JamAreaState& St(MSG* area) { return *static_cast<JamAreaState*>(area->apidata); }

// One open message.  Starts with the public MSGH.
struct JamMsgHandle {
  MSGH pub;
  word mode = 0;
  bool stored = false;   // a header on disk stands for it
  bool damaged = false;  // its subfields run past their record
  std::uint32_t number = 0;
  std::uint32_t header_offset = 0;
  std::uint32_t counter = 0;  // mod_counter when it was read
  MsgHeader header{};
  MemArray<unsigned char> subfields;
  // What reading derives: control information (with its NUL) and the
  // SEEN-BY and PATH lines that follow the .jdt text.
  bool derived = false;
  bool checked = false;  // damaged is known, without the control information
  MemArray<char> ctrl;
  MemArray<char> tail;
  bool tail_sized = false;
  std::uint32_t text_in_jdt = 0;  // txt_len as far as the .jdt holds it
  // A write that announced more text than it brought waits here until
  // the rest has come (or the message is closed).
  bool pending = false;
  bool pending_has_header = false;
  bool pending_has_ctrl = false;
  bool pending_has_text = false;
  XMSG pending_header{};
  MemArray<char> pending_ctrl;
  MemArray<unsigned char> pending_text;
  std::uint32_t pending_total = 0;
};

inline JamMsgHandle* Jh(MSGH* msg) { return reinterpret_cast<JamMsgHandle*>(msg); }

// ---- files and base header (jam_area.cpp) -------------------------------

// Writes all n bytes at off; else -1 with ERR_NO_DISK_SPACE or ERR_BAD_FILE.
int WriteAt(JamAreaState& st, FileKind f, const void* buf, std::size_t n, std::uint64_t off);
// Reads exactly n bytes at off; -1 with ERR_BAD_FILE otherwise.
int ReadAt(JamAreaState& st, FileKind f, void* buf, std::size_t n, std::uint64_t off);
// The file's length now; -1 with ERR_BAD_FILE.
std::int64_t LengthNow(JamAreaState& st, FileKind f);

// Reads the base header's fields and the index length afresh; the caches
// are dropped when mod_counter moved.
int RefreshBase(MSG* area);
// mod_counter + 1 and the base header's fields written.
int WriteBase(MSG* area);
void SetCounts(MSG* area);

// The byte lock for a write: held already, or taken for it with the bounded
// retry (ERR_LOCKED); the base is refreshed once it is taken.  Release
// with EndWrite.  ERR_ACCESS on a read-only area.
int BeginWrite(MSG* area);
void EndWrite(MSG* area);

// ---- index and headers (jam_index.cpp) ----------------------------------

// Index record rec: 0, or -1 with ERR_BAD_FILE.  fresh bypasses the block.
int IndexAt(MSG* area, std::uint32_t rec, IndexRecord* out, bool fresh = false);
int PutIndex(MSG* area, std::uint32_t rec, const IndexRecord& r);
// Whether number n lies in the index's range; *rec its record.
bool RecordOf(MSG* area, dword n, std::uint32_t* rec);
// The fixed header of message n (live or not): 0; -1 with ERR_NO_ENTRY
// (no header for it) or ERR_BAD_FILE.  *offset where it is.
int FixedHeaderOf(MSG* area, dword n, MsgHeader* h, std::uint32_t* offset, bool fresh = false);
// Sets the DELETED bit of live message n's header (the counts in the base
// header left to the caller); 0, or -1 with ERR_NO_ENTRY (no live message
// n) or what the write failed with.
int MarkDeleted(MSG* area, dword n);
// Loads message n into h (header and subfields).  ERR_NO_ENTRY when it has
// none or it is deleted.
int LoadMessage(MSG* area, dword n, JamMsgHandle* h);
// Sets h->text_in_jdt (and the SEEN-BY/PATH tail) once per message.
void SizeText(MSG* area, JamMsgHandle* h);

UMSGID JamMsgnToUid(MSG* area, dword number);
dword JamUidToMsgn(MSG* area, UMSGID uid, word match);

// ---- reply chains (jam_replies.cpp) -------------------------------------

// The links a write asks for, as XMSG carries them: the message it
// answers, and its replies in order (0 where none).
struct WantedLinks {
  std::uint32_t reply_to = 0;
  std::uint32_t replies[MAX_REPLY] = {};
};

// Before message self's header is written (old_h: the header it had, or
// null for a new number): it leaves the chain of the message it answered
// when that changes, and the chain of its own replies is laid as asked.
// Sets reply_to, reply_1st and reply_next of *new_h; *join tells that it
// must then join its parent's chain (JoinParent).  Each header changed is
// its whole fixed part written in place.  0, or -1 with msgbaseerr.
int LayChains(MSG* area, std::uint32_t self, const MsgHeader* old_h, const WantedLinks& want,
              MsgHeader* new_h, bool* join);
// After self's header and index record are on disk: self goes at the end
// of its parent's chain, unless it is there already.  fresh: self is a new
// number, which no sound chain holds yet.  1 when it was appended (the
// area's chain_end then names it), 0 when nothing changed, -1.
int JoinParent(MSG* area, std::uint32_t self, std::uint32_t parent, bool fresh);

// ---- native records (jam_native.cpp) ------------------------------------

byte* JamReadNative(MSGH* msg, dword* length);
dword JamWriteNative(MSG* area, const byte* record, dword length, MSGUIDMAP map, void* map_ctx);

// ---- conversions (jam_convert.cpp) --------------------------------------

// The XMSG a header and its subfields give (replies beyond the first are
// left to the caller).
void HeaderToXmsg(const MsgHeader& h, std::span<const unsigned char> subfields, XMSG* out);
// Control information (entries, NUL) and the SEEN-BY/PATH lines.
// *damaged tells whether a subfield runs past the record.
bool DeriveControl(const MsgHeader& h, std::span<const unsigned char> subfields,
                   MemArray<char>* ctrl, bool* damaged);
bool DeriveTail(std::span<const unsigned char> subfields, MemArray<char>* tail);

// What a write changes; the rest of the message is kept as found.
struct Change {
  const XMSG* header = nullptr;         // the fields XMSG carries
  const char* ctrl = nullptr;           // kludges (entries, NUL), replacing the old
  std::span<const unsigned char> text;  // the whole text, replacing the old
  bool has_text = false;
  bool echo = false;  // a new message in an echo area
};
// Builds the new fixed header and subfields from the old ones and a change.
// *jdt_text is the part of the text that goes to the .jdt.  False when the
// heap refuses (ERR_NO_MEMORY).
bool ApplyChange(const MsgHeader& old_h, std::span<const unsigned char> old_sub,
                 const Change& change, MsgHeader* new_h, MemArray<unsigned char>* new_sub,
                 std::span<const unsigned char>* jdt_text);
// The addressee's name as stored (the index CRC is taken of it).
std::uint32_t ToCrc(std::span<const unsigned char> subfields);

// ---- operations ----------------------------------------------------------

sword JamCloseArea(MSG* area);
sword JamLock(MSG* area);
sword JamUnlock(MSG* area);
dword JamGetHighWater(MSG* area);
sword JamSetHighWater(MSG* area, dword number);
MSGH* JamOpenMsg(MSG* area, word mode, dword number);
sword JamCloseMsg(MSGH* msg);
dword JamReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                 dword ctrl_max, byte* ctrl_buf);
sword JamWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                  dword total_len, dword ctrl_len, byte* ctrl_buf);
sword JamKillMsg(MSG* area, dword number);
// Stores what a handle's writes brought (jam_write.cpp).
int JamCommitPending(JamMsgHandle* h);

// A message as it goes to disk: its fixed header (number, offset, txt_len
// and links are set by PutMessage), subfields and, when has_text, the
// text for the .jdt.
struct Image {
  MsgHeader header;
  std::span<const unsigned char> subfields;
  std::span<const unsigned char> text;
  bool has_text = false;
};
// The header a write replaces: the stored message's own, or the one of
// the number a create writes over (offset 0: none).
struct OldCopy {
  MsgHeader header = NewMsgHeader();
  std::uint32_t offset = 0;
  bool live = false;
  bool stored = false;  // the handle's own message, rewritten
};
// Writes img as message *number (0: a new number, set on return) in
// place of old, under the byte lock the caller holds: text, chains laid,
// header, index record, old copy retired, chain joined, base header.
// *offset receives where the header went.  want null: the links stay as
// old has them.
int PutMessage(MSG* area, const OldCopy& old, Image& img, const WantedLinks* want,
               std::uint32_t* number, std::uint32_t* offset);
sword JamSetCurPos(MSGH* msg, dword position);
dword JamGetCurPos(MSGH* msg);
dword JamGetTextLen(MSGH* msg);
dword JamGetCtrlLen(MSGH* msg);

}  // namespace purlex::jam
