// The JAM area check: read-only, no lock, and bounded by the file sizes:
// the index is walked once in blocks, each header read once (the .jhr a
// block at a time while the index follows it), and the text ranges of
// live messages sorted once to find overlaps.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "msgbase/check.h"
#include "msgbase/check_blocks.h"
#include "msgbase/handles.h"
#include "msgbase/jam/jam_format.h"
#include "support/platform.h"

namespace purlex::check {
namespace {

using namespace purlex::jam;

// Owns a descriptor for one scope. Copying is deleted because two owners would close the same
// descriptor twice; a negative value from a failed open is held but not closed.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) sys::Close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The half-open range start..end in the .jdt that live message `number` takes up.
struct TextRange {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t number;
};

class JamChecker {
 public:
  JamChecker(int jhr, int jdt, int jdx, Reporter& r)
      : jhr_(jhr), jdt_(jdt), jdx_(jdx), r_(r), jhr_blocks_(jhr) {}
  // 0, or -1 with msgbaseerr when the files cannot be read.
  int Run();

 private:
  bool CheckBase();
  void CheckRecord(std::uint32_t rec, const IndexRecord& ix);
  void CheckSubfields(std::uint64_t number, std::uint32_t offset, const MsgHeader& h,
                      std::uint32_t to_crc, bool live);
  void CheckReplies(std::uint64_t number, const MsgHeader& h);
  void CheckOverlaps();
  // A missing file (fd below 0) counts as empty, so the range tests further on need no case of
  // their own for it.
  std::int64_t Length(int fd) { return fd < 0 ? 0 : sys::FileLength(fd); }
  // n bytes at `at` of the .jhr, good until the next call; null when the
  // file holds fewer (or a read fails: failed_, or no_memory_).
  const unsigned char* JhrAt(std::uint64_t at, std::size_t n);

