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
  std::strncpy(reinterpret_cast<char*>(m.from), from, sizeof m.from - 1);
  std::strncpy(reinterpret_cast<char*>(m.to), to, sizeof m.to - 1);
  std::strncpy(reinterpret_cast<char*>(m.subj), subj, sizeof m.subj - 1);
  m.orig = {2, 250, 1, 0};
  m.dest = {2, 250, 2, 0};
  std::strcpy(reinterpret_cast<char*>(m.ftsc_date), "01 Jan 99  12:00:00");
  return m;
}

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

std::uint32_t RawU32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("RawU32");
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string LeU32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

QuimbBaseHeader RawBaseHeader(const std::string& sqd) {
  if (sqd.size() < 256) throw std::out_of_range("RawBaseHeader");
  QuimbBaseHeader h;
  DecodeBaseHeader(reinterpret_cast<const unsigned char*>(sqd.data()), &h);
  return h;
}

QuimbFrameHeader RawFrame(const std::string& sqd, std::uint32_t ofs) {
  if (std::size_t{ofs} + 28 > sqd.size()) throw std::out_of_range("RawFrame");
  QuimbFrameHeader h;
  DecodeFrameHeader(reinterpret_cast<const unsigned char*>(sqd.data() + ofs), &h);
  return h;
}

std::vector<QuimbIndexEntry> RawIndex(const std::string& sqi) {
  std::vector<QuimbIndexEntry> v;
  for (std::size_t at = 0; at + 12 <= sqi.size(); at += 12) {
    QuimbIndexEntry e;
    DecodeIndexEntry(reinterpret_cast<const unsigned char*>(sqi.data() + at), &e);
    v.push_back(e);
  }
  return v;
}

void PatchFile(const std::string& file, std::size_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("PatchFile " + file);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void PatchU32(const std::string& file, std::size_t at, std::uint32_t v) {
  PatchFile(file, at, LeU32(v));
}

void PatchU16(const std::string& file, std::size_t at, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  PatchFile(file, at, std::string(b, 2));
}

std::string QuimbCheck(const std::string& path) {
  std::ostringstream bad;
  const std::string sqd = ReadFile(path + ".sqd");
  const std::string sqi = ReadFile(path + ".sqi");
  if (sqd.size() < 256) return "data file shorter than its header";
  const QuimbBaseHeader h = RawBaseHeader(sqd);
  const std::uint32_t fhs = h.frame_header_size;
  const auto index = RawIndex(sqi);
  if (h.msg_count != h.top_msgn)
    bad << "msg_count " << h.msg_count << " != top_msgn " << h.top_msgn << "; ";
  if (index.size() < h.msg_count) bad << "index holds " << index.size() << " entries; ";

  auto walk = [&](std::uint32_t head, std::uint32_t tail, std::uint16_t kind, const char* name,
                  std::vector<std::uint32_t>* frames) {
    std::set<std::uint32_t> seen;
    std::uint32_t prev = 0;
    for (std::uint32_t at = head; at != 0;) {
      if (!seen.insert(at).second) {
        bad << name << " chain loops at " << at << "; ";
        return;
      }
      if (std::size_t{at} + 28 > sqd.size()) {
        bad << name << " frame " << at << " past the file; ";
        return;
      }
      const QuimbFrameHeader f = RawFrame(sqd, at);
      if (f.signature != SQ_FRAME_SIGNATURE) bad << name << " frame " << at << " unsigned; ";
      if (f.frame_kind != kind)
        bad << name << " frame " << at << " has kind " << f.frame_kind << "; ";
      if (f.prev_ofs != prev)
        bad << name << " frame " << at << " prev " << f.prev_ofs << " != " << prev << "; ";
      if (kind == SQ_FRAME_MESSAGE &&
          (f.used_size > f.data_size || f.used_size < 238 + f.ctrl_size))
        bad << "frame " << at << " sizes disagree; ";
      frames->push_back(at);
      prev = at;
      at = f.next_ofs;
    }
    if (prev != tail) bad << name << " tail " << tail << " but chain ends at " << prev << "; ";
  };
  std::vector<std::uint32_t> msgs, frees;
  walk(h.msg_head, h.msg_tail, SQ_FRAME_MESSAGE, "message", &msgs);
  walk(h.free_head, h.free_tail, SQ_FRAME_FREE, "free", &frees);
  if (msgs.size() != h.msg_count)
    bad << "chain holds " << msgs.size() << " messages, count " << h.msg_count << "; ";
  std::uint32_t last_uid = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& e = index[i];
    if (i < h.msg_count) {
      if (i < msgs.size() && e.frame_ofs != msgs[i])
        bad << "index entry " << i << " names " << e.frame_ofs << ", chain has " << msgs[i] << "; ";
      if (e.uid <= last_uid) bad << "index entry " << i << " uid does not ascend; ";
      if (e.uid >= h.next_uid) bad << "index entry " << i << " uid not below next_uid; ";
      last_uid = e.uid;
    } else if (e.frame_ofs != 0 || e.uid != 0 || e.to_hash != 0) {
      bad << "index entry " << i << " past the count is not empty; ";
    }
  }
  // Frames tile the file from the header to file_end.
  std::set<std::uint32_t> chained(msgs.begin(), msgs.end());
  chained.insert(frees.begin(), frees.end());
  std::set<std::uint32_t> tiled;
  for (std::uint64_t at = 256; at < h.file_end;) {
    if (at + 28 > sqd.size()) {
      bad << "frame at " << at << " past the file; ";
      break;
    }
    const QuimbFrameHeader f = RawFrame(sqd, static_cast<std::uint32_t>(at));
    if (f.signature != SQ_FRAME_SIGNATURE) {
      bad << "no frame at " << at << "; ";
      break;
    }
    tiled.insert(static_cast<std::uint32_t>(at));
    at += fhs + std::uint64_t{f.data_size};
    if (at > h.file_end) bad << "frame runs past file_end; ";
  }
  if (tiled != chained) bad << "frames on the chains and frames in the file differ; ";
  return bad.str();
}

void QuimbTest::SetUp() {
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
