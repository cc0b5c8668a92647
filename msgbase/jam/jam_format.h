// The JAM base on disk: .jhr headers (a 1024-byte base header, then message
// headers with their subfields), .jdt texts, .jdx index of 8-byte records,
// .jlr last-read records.  Every record is laid out here field by field,
// little-endian; nothing read from the files is trusted by the decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "purlex/msgbase.h"
#include "support/memory.h"

namespace purlex::jam {

inline constexpr std::uint32_t kBaseHeaderSize = 1024;
inline constexpr std::uint32_t kFixedHeaderSize = 76;
inline constexpr std::uint32_t kSubfieldHeadSize = 8;
inline constexpr std::uint32_t kIndexRecordSize = 8;
inline constexpr std::uint32_t kLastReadSize = 16;
inline constexpr std::uint32_t kNoCrc = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoHeader = 0xFFFFFFFFu;  // both words of an empty index record
inline constexpr unsigned char kSignature[4] = {'J', 'A', 'M', 0};

// Subfield kinds (lo_id).
enum Subfield : std::uint16_t {
  kOAddress = 0,
  kDAddress = 1,
  kSenderName = 2,
  kReceiverName = 3,
  kMsgId = 4,
  kReplyId = 5,
  kSubject = 6,
  kPid = 7,
  kTrace = 8,
  kFtsKludge = 2000,
  kSeenBy2D = 2001,
  kPath2D = 2002,
  kFlags = 2003,
  kTzUtcInfo = 2004,
};

// Attribute bits of a JAM header.
enum : std::uint32_t {
  kLocal = 0x00000001u,
  kInTransit = 0x00000002u,
  kPrivate = 0x00000004u,
  kRead = 0x00000008u,
  kSent = 0x00000010u,
  kKillSent = 0x00000020u,
  kArchiveSent = 0x00000040u,
  kHold = 0x00000080u,
  kCrash = 0x00000100u,
  kImmediate = 0x00000200u,
  kDirect = 0x00000400u,
  kGate = 0x00000800u,
  kFileRequest = 0x00001000u,
  kFileAttach = 0x00002000u,
  kTruncFile = 0x00004000u,
  kKillFile = 0x00008000u,
  kReceiptReq = 0x00010000u,
  kConfirmReq = 0x00020000u,
  kOrphan = 0x00040000u,
  kFpu = 0x00400000u,
  kTypeEcho = 0x01000000u,
  kLocked = 0x40000000u,
  kDeleted = 0x80000000u,
};

struct BaseHeader {
  std::uint32_t date_created;
  std::uint32_t mod_counter;
  std::uint32_t active_msgs;
  std::uint32_t password_crc;
  std::uint32_t base_msg_num;
};

struct MsgHeader {
  std::uint16_t revision;
  std::uint16_t reserved_word;
  std::uint32_t subfield_len;
  std::uint32_t times_read;
  std::uint32_t msgid_crc;
  std::uint32_t reply_crc;
  std::uint32_t reply_to;
  std::uint32_t reply_1st;
  std::uint32_t reply_next;
  std::uint32_t date_written;
  std::uint32_t date_received;
  std::uint32_t date_processed;
  std::uint32_t message_number;
  std::uint32_t attribute;
  std::uint32_t attribute2;
  std::uint32_t offset;
  std::uint32_t txt_len;
  std::uint32_t password_crc;
  std::uint32_t cost;
};

struct IndexRecord {
  std::uint32_t to_crc;
  std::uint32_t header_offset;
};

struct LastRead {
  std::uint32_t user_crc;
  std::uint32_t user_id;
  std::uint32_t last_read_msg;
  std::uint32_t high_read_msg;
};

// The base header's known fields go into and come out of bytes 0..23; the
// reserved rest is the caller's (kept as found).  Decode: false when the
// signature is not there.
void EncodeBaseHeader(const BaseHeader& h, unsigned char out[24]);
bool DecodeBaseHeader(const unsigned char in[24], BaseHeader* h);
BaseHeader NewBaseHeader(std::uint32_t now);

void EncodeMsgHeader(const MsgHeader& h, unsigned char out[kFixedHeaderSize]);
// False when the signature is not there.
bool DecodeMsgHeader(const unsigned char in[kFixedHeaderSize], MsgHeader* h);
MsgHeader NewMsgHeader();

void EncodeIndexRecord(const IndexRecord& r, unsigned char out[kIndexRecordSize]);
IndexRecord DecodeIndexRecord(const unsigned char in[kIndexRecordSize]);
void EncodeLastRead(const LastRead& r, unsigned char out[kLastReadSize]);
LastRead DecodeLastRead(const unsigned char in[kLastReadSize]);

// One subfield inside a header's subfield bytes.
struct SubfieldView {
  std::uint16_t lo_id;
  std::uint16_t hi_id;
  std::string_view data;
};

// Walks subfield bytes.  Next() gives false at the end, and sets damaged()
// when a subfield reaches past the bytes.
class SubfieldWalk {
 public:
  explicit SubfieldWalk(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  bool Next(SubfieldView* out);
  bool damaged() const { return damaged_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
  bool damaged_ = false;
};

// True when the subfield bytes are a whole number of whole subfields.
bool SubfieldsAgree(std::span<const unsigned char> bytes);

// Appends one subfield; false when the heap refuses or the data is too long.
bool PutSubfield(MemArray<unsigned char>* out, std::uint16_t lo_id, std::string_view data,
                 std::uint16_t hi_id = 0);

// The CRC of the format: reflected 0xEDB88320, register from 0xFFFFFFFF, no
// final inversion, A-Z lowered first.
std::uint32_t Crc(std::string_view text);

// Library attribute bits (FTS-0001 word) to JAM bits and back, over the
// bits that have a counterpart; kMappedJamBits are the JAM ones.
std::uint32_t JamAttrFromXmsg(dword attr);
dword XmsgAttrFromJam(std::uint32_t attribute);
extern const std::uint32_t kMappedJamBits;

}  // namespace purlex::jam
