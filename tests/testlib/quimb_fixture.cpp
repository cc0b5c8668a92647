/*
 * Creates and reads Quimb messages through the library, and decodes the same base from its raw
 * bytes so that the two views can be compared. The raw readers turn file images into header, frame
 * and index records. QuimbMoveFrameToEnd uses them to relocate a frame, and QuimbCheck to compare
 * chains, index and counts. The test class opens the API and provides the path that its open,
 * close and read helpers use.
 */
#include "tests/testlib/quimb_fixture.h"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/faults.h"

namespace purlex::testing {

using namespace purlex::quimb;

XMSG QuimbHeader(const char* to, dword attr, const char* from, const char* subj) {
  XMSG m;
  std::memset(&m, 0, sizeof m);
  m.attr = attr;
  // The header is zeroed and each copy stops one byte short of its field, so a name that is too
  // long is cut but still ends in a zero.
  std::strncpy(reinterpret_cast<char*>(m.from), from, sizeof m.from - 1);
  std::strncpy(reinterpret_cast<char*>(m.to), to, sizeof m.to - 1);
  std::strncpy(reinterpret_cast<char*>(m.subj), subj, sizeof m.subj - 1);
  m.orig = {2, 250, 1, 0};
  m.dest = {2, 250, 2, 0};
  std::strcpy(reinterpret_cast<char*>(m.ftsc_date), "01 Jan 99  12:00:00");
  return m;
}

// The control length counts the closing zero, so a ctrl of 10 characters is passed as 11, while an
// empty one is passed as null with length 0. The whole text goes in one call, so its length is
// also the total.
int QuimbAdd(MSG* area, const XMSG& header, const std::string& ctrl, const std::string& text) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, 0);
  if (!m) return -2;
  XMSG h = header;
  const int r = area->api->WriteMsg(
      m, 0, &h, reinterpret_cast<byte*>(const_cast<char*>(text.data())),
      static_cast<dword>(text.size()), static_cast<dword>(text.size()),
      ctrl.empty() ? 0 : static_cast<dword>(ctrl.size() + 1),
      ctrl.empty() ? nullptr : reinterpret_cast<byte*>(const_cast<char*>(ctrl.c_str())));
  area->api->CloseMsg(m);
  return r;
}

// The buffers are sized from the lengths the open handle reports. ReadMsg's result then trims the
// text to what was really read, and one closing zero is taken off the control data so that it
// compares equal to what QuimbAdd was given.
bool QuimbRead(MSG* area, dword n, QuimbMessage* out) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
  if (!m) return false;
  const dword clen = area->api->GetCtrlLen(m);
  const dword tlen = area->api->GetTextLen(m);
  std::string ctrl(clen, '\0'), text(tlen, '\0');
  const dword got = area->api->ReadMsg(m, &out->header, 0, 0, reinterpret_cast<byte*>(text.data()),
                                       clen, reinterpret_cast<byte*>(ctrl.data()));
  area->api->CloseMsg(m);
  if (got == 0xFFFFFFFFu) return false;
  text.resize(got);
  if (!ctrl.empty() && ctrl.back() == '\0') ctrl.pop_back();
  out->ctrl = ctrl;
  out->text = text;
  return true;
}

namespace {

std::uint16_t RawU16(const std::string& b, std::size_t at) { return U16At(b, at); }

}  // namespace

QuimbBaseHeader RawBaseHeader(const std::string& sqd) {
  namespace base = layout::quimb_base;
  if (sqd.size() < base::kSize) throw std::out_of_range("RawBaseHeader");
  QuimbBaseHeader h{};
  h.header_size = RawU16(sqd, base::kHeaderSize);
  h.msg_count = RawU32(sqd, base::kMsgCount);
  h.top_msgn = RawU32(sqd, base::kTopMsgn);
  h.protect_count = RawU32(sqd, base::kProtectCount);
  h.hwm_uid = RawU32(sqd, base::kHwmUid);
  h.next_uid = RawU32(sqd, base::kNextUid);
  // This copies the raw field and adds no terminator, so a path that fills the field has none.
  sqd.copy(h.base_path, sizeof h.base_path, base::kBasePath);
  h.msg_head = RawU32(sqd, base::kMsgHead);
  h.msg_tail = RawU32(sqd, base::kMsgTail);
  h.free_head = RawU32(sqd, base::kFreeHead);
  h.free_tail = RawU32(sqd, base::kFreeTail);
  h.file_end = RawU32(sqd, base::kFileEnd);
  h.msg_limit = RawU32(sqd, base::kMsgLimit);
  h.retention_value = RawU16(sqd, base::kRetention);
  h.frame_header_size = RawU16(sqd, base::kFrameHeaderSize);
  return h;
}

