// An open area that is never left open, and an open message.
#pragma once

#include <string>

#include "cli/session.h"
#include "purlex/msgbase.h"

namespace msgarea {

// Zone given to *.MSG addresses that carry none, in the sessions to come;
// worked out as purlex does, so both programs see one area alike.
void SetSessionZone(word zone);
word SessionZone();

// The library's start and stop, in the session zone.
class ApiSession : public cli::ApiSession {
 public:
  ApiSession() : cli::ApiSession(SessionZone()) {}
};

// An open area.  Unless Close() is called, it goes away through the
// read-only close: no byte of the area is written on that path.
class Area {
 public:
  Area() = default;
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // False, having said why on stderr, when the area cannot be opened.
  bool OpenOrComplain(const std::string& path, word mode, word type);
  MSG* get() const { return area_; }
  MSG* operator->() const { return area_; }
  bool is_quimb() const { return area_ && (area_->type & AREA_QUIMB); }

  // Takes the lock, trying again for a while when another program has it.
  // False with msgbaseerr (ERR_NONE: someone else holds it).
  bool LockWaiting(unsigned seconds);
  // The same, having said on stderr why the lock of the area at path was
  // not had.
  bool LockOrComplain(unsigned seconds, const std::string& path);

  // The normal close, which writes the area's bookkeeping back.  0 or -1.
  int Close();
  // The read-only close.  0 or -1.
  int Discard();

 private:
  MSG* area_ = nullptr;
};

// An open message handle, closed when it goes.
class Message {
 public:
  Message() = default;
  explicit Message(MSGH* handle) : handle_(handle) {}
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  MSGH* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  struct _apifuncs* api() const {
    return handle_->sq->api;
  }
  int Close();

 private:
  MSGH* handle_ = nullptr;
};

// The library's reason for the failure just seen.
std::string LastError();

}  // namespace msgarea
