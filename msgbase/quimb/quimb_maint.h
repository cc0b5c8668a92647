// What pack and repair of a Quimb base share: the base's files held under
// its lock, and the writing of a whole new base, frame by frame in message
// order from offset 256, through the journal into the very same files.
#pragma once

#include <cstdint>

#include "msgbase/maint/journal.h"
#include "msgbase/maint/maint.h"
#include "msgbase/maint/move_plan.h"
#include "msgbase/maint/read_window.h"
#include "msgbase/quimb/quimb_format.h"
#include "support/memory.h"

namespace purlex::quimb {

// A message as it goes into the new base.
struct KeptMessage {
  std::uint32_t old_ofs;  // its frame in the base as it is
  std::uint32_t used_size;
  std::uint32_t ctrl_size;
  std::uint32_t uid;
  std::uint32_t to_hash;
};

// The base's two files, read through descriptors of their own while the
// lock on the .sqd is held.
class BaseFiles {
 public:
  BaseFiles() = default;
  ~BaseFiles();
  BaseFiles(const BaseFiles&) = delete;
  BaseFiles& operator=(const BaseFiles&) = delete;

  // Takes the lock (the job's wait), finishes a journal a job that died
  // left, and opens the files for reading.  Without need_index a missing
  // .sqi is no failure (sqi() is then -1).  -1 with msgbaseerr.
  int Open(const char* path, bool need_index, maint::Job& job);

  int sqd() const { return sqd_; }
  int sqi() const { return sqi_; }
  std::uint64_t sqd_len() const { return sqd_len_; }
  std::uint64_t sqi_len() const { return sqi_len_; }
  const char* sqd_name() const { return sqd_name_.get(); }
  const char* sqi_name() const { return sqi_name_.get(); }
  const char* journal_name() const { return journal_.get(); }

 private:
  maint::FileLock lock_;
  MemPtr<char> sqd_name_, sqi_name_, journal_;
  int sqd_ = -1, sqi_ = -1;
  std::uint64_t sqd_len_ = 0, sqi_len_ = 0;
};

// Reads exactly n bytes; -1 with ERR_BAD_FILE.
int ReadExact(int fd, void* buf, std::size_t n, std::uint64_t at);

// Writes a new base message by message, in the order given, through a
// journal into the files: the frames contiguous from offset 256, each
// linked to its neighbours, the index entries behind each run of frames,
// the header last.  Through a journal nothing of the base changes before
// End commits, so a job may still give up half way (the journal then
// goes); in place, the job's undo record stands for that.  Its memory
// stays the same whatever the base's size.
class BaseWriter {
 public:
  // count: the messages that will be added; frames: where their old frames
  // are read.  Without write only the new layout is worked out.
  BaseWriter(BaseFiles& files, maint::ReadWindow& frames, std::uint32_t count, maint::Job& job,
             bool write);
  // Through the journal; in place, into the files themselves (see
  // CreateInPlace); or with moves, through a journal that carries the new
  // frame headers and moves each message's data down the data file in
  // place where it goes far enough, its bytes then written once, not twice.
  // With moves the messages' old frames must lie in the data file as it
  // is, none sharing a byte with another.
  enum How { kJournal, kInPlace, kMoves };
  int Begin(How how);
  // The next message.  -1 with msgbaseerr.
  int Add(const KeptMessage& m);
  // The index's last run and the header with the settings of `settings`
  // (next_uid, the mark, the limit, the path); then commit and copy back.
  // *bytes_after is the two files' new length.
  int End(const QuimbBaseHeader& settings, std::uint64_t* bytes_after);

 private:
  // A frame not yet written, with moves: its new header, where its data
  // comes from and where it goes.
  struct Pending {
    std::uint64_t from, len, to;
    unsigned char header[SQ_FRAME_HEADER_SIZE];
  };
  int BeginFrames();
  int Unchanged(const KeptMessage& m, const Pending& p);
  int PutFrame(const Pending& p);
  int NextFrame();
  int PutIndexRun(std::uint64_t frames_cut, std::uint64_t index_cut);

  BaseFiles& files_;
  maint::ReadWindow& frames_;
  maint::Job& job_;
  maint::JournalWriter journal_;
  const std::uint32_t count_;
  const bool write_;
  bool moves_ = false, begun_ = false;  // the frames' record begun
  maint::MoveQueue<Pending> pending_;
  maint::ReadWindow carried_;  // the data of frames carried in the journal
  std::uint64_t gap_ = 0, moves_end_ = 0;
  std::uint64_t put_at_ = SQ_BASE_HEADER_SIZE;  // where the next frame written goes
  MemPtr<unsigned char> run_;                   // index entries not yet in the journal
  std::uint32_t run_size_ = 0, run_first_ = 0, run_used_ = 0;
  std::uint32_t added_ = 0;
  std::uint64_t at_ = SQ_BASE_HEADER_SIZE;  // where the next frame goes
  std::uint32_t last_ = 0;                  // the last frame added
};

// Index entries the writers hold before they go into the journal; tests
// lower it to cross runs in a small base.  0: the usual again.
void SetIndexRun(std::uint32_t entries);

// Writes the base that holds `kept`, in that order, with the settings of
// `settings` (next_uid, the mark, the limit, the path), through a journal
// into the files.  On success *bytes_after is the two files' new length.
// With copy_fd, a copy of the data file under an undo record, the frames
// are read from the copy and written straight into the files.
int WriteBase(BaseFiles& files, const QuimbBaseHeader& settings, const MemArray<KeptMessage>& kept,
              maint::Job& job, std::uint64_t* bytes_after, int copy_fd = -1);

}  // namespace purlex::quimb