QuimbFrameHeader RawFrame(const std::string& sqd, std::uint32_t ofs) {
  namespace frame = layout::quimb_frame;
  // The offset is widened before the addition, so with a 64-bit size_t an offset near the top of
  // 32 bits cannot wrap round and pass the test.
  if (std::size_t{ofs} + frame::kSize > sqd.size()) throw std::out_of_range("RawFrame");
  QuimbFrameHeader h{};
  h.signature = RawU32(sqd, ofs + frame::kSignature);
  h.next_ofs = RawU32(sqd, ofs + frame::kNext);
  h.prev_ofs = RawU32(sqd, ofs + frame::kPrev);
  h.data_size = RawU32(sqd, ofs + frame::kDataSize);
  h.used_size = RawU32(sqd, ofs + frame::kUsedSize);
  h.ctrl_size = RawU32(sqd, ofs + frame::kCtrlSize);
  h.frame_kind = RawU16(sqd, ofs + frame::kKind);
  return h;
}

std::vector<QuimbIndexEntry> RawIndex(const std::string& sqi) {
  namespace index = layout::quimb_index;
  std::vector<QuimbIndexEntry> v;
  // Bytes at the end that do not make a whole entry are ignored.
  for (std::size_t at = 0; at + index::kSize <= sqi.size(); at += index::kSize)
    v.push_back({RawU32(sqi, at + index::kFrameOfs), RawU32(sqi, at + index::kUid),
                 RawU32(sqi, at + index::kToHash)});
  return v;
}

// The number counts from 1 and must have an index entry. The copy keeps its own links, so only
// what points at it changes: the index entry, the neighbour on each side, and the end of file.
// Where a neighbour is missing, the base header's head or tail is patched instead.
void QuimbMoveFrameToEnd(const std::string& path, std::uint32_t number) {
  namespace base = layout::quimb_base;
  namespace frame = layout::quimb_frame;
  const std::string sqd = ReadFile(path + ".sqd");
  const std::uint32_t ofs = RawIndex(ReadFile(path + ".sqi"))[number - 1].frame_ofs;
  const QuimbFrameHeader f = RawFrame(sqd, ofs);
  const auto end = static_cast<std::uint32_t>(sqd.size());
  const std::size_t size = frame::kSize + f.data_size;
  WriteFile(path + ".sqd", sqd + sqd.substr(ofs, size));
  PatchU32(path + ".sqi", (number - 1) * layout::quimb_index::kSize, end);
  PatchU32(path + ".sqd", f.prev_ofs ? f.prev_ofs + frame::kNext : base::kMsgHead, end);
  PatchU32(path + ".sqd", f.next_ofs ? f.next_ofs + frame::kPrev : base::kMsgTail, end);
  PatchU32(path + ".sqd", base::kFileEnd, static_cast<std::uint32_t>(end + size));
}

