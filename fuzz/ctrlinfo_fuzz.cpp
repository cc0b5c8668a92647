// Control information: the kludge block of arbitrary message texts, and
// arbitrary bytes taken as a control-information buffer.
//
// Input: one byte n, then n % 16 bytes of token, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "msgbase/ctrlinfo.h"
#include "purlex/msgbase.h"

namespace {

using purlex::fuzz::Require;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// A heap copy of exactly the string and its NUL, so that a read past the
// end is caught.
std::unique_ptr<char[]> Exact(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

bool HasLineEnd(const char* s) {
  for (; *s; ++s)
    if (*s == '\r' || *s == '\n' || static_cast<unsigned char>(*s) == 0x8D) return true;
  return false;
}

word CountSeparators(const char* s) {
  word n = 0;
  for (; *s; ++s)
    if (*s == '\x01') ++n;
  return n;
}

// The routines that take a control buffer, on ctrl (not changed) and on
// copies of it (changed).
void ExerciseBuffer(const char* ctrl, const char* token) {
  Require(NUMKLUDGES(ctrl) == CountSeparators(ctrl), "NUMKLUDGES count");

  for (const char* t : {"INTL", "FMPT", "TOPT", "AREA:", token}) {
    if (Owned entry{GETCTRLTOKEN(ctrl, t)}) {
      Require(std::strncmp(entry.get(), t, std::strlen(t)) == 0,
              "GETCTRLTOKEN entry begins with its token");
      Require(std::strchr(entry.get(), '\x01') == nullptr, "GETCTRLTOKEN entry holds one entry");
      Require(std::strstr(ctrl, entry.get()) != nullptr,
              "GETCTRLTOKEN entry comes from the buffer");
    }
  }

  if (Owned lines{CVTCTRLTOKLUDGE(ctrl)})
    Require(std::strlen(lines.get()) <= std::strlen(ctrl) + NUMKLUDGES(ctrl),
            "CVTCTRLTOKLUDGE output size");

  const std::string original(ctrl);
  auto work = Exact(original);
  NETADDR orig = {1, 2, 3, 4}, dest = {5, 6, 7, 8};
  CONVERTCONTROLINFO(work.get(), &orig, &dest);
  Require(std::strlen(work.get()) <= original.size(), "CONVERTCONTROLINFO never grows the buffer");
  // The one-pass conversion against the search by name it stands for.
  auto by_name = Exact(original);
  NETADDR orig2 = {1, 2, 3, 4}, dest2 = {5, 6, 7, 8};
  purlex::ConvertControlByName(by_name.get(), &orig2, &dest2);
  Require(std::strcmp(work.get(), by_name.get()) == 0, "CONVERTCONTROLINFO buffer as by name");
  Require(
      std::memcmp(&orig, &orig2, sizeof orig) == 0 && std::memcmp(&dest, &dest2, sizeof dest) == 0,
      "CONVERTCONTROLINFO addresses as by name");

  if (*token) {
    auto cut = Exact(original);
    REMOVEFROMCTRL(cut.get(), token);
    Require(std::strlen(cut.get()) <= original.size(), "REMOVEFROMCTRL never grows the buffer");
    const std::string pattern = std::string("\x01") + token;
    Require(std::strstr(cut.get(), pattern.c_str()) == nullptr,
            "REMOVEFROMCTRL removes every entry of its token");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t token_len = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
  std::string token(reinterpret_cast<const char*>(data + 1), token_len);
  token = token.substr(0, token.find_first_of(std::string("\0\x01", 2)));
  std::string text(reinterpret_cast<const char*>(data + 1 + token_len), size - 1 - token_len);
  text = text.c_str();

  // Header strings are cleaned in place.
  {
    auto name = Exact(text);
    Require(StripNasties(name.get()) == name.get(), "StripNasties result");
    for (const char* p = name.get(); *p; ++p)
      Require(static_cast<unsigned char>(*p) >= 0x20, "StripNasties leaves no control byte");
    Require(std::strlen(name.get()) == text.size(), "StripNasties keeps the length");
  }

  // The kludge block of the text.
  auto body = Exact(text);
  const char* after = nullptr;
  word length = 0xFFFF;
  Owned ctrl{COPYTOCONTROLBUF(body.get(), &after, &length)};
  if (ctrl) {
    Require(after >= body.get() && after <= body.get() + text.size(),
            "COPYTOCONTROLBUF stops inside the text");
    Require(length == static_cast<word>(0xFFFF - (after - body.get())), "COPYTOCONTROLBUF length");
    Require(std::strcmp(body.get(), text.c_str()) == 0, "COPYTOCONTROLBUF leaves the text alone");
    Require(!HasLineEnd(ctrl.get()), "control entries hold no line end");
    Require(ctrl.get()[0] == '\0' || ctrl.get()[0] == '\x01',
            "control buffer starts with a separator");
    Require(std::strlen(ctrl.get()) <= text.size() + 1, "control buffer size");

    // Back to kludge lines and in again: the same entries, empty ones
    // included.
    if (Owned lines{CVTCTRLTOKLUDGE(ctrl.get())}) {
      if (Owned again{COPYTOCONTROLBUF(lines.get(), nullptr, nullptr)}) {
        Require(std::strcmp(ctrl.get(), again.get()) == 0, "kludge lines round trip");
      }
    }
    ExerciseBuffer(ctrl.get(), token.c_str());
  }

  // Arbitrary bytes as a control buffer.
  ExerciseBuffer(body.get(), token.c_str());
  return 0;
}