  int jhr_, jdt_, jdx_;
  Reporter& r_;
  std::int64_t jhr_len_ = 0, jdt_len_ = 0, jdx_len_ = 0;
  BaseHeader base_{};
  // The highest number the index reaches. It has 64 bits because base_msg_num plus the record
  // count can pass 32.
  std::uint64_t high_ = 0;
  // Counted up by CheckRecord and compared with active_msgs once the whole index has been walked.
  std::uint32_t live_ = 0;
  MemArray<TextRange> texts_;
  MemArray<unsigned char> sub_;
  BlockReader jhr_blocks_;
  // Either flag stops the walk in Run and makes it return -1. They stand for a check that could
  // not be finished, while faults found in the base go to r_ instead.
  bool failed_ = false;
  bool no_memory_ = false;
};

const unsigned char* JamChecker::JhrAt(std::uint64_t at, std::size_t n) {
  // Callers compare the range with jhr_len_ first, so null here does not mean a bad offset in the
  // base, and they return without reporting a problem.
  const unsigned char* p = jhr_blocks_.Get(at, n);
  // Short of the length found: the disk's fault, or a writer's.
  if (!p && jhr_blocks_.no_memory()) no_memory_ = true;
  if (!p && !jhr_blocks_.no_memory()) failed_ = true;
  return p;
}

// Where a message is reported; made only when there is a problem: most
// messages have none.
Place MessagePlace(std::uint64_t number) { return At("message %" PRIu64, number); }

bool JamChecker::CheckBase() {
  jhr_len_ = Length(jhr_);
  jdt_len_ = Length(jdt_);
  jdx_len_ = Length(jdx_);
  // Setting failed_ is what tells Run to return -1. The returns below leave it unset: a bad base
  // header is a reported finding, and Run then gives 0.
  if (jhr_len_ < 0 || jdt_len_ < 0 || jdx_len_ < 0) {
    failed_ = true;
    return false;
  }
  jhr_blocks_.set_length(static_cast<std::uint64_t>(jhr_len_));
  unsigned char image[24];
  if (jhr_len_ < static_cast<std::int64_t>(kBaseHeaderSize) ||
      sys::PRead(jhr_, image, sizeof image, 0) != static_cast<std::int64_t>(sizeof image)) {
    r_.Problem("base header", "the .jhr is %" PRId64 " bytes, shorter than its 1024-byte header",
               jhr_len_);
    return false;
  }
  if (!DecodeBaseHeader(image, &base_)) {
    r_.Problem("base header", "no JAM signature");
    return false;
  }
  if (base_.base_msg_num == 0) r_.Problem("base header", "base_msg_num is 0");
  if (jdx_len_ % kIndexRecordSize)
    r_.Problem("index", "the .jdx is %" PRId64 " bytes, not a whole number of 8-byte records",
               jdx_len_);
  // A .jhr with nothing after its base header may stand without the other two files.
  if (jhr_len_ > static_cast<std::int64_t>(kBaseHeaderSize) && (jdt_ < 0 || jdx_ < 0))
    r_.Problem("base", "the .jhr holds headers but the %s is missing", jdt_ < 0 ? ".jdt" : ".jdx");
  // With base_msg_num 1 and an 80-byte .jdx there are 10 records, so high_ is 10. The division
  // drops a partial record at the end, as the walk in Run does.
  high_ = std::uint64_t{base_.base_msg_num} +
          static_cast<std::uint64_t>(jdx_len_) / kIndexRecordSize - 1;
  return true;
}

void JamChecker::CheckReplies(std::uint64_t number, const MsgHeader& h) {
  const std::pair<const char*, std::uint32_t> links[] = {
      {"reply_to", h.reply_to}, {"reply_1st", h.reply_1st}, {"reply_next", h.reply_next}};
  // Zero means no link. This tests the range alone: a link to a number inside it passes even when
  // that number has no message any more.
  for (const auto& [name, n] : links)
    if (n != 0 && (n < base_.base_msg_num || n > high_))
      r_.Problem(MessagePlace(number).text, "%s %u is outside the numbers %u..%" PRIu64, name, n,
                 base_.base_msg_num, high_);
}

void JamChecker::CheckSubfields(std::uint64_t number, std::uint32_t offset, const MsgHeader& h,
                                std::uint32_t to_crc, bool live) {
  // Summed in 64 bits, so that a huge subfield_len cannot wrap round and look as if it fitted.
  // This test must precede the reads below, which take the length as given.
  const std::uint64_t end = std::uint64_t{offset} + kFixedHeaderSize + h.subfield_len;
  if (end > static_cast<std::uint64_t>(jhr_len_)) {
    r_.Problem(MessagePlace(number).text, "subfield_len %u runs past the end of the .jhr",
               h.subfield_len);
    return;
  }
  std::span<const unsigned char> bytes;
  if (h.subfield_len > BlockReader::kBlock) {  // larger than a block: a buffer of its own
    if (!sub_.Resize(h.subfield_len)) {
      no_memory_ = true;
      return;
    }
    if (sys::PRead(jhr_, sub_.data(), h.subfield_len, offset + kFixedHeaderSize) !=
        static_cast<std::int64_t>(h.subfield_len)) {
      failed_ = true;
      return;
    }
    bytes = std::span<const unsigned char>(sub_.data(), sub_.size());
  } else if (h.subfield_len) {
    // The bytes belong to the block reader and last until the next JhrAt call, so the rest of this
    // method must not make one.
    const unsigned char* at = JhrAt(std::uint64_t{offset} + kFixedHeaderSize, h.subfield_len);
    if (!at) return;
    bytes = std::span<const unsigned char>(at, h.subfield_len);
  }
  // The walk below relies on lengths that add up, so a record that fails here is not searched for
  // its addressee.
  if (!SubfieldsAgree(bytes)) {
    r_.Problem(MessagePlace(number).text, "a subfield's length runs past its header record");
    return;
  }
  // A deleted message has its subfield lengths checked, but its to_crc is not compared.
  if (!live) return;
  SubfieldWalk walk(bytes);
  SubfieldView v;
  // The value expected when there is no receiver name. The first such subfield decides, the same
  // rule as in ToCrc.
  std::uint32_t crc = Crc("");
  while (walk.Next(&v)) {
    if (v.lo_id == kReceiverName) {
      crc = Crc(v.data);
      break;
    }
  }
  if (crc != to_crc)
    r_.Problem(MessagePlace(number).text, "index to_crc %08X is not the CRC %08X of the addressee",
               to_crc, crc);
}

void JamChecker::CheckRecord(std::uint32_t rec, const IndexRecord& ix) {
  const std::uint64_t number = std::uint64_t{base_.base_msg_num} + rec;
  if (ix.header_offset == kNoHeader) return;  // a number without a message
  MsgHeader h;
  // An offset inside the base header is as wrong as one past the end. The 64-bit sum keeps an
  // offset near the 32-bit limit from wrapping and passing.
  if (ix.header_offset < kBaseHeaderSize ||
      std::uint64_t{ix.header_offset} + kFixedHeaderSize > static_cast<std::uint64_t>(jhr_len_)) {
    r_.Problem(MessagePlace(number).text,
               "index record %u points at %u, outside the headers of the .jhr", rec,
               ix.header_offset);
    return;
  }
  const unsigned char* image = JhrAt(ix.header_offset, kFixedHeaderSize);
  if (!image) return;
  // The header is decoded into h at once, because CheckSubfields calls JhrAt again and image is
  // not valid after that.
  if (!DecodeMsgHeader(image, &h)) {
    r_.Problem(MessagePlace(number).text, "index record %u points at %u, where no header starts",
               rec, ix.header_offset);
    return;
  }
  // A wrong number does not end the check; the message goes on under the number its index position
  // gives it.
  if (h.message_number != number)
    r_.Problem(MessagePlace(number).text, "its header at %u says it is number %u", ix.header_offset,
               h.message_number);
  const bool live = !(h.attribute & kDeleted);
  CheckSubfields(number, ix.header_offset, h, ix.to_crc, live);
  CheckReplies(number, h);
  if (!live) return;
  ++live_;
  // For offset 100 and txt_len 50 the text is 100..150, which fits a .jdt of 150 bytes and is
  // reported for one of 149. Empty texts are not kept for the overlap check, since they share no
  // bytes with another.
  const std::uint64_t text_end = std::uint64_t{h.offset} + h.txt_len;
  if (text_end > static_cast<std::uint64_t>(jdt_len_)) {
    r_.Problem(MessagePlace(number).text,
               "its text %u..%" PRIu64 " runs past the end of the .jdt (%" PRId64 ")", h.offset,
               text_end, jdt_len_);
  } else if (h.txt_len && !texts_.PushBack({h.offset, static_cast<std::uint32_t>(text_end),
                                            static_cast<std::uint32_t>(number)})) {
    no_memory_ = true;
  }
}

void JamChecker::CheckOverlaps() {
  // Sorting by start puts texts that lie next to each other in the file side by side, whatever
  // their message order.
  std::sort(texts_.begin(), texts_.end(),
            [](const TextRange& a, const TextRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < texts_.size(); ++i) {
    const TextRange& a = texts_[i - 1];
    const TextRange& b = texts_[i];
    // The end is exclusive: 0..100 followed by 100..150 is no overlap, 0..100 followed by 90..150
    // is one.
    if (b.start < a.end)
      r_.Problem(At("message %u", b.number).text, "its text overlaps the text of message %u",
                 a.number);
  }
}

int JamChecker::Run() {
  if (!CheckBase()) {
    if (failed_) SetError(ERR_BAD_FILE);
    return failed_ ? -1 : 0;
  }
  // Counted in records, not bytes; BlockReader::kBlock is a separate limit.
  constexpr std::uint32_t kBlock = 4096;
  MemArray<unsigned char> block;
  const auto records = static_cast<std::uint64_t>(jdx_len_) / kIndexRecordSize;
  for (std::uint64_t first = 0; first < records && !failed_ && !no_memory_; first += kBlock) {
    const std::uint64_t n = std::min<std::uint64_t>(kBlock, records - first);
    if (!block.Resize(n * kIndexRecordSize)) {
      no_memory_ = true;
      break;
    }
    // The .jdx length was taken at the start, so a short read here is a failure and not the end of
    // the index.
    if (sys::PRead(jdx_, block.data(), block.size(), first * kIndexRecordSize) !=
        static_cast<std::int64_t>(block.size())) {
      failed_ = true;
      break;
    }
    for (std::uint64_t i = 0; i < n && !failed_ && !no_memory_; ++i)
      CheckRecord(static_cast<std::uint32_t>(first + i),
                  DecodeIndexRecord(block.data() + i * kIndexRecordSize));
  }
  // This must come before the checks below: after a broken-off walk live_ and texts_ would be
  // incomplete, and active_msgs would be reported as wrong without cause.
  if (no_memory_ || failed_) {
    SetError(no_memory_ ? ERR_NO_MEMORY : ERR_BAD_FILE);
    return -1;
  }
  if (live_ != base_.active_msgs)
    r_.Problem("base header", "active_msgs is %u, but %u headers are live", base_.active_msgs,
               live_);
  CheckOverlaps();
  return 0;
}

}  // namespace

sdword JamCheckArea(const char* path, Reporter& reporter) {
  // A nonzero result ends the check before the area's files are opened: -1 if negative, otherwise
  // the count of problems reported so far.
  const int pending = PendingJob(path, ".jhr", reporter);
  if (pending != 0) return pending < 0 ? -1 : reporter.count();
  MemPtr<char> names[3] = {AreaFileName(path, ".jhr"), AreaFileName(path, ".jdt"),
                           AreaFileName(path, ".jdx")};
  for (const auto& n : names) {
    if (!n) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
  }
  Fd jhr(sys::Open(names[0].get(), sys::kRead));
  if (jhr.fd < 0) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  // These two may fail to open. The negative descriptor goes on to the checker, which reports the
  // missing file if the .jhr holds headers.
  Fd jdt(sys::Open(names[1].get(), sys::kRead));
  Fd jdx(sys::Open(names[2].get(), sys::kRead));
  JamChecker checker(jhr.fd, jdt.fd, jdx.fd, reporter);
  if (checker.Run() < 0) return -1;
  return reporter.count();
}

}  // namespace purlex::check
