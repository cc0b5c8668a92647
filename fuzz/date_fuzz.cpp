// FidoNet date texts and DOS-packed stamps.
//
// Input: the first four bytes are a stamp (date word, time word), the rest
// a date text.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "msgbase/xmsg_codec.h"
#include "support/dates.h"

namespace {

using purlex::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4) {
    const _stamp stamp = purlex::DecodeStamp(data);
    char out[20];
    std::memset(out, 0x55, sizeof out);
    Require(SC_TIME(&stamp, out) == out, "SC_TIME result");
    Require(std::memchr(out, 0, sizeof out) != nullptr, "SC_TIME text fits 20 bytes");

    struct tm calendar;
    std::memset(&calendar, 0, sizeof calendar);
    DOSDATE_TO_TMDATE(&stamp, &calendar);
    _stamp back;
    TMDATE_TO_DOSDATE(&calendar, &back);
    Require(std::memcmp(&back, &stamp, sizeof back) == 0, "stamp through calendar time and back");
    data += 4;
    size -= 4;
  }

  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  // The buffer is exactly as long as the text (at least the 20 bytes the
  // routine may fill), so reading or writing past it is caught.
  const std::size_t room = text.size() + 1 < 20 ? 20 : text.size() + 1;
  auto buf = std::make_unique<char[]>(room);
  std::memset(buf.get(), 0, room);
  std::memcpy(buf.get(), text.c_str(), text.size());
  _stamp stamp;
  std::memset(&stamp, 0xFF, sizeof stamp);
  ASCII_DATE_TO_BINARY(buf.get(), &stamp);
  if (!text.empty())
    Require(text == buf.get(), "a date text is only read");
  else
    Require(std::strlen(buf.get()) < 20, "the current date fits the field");
  return 0;
}
