// Writing a whole Quimb base anew through the journal, for pack and repair.
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/read_window.h"
#include "msgbase/quimb/quimb_maint.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

int OpenRead(const char* name, bool need, int* fd, std::uint64_t* len) {
  *fd = sys::Open(name, sys::kRead);
  if (*fd < 0) {
    if (errno == ENOENT && !need) return 0;
    SetError(errno == ENOENT ? ERR_NO_ENTRY : errno == EACCES ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  const std::int64_t n = sys::FileLength(*fd);
  if (n < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  *len = static_cast<std::uint64_t>(n);
  return 0;
}

// The new header of one message's frame, linked to its neighbours.
void NewHeader(const KeptMessage& m, std::uint32_t prev, std::uint32_t next,
               unsigned char (&raw)[SQ_FRAME_HEADER_SIZE]) {
  QuimbFrameHeader h = BlankFrameHeader();
  h.next_ofs = next;
  h.prev_ofs = prev;
  h.data_size = m.used_size;
  h.used_size = m.used_size;
  h.ctrl_size = m.ctrl_size;
  h.frame_kind = SQ_FRAME_MESSAGE;
  EncodeFrameHeader(h, raw);
}

}  // namespace

int ReadExact(int fd, void* buf, std::size_t n, std::uint64_t at) {
  if (sys::PRead(fd, buf, n, at) == static_cast<std::int64_t>(n)) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

BaseFiles::~BaseFiles() {
  if (sqd_ >= 0) sys::Close(sqd_);
  if (sqi_ >= 0) sys::Close(sqi_);
}

int BaseFiles::Open(const char* path, bool need_index, maint::Job& job) {
  sqd_name_ = FileName(path, ".sqd");
  sqi_name_ = FileName(path, ".sqi");
  journal_ = maint::QuimbJournalName(path);
  if (!sqd_name_ || !sqi_name_ || !journal_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  if (lock_.Take(sqd_name_.get(), job.lock_wait_ms()) != 0) return -1;
  if (maint::FinishJournal(journal_.get()) != 0) return -1;
  job.result().locked = 1;
  if (OpenRead(sqd_name_.get(), true, &sqd_, &sqd_len_) != 0 ||
      OpenRead(sqi_name_.get(), need_index, &sqi_, &sqi_len_) != 0)
    return -1;
  job.result().bytes_before = sqd_len_ + sqi_len_;
  return 0;
}

namespace {

// Index entries held before they go into the journal as one record: the
// larger the run, the fewer records to copy back and commit one by one.
constexpr std::uint32_t kIndexRun = 1u << 17;
std::uint32_t index_run = kIndexRun;

}  // namespace

void SetIndexRun(std::uint32_t entries) { index_run = entries ? entries : kIndexRun; }

BaseWriter::BaseWriter(BaseFiles& files, maint::ReadWindow& frames, std::uint32_t count,
                       maint::Job& job, bool write)
    : files_(files),
      frames_(frames),
      job_(job),
      count_(count),
      write_(write),
      carried_(files.sqd(), files.sqd_len()) {}

int BaseWriter::Begin(How how) {
  if (!write_) return 0;
  run_size_ = count_ < index_run ? count_ : index_run;
  run_.reset(static_cast<unsigned char*>(
      MemAlloc(std::size_t{run_size_ ? run_size_ : 1u} * SQ_INDEX_ENTRY_SIZE)));
  if (!run_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  moves_ = how == kMoves;
  gap_ = maint::MoveGap(files_.sqd_len());
  const int created = moves_
                          ? journal_.Create(files_.journal_name(), maint::JournalWriter::kWithMoves)
                      : how == kInPlace ? journal_.CreateInPlace()
                                        : journal_.Create(files_.journal_name());
  // With moves, the frames that stand as they will are left out: the
  // frames' record begins at the first that changes.
  return created != 0 || moves_ ? created : BeginFrames();
}

int BaseWriter::BeginFrames() {
  begun_ = true;
  return moves_ ? journal_.BeginPieces(files_.sqd_name(), put_at_)
                : journal_.BeginFile(files_.sqd_name(), put_at_);
}

// Whether, before any frame changed, this one's bytes stand as they will.
// -1 with msgbaseerr when its header cannot be read.
int BaseWriter::Unchanged(const KeptMessage& m, const Pending& p) {
  if (begun_ || p.from != p.to) return 0;
  const unsigned char* old = frames_.Get(m.old_ofs, SQ_FRAME_HEADER_SIZE);
  if (!old) return -1;
  return std::memcmp(old, p.header, SQ_FRAME_HEADER_SIZE) == 0 ? 1 : 0;
}

int BaseWriter::Add(const KeptMessage& m) {
  const std::uint64_t size = SQ_FRAME_HEADER_SIZE + std::uint64_t{m.used_size};
  // Cannot happen for frames that fit a base, nor for more than were named.
  if (added_ == count_ || at_ + size > 0xFFFFFFFFu) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const auto here = static_cast<std::uint32_t>(at_);
  if (write_) {
    if (run_used_ == run_size_ &&
        (PutIndexRun(maint::kNoCut, maint::kNoCut) != 0 || (begun_ && BeginFrames() != 0)))
      return -1;
    const std::uint32_t next = added_ + 1 < count_ ? static_cast<std::uint32_t>(at_ + size) : 0;
    Pending p{std::uint64_t{m.old_ofs} + SQ_FRAME_HEADER_SIZE,
              m.used_size,
              at_ + SQ_FRAME_HEADER_SIZE,
              {}};
    NewHeader(m, last_, next, p.header);
    if (!moves_) {
      if (PutFrame(p) != 0) return -1;
    } else if (const int same = Unchanged(m, p); same != 0) {
      if (same < 0) return -1;
      put_at_ = p.to + p.len;
    } else {
      if ((!begun_ && BeginFrames() != 0) || (pending_.full() && NextFrame() != 0)) return -1;
      pending_.Push(p);
    }
    EncodeIndexEntry(QuimbIndexEntry{here, m.uid, m.to_hash},
                     run_.get() + std::size_t{run_used_} * SQ_INDEX_ENTRY_SIZE);
    ++run_used_;
  }
  last_ = here;
  at_ += size;
  ++added_;
  if (write_) job_.Progress(added_, count_);
  return 0;
}

// A frame copied whole into the journal, its data from the old frame.
int BaseWriter::PutFrame(const Pending& p) {
  put_at_ = p.to + p.len;
  if (journal_.Write(p.header, sizeof p.header) != 0) return -1;
  if (p.len == 0 || p.len > maint::ReadWindow::kSize)
    return journal_.WriteFrom(frames_.fd(), p.from, p.len);
  const unsigned char* data = frames_.Get(p.from, static_cast<std::size_t>(p.len));
  return data ? journal_.Write(data, static_cast<std::size_t>(p.len)) : -1;
}

// With moves, the first frame waiting: its header carried, its data moved
// when it goes far enough down, from above the data moved before and
// below all that waits after it; else carried too.
int BaseWriter::NextFrame() {
  std::uint64_t lowest_after = 0;
  const Pending p = pending_.Pop(&lowest_after);
  put_at_ = p.to + p.len;
  if (journal_.Carry(p.header, sizeof p.header) != 0) return -1;
  const bool move = p.len > 0 && p.from >= moves_end_ && p.from > p.to && p.from - p.to >= gap_ &&
                    p.from + p.len <= lowest_after;
  if (move) {
    moves_end_ = p.from + p.len;
    return journal_.Move(p.from, p.len);
  }
  if (p.len == 0 || p.len > maint::ReadWindow::kSize)
    return journal_.CarryFrom(carried_.fd(), p.from, p.len);
  const unsigned char* data = carried_.Get(p.from, static_cast<std::size_t>(p.len));
  return data ? journal_.Carry(data, static_cast<std::size_t>(p.len)) : -1;
}

// Ends the frames' record with one of the index entries that name them.
int BaseWriter::PutIndexRun(std::uint64_t frames_cut, std::uint64_t index_cut) {
  if ((begun_ && journal_.EndFile(frames_cut) != 0) ||
      journal_.BeginFile(files_.sqi_name(), std::uint64_t{run_first_} * SQ_INDEX_ENTRY_SIZE) != 0 ||
      journal_.Write(run_.get(), std::size_t{run_used_} * SQ_INDEX_ENTRY_SIZE) != 0 ||
      journal_.EndFile(index_cut) != 0)
    return -1;
  run_first_ += run_used_;
  run_used_ = 0;
  return 0;
}

int BaseWriter::End(const QuimbBaseHeader& settings, std::uint64_t* bytes_after) {
  if (added_ != count_) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  QuimbBaseHeader h = settings;
  h.header_size = SQ_BASE_HEADER_SIZE;
  h.frame_header_size = SQ_FRAME_HEADER_SIZE;
  h.msg_count = h.top_msgn = count_;
  h.free_head = h.free_tail = 0;
  h.msg_head = count_ ? SQ_BASE_HEADER_SIZE : 0;
  h.msg_tail = last_;
  h.file_end = static_cast<std::uint32_t>(at_);
  const std::uint64_t sqi_len = std::uint64_t{SQ_INDEX_ENTRY_SIZE} * count_;
  if (write_) {
    // The data file is cut by the frames' record, even with none changed.
    if (!begun_ && BeginFrames() != 0) return -1;
    while (!pending_.empty())
      if (NextFrame() != 0) return -1;
    unsigned char raw[SQ_BASE_HEADER_SIZE];
    EncodeBaseHeader(h, raw);
    // Nothing more is read through them: the copy back has buffers of its own.
    frames_.Release();
    carried_.Release();
    // With moves the data file is cut with its frames, once all are in
    // place; its header, below them all, follows on its own.
    if (PutIndexRun(moves_ ? at_ : maint::kNoCut, sqi_len) != 0 ||
        journal_.BeginFile(files_.sqd_name(), 0) != 0 || journal_.Write(raw, sizeof raw) != 0 ||
        journal_.EndFile(moves_ ? maint::kNoCut : at_) != 0 || journal_.Commit() != 0 ||
        journal_.Apply() != 0)
      return -1;
  }
  *bytes_after = at_ + sqi_len;
  return 0;
}

int WriteBase(BaseFiles& files, const QuimbBaseHeader& settings, const MemArray<KeptMessage>& kept,
              maint::Job& job, std::uint64_t* bytes_after, int copy_fd) {
  if (kept.size() > 0xFFFFFFFFu) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // In place, the frames come from the copy: the data file is overwritten
  // as they are read, and not always in the order they stand in it.
  maint::ReadWindow frames(copy_fd >= 0 ? copy_fd : files.sqd(), files.sqd_len());
  BaseWriter out(files, frames, static_cast<std::uint32_t>(kept.size()), job, true);
  if (out.Begin(copy_fd >= 0 ? BaseWriter::kInPlace : BaseWriter::kJournal) != 0) return -1;
  for (const KeptMessage& m : kept)
    if (out.Add(m) != 0) return -1;
  return out.End(settings, bytes_after);
}

}  // namespace purlex::quimb
