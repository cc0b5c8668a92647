#include "tests/testlib/sdm_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "msgbase/sdm/sdm_internal.h"
#include "support/faults.h"

namespace purlex::testing {

namespace {

void PutField(std::string& out, std::size_t at, const std::string& s, std::size_t size) {
  out.replace(at, std::min(s.size(), size), s.substr(0, size));
}

void Put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace

std::string SdmHeaderImage(const SdmFields& f) {
  std::string h(190, '\0');
  PutField(h, 0, f.from, 36);
  PutField(h, 36, f.to, 36);
  PutField(h, 72, f.subject, 72);
  PutField(h, 144, f.date, 20);
  Put16(h, 164, f.times_read);
  Put16(h, 166, f.dest_node);
  Put16(h, 168, f.orig_node);
  Put16(h, 170, f.cost);
  Put16(h, 172, f.orig_net);
  Put16(h, 174, f.dest_net);
  Put16(h, 176, static_cast<std::uint16_t>(f.written));
  Put16(h, 178, static_cast<std::uint16_t>(f.written >> 16));
  Put16(h, 180, static_cast<std::uint16_t>(f.arrived));
  Put16(h, 182, static_cast<std::uint16_t>(f.arrived >> 16));
  Put16(h, 184, f.reply_to);
  Put16(h, 186, f.attr);
  Put16(h, 188, f.next_reply);
  return h;
}

std::uint16_t U16At(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    static_cast<unsigned char>(b.at(at + 1)) << 8);
}

void SdmAreaTest::SetUp() {
  faults::Reset();
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
}

void SdmAreaTest::TearDown() {
  faults::Reset();
  for (MSG* a : opened_) {
    if (a) {
      EXPECT_EQ(MSGDISCARDAREA(a), 0) << "a message handle was left open";
    }
  }
  MSGCLOSEAPI();
}

void SdmAreaTest::Put(const std::string& name, const SdmFields& f, const std::string& body) {
  PutRaw(name, SdmHeaderImage(f) + body);
}

void SdmAreaTest::PutRaw(const std::string& name, const std::string& bytes) {
  WriteFile(PathOf(name), bytes);
}

std::string SdmAreaTest::Get(const std::string& name) const { return ReadFile(PathOf(name)); }

bool SdmAreaTest::Exists(const std::string& name) const {
  return access(PathOf(name).c_str(), F_OK) == 0;
}

MSG* SdmAreaTest::Open(word type, word mode) {
  MSG* a = MSGOPENAREA(Dir().c_str(), mode, type);
  opened_.push_back(a);
  return a;
}

void SdmAreaTest::Close(MSG* area) {
  Forget(area);
  ASSERT_EQ(area->api->CloseArea(area), 0);
}

void SdmAreaTest::Forget(MSG* area) {
  opened_.erase(std::remove(opened_.begin(), opened_.end(), area), opened_.end());
}

std::vector<word> SdmAreaTest::Listed(MSG* area) const {
  const auto* sa = static_cast<const sdm::SDMAREA*>(area->apidata);
  return std::vector<word>(sa->numbers.begin(), sa->numbers.end());
}

}  // namespace purlex::testing
