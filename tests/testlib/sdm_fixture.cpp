/*
 * Writes message files byte by byte into a temporary area and opens it through the library. Put
 * joins the bytes of SdmHeaderImage to a body, and PutRaw takes bytes as they are. Open records
 * each result in opened_, and TearDown discards those still there before it closes the library. A
 * test that closes a handle by its own means must therefore call Forget.
 */
#include "tests/testlib/sdm_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "msgbase/sdm/sdm_internal.h"
#include "support/faults.h"

namespace purlex::testing {

namespace {

// Replaces as many bytes as it writes, so the image keeps its length. A text that fills its field
// gets no NUL; a shorter one is ended by the zeros already there.
void PutField(std::string& out, std::size_t at, const std::string& s, std::size_t size) {
  out.replace(at, std::min(s.size(), size), s.substr(0, size));
}

void Put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace

std::string SdmHeaderImage(const SdmFields& f) {
  namespace at = layout::sdm_header;
  std::string h(at::kSize, '\0');
  PutField(h, at::kFrom, f.from, at::kTo - at::kFrom);
  PutField(h, at::kTo, f.to, at::kSubject - at::kTo);
  PutField(h, at::kSubject, f.subject, at::kDate - at::kSubject);
  PutField(h, at::kDate, f.date, at::kTimesRead - at::kDate);
  Put16(h, at::kTimesRead, f.times_read);
  Put16(h, at::kDestNode, f.dest_node);
  Put16(h, at::kOrigNode, f.orig_node);
  Put16(h, at::kCost, f.cost);
  Put16(h, at::kOrigNet, f.orig_net);
  Put16(h, at::kDestNet, f.dest_net);
  // The low half goes first, so the date word precedes the time word.
  Put16(h, at::kWritten, static_cast<std::uint16_t>(f.written));
  Put16(h, at::kWritten + 2, static_cast<std::uint16_t>(f.written >> 16));
  Put16(h, at::kArrived, static_cast<std::uint16_t>(f.arrived));
  Put16(h, at::kArrived + 2, static_cast<std::uint16_t>(f.arrived >> 16));
  Put16(h, at::kReplyTo, f.reply_to);
  Put16(h, at::kAttr, f.attr);
  Put16(h, at::kNextReply, f.next_reply);
  return h;
}

void SdmAreaTest::SetUp() {
  faults::Reset();
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
}

void SdmAreaTest::TearDown() {
  faults::Reset();
  for (MSG* a : opened_) {
    // A failed open leaves a null entry here.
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
  // Taken off the list before closing, or TearDown would discard a closed handle.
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
