// Two small committed journals that move bytes down within one file, for
// the tests of their finishing: one of bytes and moves, as a JAM pack
// writes, and one of pieces, as a Quimb pack writes.
#pragma once

#include <string>

namespace purlex::testing {

struct MovesJournal {
  std::string original;   // what the file held
  std::string committed;  // the journal's bytes
  std::string result;     // what the file holds once it is finished
};

// A file of 64 distinct bytes, and a journal that puts "new!" at its
// start, moves three runs from further up to follow it (the first only 4
// bytes down, so that the moves need a mark every few bytes), puts "tail"
// after them and cuts the file there.
MovesJournal MakeMovesJournal(const std::string& file, const std::string& journal);

// The same file with the pieces of a Quimb pack: headers carried between
// data moved up to 2 bytes down, from 8 on, the file cut after them; then
// its own header at the start, below every piece.
MovesJournal MakePiecesJournal(const std::string& file, const std::string& journal);

}  // namespace purlex::testing
