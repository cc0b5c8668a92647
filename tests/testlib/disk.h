// Stored records byte by byte: where their fields lie, and the one way the
// tests read and patch them.  Written out here from the formats, not from
// the drivers' codecs, so that a test that checks the bytes does not share
// a fault with the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace purlex::testing {

namespace layout {

// The Quimb base header, 256 bytes at offset 0 of the .sqd file.
namespace quimb_base {
inline constexpr std::size_t kSize = 256;
inline constexpr std::size_t kHeaderSize = 0;  // u16
inline constexpr std::size_t kMsgCount = 4;
inline constexpr std::size_t kTopMsgn = 8;
inline constexpr std::size_t kProtectCount = 12;
inline constexpr std::size_t kHwmUid = 16;
inline constexpr std::size_t kNextUid = 20;
inline constexpr std::size_t kBasePath = 24;  // 80 bytes
inline constexpr std::size_t kMsgHead = 104;
inline constexpr std::size_t kMsgTail = 108;
inline constexpr std::size_t kFreeHead = 112;
inline constexpr std::size_t kFreeTail = 116;
inline constexpr std::size_t kFileEnd = 120;
inline constexpr std::size_t kMsgLimit = 124;
inline constexpr std::size_t kRetention = 128;        // u16
inline constexpr std::size_t kFrameHeaderSize = 130;  // u16
}  // namespace quimb_base

// A Quimb frame header, 28 bytes at the start of every frame.
namespace quimb_frame {
inline constexpr std::size_t kSize = 28;
inline constexpr std::size_t kSignature = 0;
inline constexpr std::size_t kNext = 4;
inline constexpr std::size_t kPrev = 8;
inline constexpr std::size_t kDataSize = 12;
inline constexpr std::size_t kUsedSize = 16;
inline constexpr std::size_t kCtrlSize = 20;
inline constexpr std::size_t kKind = 24;  // u16
inline constexpr std::uint32_t kSignatureValue = 0xAFAE4453u;
inline constexpr std::uint16_t kMessageKind = 0;
inline constexpr std::uint16_t kFreeKind = 1;
// A message frame's data: the 238-byte message header, the control
// information, the text.
inline constexpr std::size_t kMessageHeaderSize = 238;
}  // namespace quimb_frame

// A Quimb index entry, 12 bytes; entry i belongs to message i + 1.
namespace quimb_index {
inline constexpr std::size_t kSize = 12;
inline constexpr std::size_t kFrameOfs = 0;
inline constexpr std::size_t kUid = 4;
inline constexpr std::size_t kToHash = 8;
}  // namespace quimb_index

// The 238-byte message header as a Quimb frame stores it.
namespace xmsg {
inline constexpr std::size_t kAttr = 0;
inline constexpr std::size_t kFrom = 4;   // 36 bytes
inline constexpr std::size_t kTo = 40;    // 36 bytes
inline constexpr std::size_t kSubj = 76;  // 72 bytes
inline constexpr std::size_t kOrig = 148;
inline constexpr std::size_t kDest = 156;
inline constexpr std::size_t kDateWritten = 164;
inline constexpr std::size_t kDateArrived = 168;
inline constexpr std::size_t kReplyTo = 174;
inline constexpr std::size_t kFtscDate = 218;  // 20 bytes
}  // namespace xmsg

// The 190-byte header of a *.MSG file.
namespace sdm_header {
inline constexpr std::size_t kSize = 190;
inline constexpr std::size_t kFrom = 0;
inline constexpr std::size_t kTo = 36;
inline constexpr std::size_t kSubject = 72;
inline constexpr std::size_t kDate = 144;
inline constexpr std::size_t kTimesRead = 164;
inline constexpr std::size_t kDestNode = 166;
inline constexpr std::size_t kOrigNode = 168;
inline constexpr std::size_t kCost = 170;
inline constexpr std::size_t kOrigNet = 172;
inline constexpr std::size_t kDestNet = 174;
inline constexpr std::size_t kWritten = 176;  // date word, then time word
inline constexpr std::size_t kArrived = 180;
inline constexpr std::size_t kReplyTo = 184;
inline constexpr std::size_t kAttr = 186;
inline constexpr std::size_t kNextReply = 188;
}  // namespace sdm_header

}  // namespace layout

// Little-endian values in bytes held in memory; out of range throws.
std::uint32_t RawU32(const std::string& bytes, std::size_t at);
std::uint16_t U16At(const std::string& bytes, std::size_t offset);
// The four little-endian bytes of v.
std::string LeU32(std::uint32_t v);

// A little-endian u32 of a file; 0 when the file is shorter.
std::uint32_t GetU32At(const std::string& path, std::size_t offset);

// Overwrites bytes of an existing file in place (a patch past its end
// grows it, the gap reading as zeros); any failure throws, so that a test
// never goes on with a damage that was not made.
void PatchFile(const std::string& file, std::size_t at, const std::string& bytes);
void PatchU32(const std::string& file, std::size_t at, std::uint32_t value);
void PatchU16(const std::string& file, std::size_t at, std::uint16_t value);

}  // namespace purlex::testing
