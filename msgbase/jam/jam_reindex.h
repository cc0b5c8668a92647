// JAM repair in place: the index rebuilt from the headers where they
// stand, and only the headers that change written, with the base header.
// The texts are not touched, so the .jdt needs no copy; other programs'
// offsets into the .jhr and the .jdt stay good.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/jam/jam_maint.h"
#include "msgbase/maint/maint.h"
#include "support/memory.h"

namespace purlex::jam {

// A live header whose number a later header has: it is marked deleted.
struct Superseded {
  std::uint32_t header_ofs;
  std::uint32_t attribute;
};

// 1 when two texts of `kept` overlap (in place, both would stay so), 0
// when none do; -1 with ERR_NO_MEMORY.
int TextsOverlap(const MemArray<Kept>& kept);

// Under an undo record (copies of the .jhr and the .jdx first): the
// headers of `superseded` marked deleted, those of `kept` whose text lies
// outside the .jdt given an empty one, the base header written, and the
// index of `records` records made of `kept` (ascending by record).  On
// success *after is the three files' new length.
int ReindexInPlace(JamFiles& f, const unsigned char* base_raw, std::size_t records,
                   const MemArray<Kept>& kept, const MemArray<Superseded>& superseded,
                   maint::Job& job, std::uint64_t* after);

}  // namespace purlex::jam