// Problems are gathered into one string and the check goes on after most of them, so a single call
// can show several faults that belong together. Only a data file too short for its header ends it
// at once.
std::string QuimbCheck(const std::string& path) {
  namespace base = layout::quimb_base;
  namespace frame = layout::quimb_frame;
  std::ostringstream bad;
  const std::string sqd = ReadFile(path + ".sqd");
  const std::string sqi = ReadFile(path + ".sqi");
  if (sqd.size() < base::kSize) return "data file shorter than its header";
  const QuimbBaseHeader h = RawBaseHeader(sqd);
  const std::uint32_t fhs = h.frame_header_size;
  const auto index = RawIndex(sqi);
  if (h.msg_count != h.top_msgn)
    bad << "msg_count " << h.msg_count << " != top_msgn " << h.top_msgn << "; ";
  if (index.size() < h.msg_count) bad << "index holds " << index.size() << " entries; ";

  // Follows one chain from head to tail and collects its offsets in order. A loop or an offset
  // past the file ends the walk early, before the tail is compared, since nothing after that point
  // could be followed.
  auto walk = [&](std::uint32_t head, std::uint32_t tail, std::uint16_t kind, const char* name,
                  std::vector<std::uint32_t>* frames) {
    std::set<std::uint32_t> seen;
    std::uint32_t prev = 0;
    for (std::uint32_t at = head; at != 0;) {
      if (!seen.insert(at).second) {
        bad << name << " chain loops at " << at << "; ";
        return;
      }
      if (std::size_t{at} + frame::kSize > sqd.size()) {
        bad << name << " frame " << at << " past the file; ";
        return;
      }
      const QuimbFrameHeader f = RawFrame(sqd, at);
      if (f.signature != frame::kSignatureValue) bad << name << " frame " << at << " unsigned; ";
      if (f.frame_kind != kind)
        bad << name << " frame " << at << " has kind " << f.frame_kind << "; ";
      // The first frame must link back to 0, and each later one to the frame just visited.
      if (f.prev_ofs != prev)
        bad << name << " frame " << at << " prev " << f.prev_ofs << " != " << prev << "; ";
      if (kind == frame::kMessageKind &&
          (f.used_size > f.data_size || f.used_size < frame::kMessageHeaderSize + f.ctrl_size))
        bad << "frame " << at << " sizes disagree; ";
      frames->push_back(at);
      prev = at;
      at = f.next_ofs;
    }
    // An empty chain leaves prev at 0, so its tail must be 0 as well.
    if (prev != tail) bad << name << " tail " << tail << " but chain ends at " << prev << "; ";
  };
  std::vector<std::uint32_t> msgs, frees;
  walk(h.msg_head, h.msg_tail, frame::kMessageKind, "message", &msgs);
  walk(h.free_head, h.free_tail, frame::kFreeKind, "free", &frees);
  if (msgs.size() != h.msg_count)
    bad << "chain holds " << msgs.size() << " messages, count " << h.msg_count << "; ";
  std::uint32_t last_uid = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& e = index[i];
    if (i < h.msg_count) {
      if (i < msgs.size() && e.frame_ofs != msgs[i])
        bad << "index entry " << i << " names " << e.frame_ofs << ", chain has " << msgs[i] << "; ";
      // Since last_uid starts at 0, a first entry with uid 0 is reported too.
      if (e.uid <= last_uid) bad << "index entry " << i << " uid does not ascend; ";
      if (e.uid >= h.next_uid) bad << "index entry " << i << " uid not below next_uid; ";
      last_uid = e.uid;
    } else if (e.frame_ofs != 0 || e.uid != 0 || e.to_hash != 0) {
      // The index may be longer than the count, but the spare entries must be all zero.
      bad << "index entry " << i << " past the count is not empty; ";
    }
  }
  // Frames tile the file from the header to file_end.
  std::set<std::uint32_t> chained(msgs.begin(), msgs.end());
  chained.insert(frees.begin(), frees.end());
  std::set<std::uint32_t> tiled;
  // This pass ignores the links and steps by size alone: a frame at 256 with a 32-byte header and
  // 100 data bytes puts the next at 388.
  for (std::uint64_t at = base::kSize; at < h.file_end;) {
    if (at + frame::kSize > sqd.size()) {
      bad << "frame at " << at << " past the file; ";
      break;
    }
    const QuimbFrameHeader f = RawFrame(sqd, static_cast<std::uint32_t>(at));
    if (f.signature != frame::kSignatureValue) {
      bad << "no frame at " << at << "; ";
      break;
    }
    tiled.insert(static_cast<std::uint32_t>(at));
    at += fhs + std::uint64_t{f.data_size};
    if (at > h.file_end) bad << "frame runs past file_end; ";
  }
  // Comparing sets finds both a frame that no chain reaches, such as the one QuimbMoveFrameToEnd
  // leaves behind, and a chained offset that is not where a frame starts.
  if (tiled != chained) bad << "frames on the chains and frames in the file differ; ";
  return bad.str();
}

void QuimbTest::SetUp() {
  // Faults are cleared before the API is opened, so one left armed cannot fail the setup; TearDown
  // clears them before closing for the same reason.
  faults::Reset();
  struct _minf mi = {0, 1, 0};
  MSGOPENAPI(&mi);
  path_ = dir_ / "base";
  msgbaseerr = ERR_NONE;
}

void QuimbTest::TearDown() {
  faults::Reset();
  MSGCLOSEAPI();
}

MSG* QuimbTest::Open(word mode, const std::string& path) {
  return MSGOPENAREA((path.empty() ? path_ : path).c_str(), mode, AREA_QUIMB);
}

void QuimbTest::Close(MSG* area) {
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->api->CloseArea(area), 0);
}

}  // namespace purlex::testing
