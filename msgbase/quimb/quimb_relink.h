// Repair of a Quimb base that leaves every frame where it stands: the
// message chain is linked anew in UID order, every other frame and every
// stretch no frame covers goes on the free chain, and only the frame
// headers whose bytes change are written, with the base header and the
// index.  Other programs' offsets into the data file stay good, and a
// base whose only damage is its index costs little more than the index.
#pragma once

#include <cstdint>

#include "msgbase/quimb/quimb_format.h"
#include "msgbase/quimb/quimb_maint.h"
#include "support/memory.h"

namespace purlex::quimb {

// A frame repair's walk found.
struct FoundFrame {
  std::uint32_t ofs;
  QuimbFrameHeader h;
  std::uint32_t to_hash;  // of its XMSG
};

// A frame of the repaired base, at the offset it keeps.
struct RelinkPiece {
  std::uint32_t ofs;
  QuimbFrameHeader h;
  bool changed;  // its header is written
};

struct RelinkPlan {
  QuimbBaseHeader header;
  MemArray<RelinkPiece> pieces;  // ascending by offset, tiling 256 to file_end
};

// The plan for the base that holds `kept` (in UID order) in the frames
// found (ascending by offset) of a data file of sqd_len bytes.  1 when the
// frames can stay where they are, 0 when they cannot (a message reaching
// into the next frame, a stretch too short for a frame header before the
// first one): the base is then written anew.  -1 with ERR_NO_MEMORY.
int PlanRelink(const QuimbBaseHeader& settings, std::uint64_t sqd_len,
               const MemArray<FoundFrame>& frames, const MemArray<KeptMessage>& kept,
               RelinkPlan* plan);

// Writes the plan into the base's own files and commits them to disk: the
// changed frame headers, the base header, the data file cut at file_end,
// and the index of `kept`.  *bytes_after is the two files' new length.
int WriteRelink(BaseFiles& files, const RelinkPlan& plan, const MemArray<KeptMessage>& kept,
                std::uint64_t* bytes_after);

}  // namespace purlex::quimb
