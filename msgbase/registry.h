// The registry of drivers: one record per kind of area.  The API core
// reaches a driver only through its record, so a new kind of area is its
// own folder and one line in registry.cpp.
#pragma once

#include <cstddef>
#include <span>

#include "msgbase/check.h"
#include "purlex/msgbase.h"

namespace purlex {

namespace maint {
class Job;
}

// Records carry the version they were written for and their size: fields
// added later go at the end, and the core reads a field only when the
// record is large enough to hold it (DriverHas).
inline constexpr unsigned kDriverRecordVersion = 1;

struct DriverRecord {
  unsigned version;  // kDriverRecordVersion of the record's writer
  std::size_t size;  // sizeof(DriverRecord) as its writer compiled it
  const char* name;  // "sdm", "quimb", "jam": for messages and tests
  // The type bit that chooses this driver; 0 for the one driver that
  // takes every type without a driver bit.
  word type_bit;

  MSG* (*open)(const char* path, word mode, word type);
  word (*validate)(const char* path);  // 1 when the area's files exist
  sword (*discard)(MSG* area);         // close, writing nothing back
  sdword (*check)(const char* path, check::Reporter& reporter);
  // The message limit of QUIMBSETMAXMSG; null for a kind without one.
  void (*set_limit)(MSG* area, dword max_msgs, dword protect_count, dword retention_value);
  // MSGMARKNUMBER: the message holding the mark; null for a kind that
  // keeps it in a header (0).
  dword (*mark_number)(MSG* area);
  // The maintenance jobs of the kind (MSGPACKAREA, MSGREPAIRAREA,
  // MSGRENUMBERAREA): 0, or -1 with msgbaseerr; null for a job the kind
  // does not have.
  int (*pack)(const char* path, word type, maint::Job& job);
  int (*repair)(const char* path, word type, maint::Job& job);
  int (*renumber)(const char* path, word type, maint::Job& job);
  // Why a kind without renumber has none, for the job's report; null when
  // there is nothing to say.
  const char* no_renumber_note;
  // Native records (MSGREADNATIVE, MSGWRITENATIVE): null for a kind
  // without them.  Two areas exchange them when their drivers are one.
  byte* (*read_native)(MSGH* msg, dword* length);
  dword (*write_native)(MSG* area, const byte* record, dword length, MSGUIDMAP map, void* map_ctx);
  // Purge's kills, all at once (maint::KillSet); null for a kind that
  // kills them one by one through its KillMsg.
  int (*kill_set)(MSG* area, std::span<const dword> numbers, maint::Job& job);
};

// Whether record r is large enough to carry the field at `offset`.
inline bool DriverHas(const DriverRecord& r, std::size_t offset, std::size_t field_size) {
  return r.size >= offset + field_size;
}
#define PURLEX_DRIVER_HAS(r, field) \
  (::purlex::DriverHas((r), offsetof(::purlex::DriverRecord, field), sizeof((r).field)))

// The driver a type chooses: the one whose bit it carries, else the
// default one.  Null with ERR_BAD_FILE when it carries the bits of two
// drivers: such an area is no kind we know, and nothing may touch it.
const DriverRecord* DriverForType(word type);

// The driver that opened an area (it records its kind in area->type).
const DriverRecord* DriverOfArea(const MSG* area);

// Every registered record, for tests.
std::size_t DriverCount();
const DriverRecord& DriverAt(std::size_t i);

}  // namespace purlex
