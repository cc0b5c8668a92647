// A power loss, as far as a test can have one: while a PowerLoss lives,
// every write the library makes to a file is noted with the bytes it
// covers, and a sync of the file forgets its notes.  Lose puts every file
// back as it stood at its last sync: the worst a power loss can leave of
// writes that were never synced; or keeps of them only the last one made
// to each file, as a disk that writes out of order may.  (Names made and
// removed in directories are taken as lasting at once.)
#pragma once

#include <cstdint>

#include "support/faults.h"

namespace purlex::testing {

class PowerLoss {
 public:
  PowerLoss();  // starts watching; one at a time
  ~PowerLoss();
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // The process dies at the nth call of kind (kWrite or kSync) from the
  // last faults::Reset; the test arms that call and every later one of
  // the kind to fail.  From then on no sync reaches the disk, and what is
  // written anyway goes with the loss.
  void DiesAt(faults::Call kind, std::uint64_t nth);
  enum Keep { kNone, kLastWrite };
  // Every write not synced undone (but, with kLastWrite, each file's last
  // one before the death); the watching goes on afresh.
  void Lose(Keep keep = kNone);
};

}  // namespace purlex::testing
