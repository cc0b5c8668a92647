/*
 * Opens, locks and closes areas and messages through the library, and puts its error codes into
 * words for the user. An Area has to be opened before it is locked. Its pointer is cleared once a
 * close has succeeded, so the destructor discards whatever is still open. The session zone is one
 * value for the whole process, read when an ApiSession is built.
 */
#include "tools/area.h"

#include "cli/area_lock.h"
#include "tools/report.h"

namespace msgarea {
namespace {
word g_session_zone = cli::kDefaultZone;
}  // namespace

void SetSessionZone(word zone) { g_session_zone = zone; }
word SessionZone() { return g_session_zone; }

Area::~Area() {
  if (area_) MSGDISCARDAREA(area_);
}

bool Area::OpenOrComplain(const std::string& path, word mode, word type) {
  area_ = MSGOPENAREA(path.c_str(), mode, type);
  if (area_) return true;
  Complain("cannot open area `" + path + "' (type " + std::to_string(static_cast<sword>(type)) +
           "): " + LastError());
  return false;
}

bool Area::LockWaiting(unsigned seconds) { return cli::LockAreaWaiting(area_, seconds); }

bool Area::LockOrComplain(unsigned seconds, const std::string& path) {
  if (LockWaiting(seconds)) return true;
  Complain("cannot lock area `" + path +
           "': " + (msgbaseerr == ERR_NONE ? "area is locked by another program" : LastError()));
  return false;
}

int Area::Close() {
  if (!area_) return 0;
  MSG* area = area_;
  if (area->api->CloseArea(area) != 0) {
    // Still open (messages left open): let the destructor retry read-only.
    return -1;
  }
  area_ = nullptr;
  return 0;
}

int Area::Discard() {
  if (!area_) return 0;
  if (MSGDISCARDAREA(area_) != 0) return -1;
  area_ = nullptr;
  return 0;
}

std::string LastError() {
  return msgbaseerr == ERR_NONE ? "the library gave no reason" : MSGERRTEXT(msgbaseerr);
}

Message::~Message() { Close(); }

int Message::Close() {
  if (!handle_) return 0;
  MSGH* handle = handle_;
  // Cleared before the call, so the destructor does not close the same handle twice, even after a
  // failure.
  handle_ = nullptr;
  return handle->sq->api->CloseMsg(handle);
}

}  // namespace msgarea
