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

// The new frame of one message, and its data copied from the old frame.
int CopyFrame(maint::ReadWindow& sqd, const KeptMessage& m, std::uint32_t prev, std::uint32_t next,
              maint::JournalWriter& journal) {
  QuimbFrameHeader h = BlankFrameHeader();
  h.next_ofs = next;
  h.prev_ofs = prev;
  h.data_size = m.used_size;
  h.used_size = m.used_size;
  h.ctrl_size = m.ctrl_size;
  h.frame_kind = SQ_FRAME_MESSAGE;
  unsigned char raw[SQ_FRAME_HEADER_SIZE];
  EncodeFrameHeader(h, raw);
  if (journal.Write(raw, sizeof raw) != 0) return -1;
  const std::uint64_t data_at = std::uint64_t{m.old_ofs} + SQ_FRAME_HEADER_SIZE;
  if (m.used_size == 0 || m.used_size > maint::ReadWindow::kSize)
    return journal.WriteFrom(sqd.fd(), data_at, m.used_size);
  const unsigned char* data = sqd.Get(data_at, m.used_size);
  return data ? journal.Write(data, m.used_size) : -1;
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

// The header of the new base: the old settings, the new layout.  -1 when
// the frames would not fit 32-bit offsets.
int NewHeader(const QuimbBaseHeader& settings, const MemArray<KeptMessage>& kept,
              QuimbBaseHeader* out) {
  const std::size_t n = kept.size();
  QuimbBaseHeader& h = *out;
  h = settings;
  h.header_size = SQ_BASE_HEADER_SIZE;
  h.frame_header_size = SQ_FRAME_HEADER_SIZE;
  h.msg_count = h.top_msgn = static_cast<std::uint32_t>(n);
  h.free_head = h.free_tail = 0;
  h.msg_head = h.msg_tail = 0;
  std::uint64_t end = SQ_BASE_HEADER_SIZE;
  for (const KeptMessage& m : kept) {
    h.msg_tail = static_cast<std::uint32_t>(end);
    end += SQ_FRAME_HEADER_SIZE + std::uint64_t{m.used_size};
  }
  if (end > 0xFFFFFFFFu) {
    SetError(ERR_BAD_FILE);  // cannot happen for frames that fit a base
    return -1;
  }
  if (n) h.msg_head = SQ_BASE_HEADER_SIZE;
  h.file_end = static_cast<std::uint32_t>(end);
  return 0;
}

}  // namespace

int WriteBase(BaseFiles& files, const QuimbBaseHeader& settings, const MemArray<KeptMessage>& kept,
              maint::Job& job, std::uint64_t* bytes_after, int copy_fd) {
  const std::size_t n = kept.size();
  QuimbBaseHeader h;
  if (NewHeader(settings, kept, &h) != 0) return -1;
  const std::uint64_t end = h.file_end;

  maint::JournalWriter journal;
  // In place, the frames come from the copy: the data file is overwritten
  // as they are read, and not always in the order they stand in it.
  maint::ReadWindow sqd(copy_fd >= 0 ? copy_fd : files.sqd(), files.sqd_len());
  if ((copy_fd >= 0 ? journal.CreateInPlace() : journal.Create(files.journal_name())) != 0 ||
      journal.BeginFile(files.sqd_name(), SQ_BASE_HEADER_SIZE) != 0)
    return -1;
  std::uint32_t at = SQ_BASE_HEADER_SIZE, prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t next = i + 1 < n ? at + SQ_FRAME_HEADER_SIZE + kept[i].used_size : 0;
    if (CopyFrame(sqd, kept[i], prev, next, journal) != 0) return -1;
    prev = at;
    at = next;
    job.Progress(i + 1, n);
  }
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  EncodeBaseHeader(h, raw);
  if (journal.EndFile(maint::kNoCut) != 0 || journal.BeginFile(files.sqd_name(), 0) != 0 ||
      journal.Write(raw, sizeof raw) != 0 || journal.EndFile(end) != 0 ||
      journal.BeginFile(files.sqi_name(), 0) != 0)
    return -1;
  std::uint32_t frame = SQ_BASE_HEADER_SIZE;
  for (const KeptMessage& m : kept) {
    unsigned char e[SQ_INDEX_ENTRY_SIZE];
    EncodeIndexEntry(QuimbIndexEntry{frame, m.uid, m.to_hash}, e);
    if (journal.Write(e, sizeof e) != 0) return -1;
    frame += SQ_FRAME_HEADER_SIZE + m.used_size;
  }
  const std::uint64_t sqi_len = std::uint64_t{SQ_INDEX_ENTRY_SIZE} * n;
  if (journal.EndFile(sqi_len) != 0 || journal.Commit() != 0 || journal.Apply() != 0) return -1;
  *bytes_after = end + sqi_len;
  return 0;
}

}  // namespace purlex::quimb
