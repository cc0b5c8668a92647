// FidoNet address texts and the string helpers the parser builds on.
//
// Input: one byte of flags (wildcards, which numbers are wanted), then the
// address text; the text also serves as haystack and needle.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "purlex/msgbase.h"
#include "support/strings.h"

namespace {

using purlex::fuzz::Require;

std::unique_ptr<char[]> Exact(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();
  auto addr = Exact(text);

  const word kUnset = 0x4242;
  word zone = kUnset, net = kUnset, node = kUnset, point = kUnset;
  PARSE_NETNODE(addr.get(), &zone, &net, &node, &point);
  Require(text == addr.get(), "the address text is only read");
  if (!std::strchr(addr.get(), ':')) Require(zone == kUnset, "no zone part, zone unchanged");
  if (!std::strchr(addr.get(), '/')) Require(net == kUnset, "no net part, net unchanged");
  if (!std::strchr(addr.get(), '.')) Require(point == kUnset, "no point part, point unchanged");

  // Wildcards, and numbers that are not wanted.
  word* want[4] = {&zone, &net, &node, &point};
  for (int i = 0; i < 4; ++i)
    if (flags & (1 << i)) want[i] = nullptr;
  PARSENN(addr.get(), want[0], want[1], want[2], want[3], flags & 0x10);

  // The word finder and the case-blind search the parser and drivers use.
  const char* separators = (flags & 0x20) ? " " : ":/.";
  for (word i = 0; i < 4; ++i) {
    const char* w = FIRSTCHAR(addr.get(), separators, i);
    Require(!w || (w >= addr.get() && w <= addr.get() + text.size()),
            "FIRSTCHAR points into the text");
  }
  const std::string needle = text.substr(text.size() / 2);
  if (!needle.empty()) {
    auto n = Exact(needle);
    const char* hit = STRISTR(addr.get(), n.get());
    Require(!hit || (hit >= addr.get() && hit + needle.size() <= addr.get() + text.size()),
            "STRISTR match lies in the haystack");
  }

  // Cutting a piece out with the overlap-safe copy, as REMOVEFROMCTRL does.
  auto cut = Exact(text);
  const std::size_t from = text.size() / 3;
  STROCPY(cut.get() + from, cut.get() + from + (text.size() - from) / 2);
  Require(std::strlen(cut.get()) <= text.size(), "STROCPY cut");
  return 0;
}
