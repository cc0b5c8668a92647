// Library start and stop, area opening by type, handle checks.
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "purlex/msgbase.h"
#include "msgbase/registry.h"
#include "support/memory.h"

// Holds the last error code. Successful calls here mostly leave it alone, so it means something
// only after a call has reported failure.
word msgbaseerr = ERR_NONE;
struct _minf _mi;

const char* MSGVERSION(void) { return MSGBASE_VERSION_STRING; }

dword MSGVERSIONNUMBER(void) { return MSGBASE_VERSION_NUMBER; }

// The settings are copied by value into _mi; a null startup keeps what _mi already holds.
// haveshare is written after the copy, so a value supplied by the caller is always replaced.
sword MSGOPENAPI(struct _minf* startup) {
  if (startup) _mi = *startup;
  _mi.haveshare = SHARELOADED();
  return 0;
}

sword MSGCLOSEAPI(void) { return 0; }

// Byte-range locks between processes are always in force on Linux.
word SHARELOADED(void) { return 0x00FF; }

MSG* MSGOPENAREA(const char* path, word mode, word type) {
  if (!path) {
    msgbaseerr = ERR_NO_ENTRY;
    return nullptr;
  }
  const purlex::DriverRecord* driver = purlex::DriverForType(type);
  return driver ? driver->open(path, mode, type) : nullptr;
}

word MSGVALIDATE(word type, const char* path) {
  if (!path) return 0;
  const purlex::DriverRecord* driver = purlex::DriverForType(type);
  return driver ? driver->validate(path) : 0;
}

sword MSGDISCARDAREA(MSG* area) {
  // The handle check has to come first, because the driver lookup and the discard call both work
  // on the area.
  if (InvalidMh(area)) return -1;
  const purlex::DriverRecord* driver = purlex::DriverOfArea(area);
  if (!driver) {
    purlex::SetError(ERR_BAD_HANDLE);
    return -1;
  }
  return driver->discard(area);
}

void QUIMBSETMAXMSG(MSG* area, dword max_msgs, dword protect_count, dword retention_value) {
  // Not ours to change: a bad handle, or a kind of area without a limit.
  if (!area || area->id != AREA_HANDLE_ID) return;
  const purlex::DriverRecord* driver = purlex::DriverOfArea(area);
  // The tests run left to right: the driver is known to be non-null before it is dereferenced, and
  // the slot before it is called. If one fails, the limit is silently left unset.
  if (driver && PURLEX_DRIVER_HAS(*driver, set_limit) && driver->set_limit)
    driver->set_limit(area, max_msgs, protect_count, retention_value);
}

dword MSGMARKNUMBER(MSG* area) {
  if (InvalidMh(area)) return 0;
  const purlex::DriverRecord* driver = purlex::DriverOfArea(area);
  if (driver && PURLEX_DRIVER_HAS(*driver, mark_number) && driver->mark_number)
    return driver->mark_number(area);
  // Clearing the code lets a caller tell this 0 from a failure, even if an earlier call left an
  // error behind.
  msgbaseerr = ERR_NONE;  // the mark lives in a header
  return 0;
}

sword InvalidMh(MSG* area) { return purlex::BadArea(area) ? 1 : 0; }

sword InvalidMsgh(MSGH* msg) { return purlex::BadMsg(msg) ? 1 : 0; }

const char* MSGERRTEXT(word code) {
  switch (code) {
    case ERR_NONE:
      return "no error";
    case ERR_BAD_HANDLE:
      return "bad area or message handle";
    case ERR_BAD_FILE:
      return "a file of the area cannot be used or is damaged";
    case ERR_NO_MEMORY:
      return "out of memory";
    case ERR_NO_DISK_SPACE:
      return "out of disk space";
    case ERR_NO_ENTRY:
      return "no such area or message";
    case ERR_BAD_CHAIN:
      return "the message links of the area contradict each other";
    case ERR_STILL_OPEN:
      return "messages of the area are still open";
    case ERR_LOCKED:
      return "the area is locked by another process";
    case ERR_ACCESS:
      return "permission denied";
    case ERR_UNSUPPORTED:
      return "the job or call does not apply to this kind of area";
    case ERR_BAD_RECORD:
      return "the record is not a message of this kind of area";
    default:
      return "unknown error";
  }
}

namespace purlex {

// Unlisted values, 0 included, become ERR_BAD_FILE, so call this only after a system call has
// failed.
word ErrorOfErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERR_ACCESS;
    case ENOENT:
    case ENOTDIR:
      return ERR_NO_ENTRY;
    case ENOSPC:
    case EDQUOT:
      return ERR_NO_DISK_SPACE;
    case ENOMEM:
      return ERR_NO_MEMORY;
    default:
      return ERR_BAD_FILE;
  }
}

// Each handle gets its own copy of the table, which FreeAreaHandle later frees. Until the release
// calls at the end, both blocks have owners, so if one allocation fails the other is freed on
// return.
MSG* NewAreaHandle(word type, const struct _apifuncs& table) {
  auto area = MemNewZeroed<MSG>();
  auto api = MemNewZeroed<struct _apifuncs>();
  if (!area || !api) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  *api = table;
  area->id = AREA_HANDLE_ID;
  area->len = sizeof(MSG);
  area->isecho = (type & AREA_ECHO) ? 1 : 0;
  area->sz_xmsg = XMSG_SIZE;
  area->api = api.release();
  return area.release();
}

MemPtr<char> AreaFileName(const char* path, const char* ext) {
  const std::size_t n = std::strlen(path);
  const std::size_t e = std::strlen(ext);
  // With path "ab" and ext ".x" this asks for 2 + 2 + 1 = 5 bytes; the second copy then puts 3
  // bytes at offset 2, bringing the terminator along.
  MemPtr<char> name(static_cast<char*>(MemAlloc(n + e + 1)));
  if (!name) return name;
  std::memcpy(name.get(), path, n);
  std::memcpy(name.get() + n, ext, e + 1);
  return name;
}

// Frees only the function table and the handle, so anything else attached to the area must be
// released beforehand. The table goes first because its pointer is stored in the handle.
void FreeAreaHandle(MSG* area) noexcept {
  if (!area) return;
  area->id = 0;
  MemFree(area->api);
  area->api = nullptr;
  MemFree(area);
}

}  // namespace purlex
