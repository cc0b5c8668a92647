#include "tools/native_message.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/area.h"

namespace msgarea {

ReadResult ReadNativeMessage(MSG* area, dword number, NativeMessage* out) {
  msgbaseerr = ERR_NONE;
  Message msg(area->api->OpenMsg(area, MSGMODE_READ, number));
  // As for any read: a Quimb base has no gaps, so there "no entry" is damage.
  if (!msg)
    return msgbaseerr == ERR_NO_ENTRY && !(area->type & AREA_QUIMB) ? ReadResult::kAbsent
                                                                    : ReadResult::kFailed;
  std::memset(&out->header, 0, sizeof out->header);
  dword length = 0;
  const bool read =
      msg.api()->ReadMsg(msg.get(), &out->header, 0, 0, nullptr, 0, nullptr) != MSGBASE_FAILED;
  const std::unique_ptr<byte, decltype(&std::free)> record(
      read ? MSGREADNATIVE(msg.get(), &length) : nullptr, &std::free);
  // Closing the message must not hide why the read failed.
  const word error = msgbaseerr;
  msg.Close();
  if (!record) {
    msgbaseerr = error;
    return ReadResult::kFailed;
  }
  out->number = number;
  out->record.assign(reinterpret_cast<const char*>(record.get()), length);
  out->uid = area->api->MsgnToUid(area, number);
  return ReadResult::kOk;
}

bool SameNativeKind(MSG* a, MSG* b) {
  const word kind = MSGNATIVEKIND(a);
  return kind != 0 && kind == MSGNATIVEKIND(b);
}

}  // namespace msgarea
