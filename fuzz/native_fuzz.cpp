// A native record of arbitrary bytes written into a JAM base that holds a
// small thread, its links mapped as a copy maps them; then the base is
// walked and checked.  A record is outside input: a bad one must be
// refused with nothing written, a good one must read back as it went in.
//
// Input: the record itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "area_walk.h"
#include "fuzz_support.h"
#include "purlex/msgbase.h"

namespace {

// Links into the thread below, and to a message never copied.
UMSGID Map(void*, UMSGID uid) { return uid % 5; }

void Post(MSG* a, UMSGID replyto) {
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  if (!m) return;
  XMSG h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(reinterpret_cast<char*>(h.to), "All");
  h.replyto = replyto;
  byte text[] = "hi\r";
  a->api->WriteMsg(m, 0, &h, text, 3, 3, 0, nullptr);
  a->api->CloseMsg(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace purlex::fuzz;
  const std::string dir = ScratchDir() + "/native";
  ResetDir(dir);
  const std::string base = dir + "/area";
  MSG* a = MSGOPENAREA(base.c_str(), AREAMODE_CREATE, AREA_JAM);
  Require(a != nullptr, "a new base opens");
  Post(a, 0);
  Post(a, 1);
  Post(a, 1);
  const dword high = a->high_msg;
  const dword n = MSGWRITENATIVE(a, data, static_cast<dword>(size), Map, nullptr);
  Require(n == MSGBASE_FAILED ? a->high_msg == high : n == high + 1,
          "a record is written as the next message, or not at all");
  if (n != MSGBASE_FAILED) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, n);
    Require(m != nullptr, "the message written opens");
    dword length = 0;
    byte* back = MSGREADNATIVE(m, &length);
    Require(back && length == size, "the message written reads back whole");
    std::free(back);
    a->api->CloseMsg(m);
  }
  Require(a->api->CloseArea(a) == 0, "the base closes");
  WalkArea(base, AREA_JAM, size ? data[size - 1] : 0);
  MSGCHECKAREA(base.c_str(), AREA_JAM, nullptr, nullptr);
  return 0;
}
