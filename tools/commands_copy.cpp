// copy: every message of one area into another of any kind, streamed, and
// with --kill-source the originals killed once their copies are on disk.
// Between two areas of one kind that has native records, each message goes
// as its kind stores it; else through XMSG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/area_type.h"
#include "tools/area.h"
#include "tools/commands.h"
#include "tools/message.h"
#include "tools/native_message.h"
#include "tools/transfer.h"
#include "tools/transfer_sink.h"

namespace msgarea {
namespace {

constexpr unsigned kLockWaitSeconds = 10;

// The file or folder that is the area on disk.
std::string MainFile(const std::string& path, word type) {
  if (type & AREA_QUIMB) return path + ".sqd";
  if (type & AREA_JAM) return path + ".jhr";
  return path;
}

// True when both name one area (a copy into itself would never end well).
bool SameArea(const std::string& a, word a_type, const std::string& b, word b_type) {
  std::error_code ec;
  return std::filesystem::equivalent(MainFile(a, a_type), MainFile(b, b_type), ec);
}

bool SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Commits what the copy wrote to stable storage: the files of a base, or
// the message files and the folder of a *.MSG area.
bool SyncArea(const std::string& path, word type, const std::vector<dword>& numbers) {
  if (!cli::IsSdmType(type)) {
    const char* const quimb[] = {".sqd", ".sqi"};
    const char* const jam[] = {".jhr", ".jdt", ".jdx", ".jlr"};
    bool ok = true;
    if (type & AREA_QUIMB)
      for (const char* ext : quimb) ok &= SyncPath(path + ext);
    else
      for (const char* ext : jam) ok &= SyncPath(path + ext);
    return ok;
  }
  const std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
  for (const dword n : numbers)
    if (!SyncPath(folder + std::to_string(n) + ".msg")) return false;
  return SyncPath(path);
}

// Message n of src into sink: as its kind stores it when native, else
// through XMSG.  False when it could not be read or written.
bool CopyOne(MSG* src, dword n, bool native, TransferSink* sink) {
  const std::string what = "message " + std::to_string(n);
  ReadResult r;
  NativeMessage record;
  StoredMessage stored;
  if (native)
    r = ReadNativeMessage(src, n, &record);
  else
    r = ReadStoredMessage(src, n, true, &stored);
  if (r == ReadResult::kAbsent) return true;
  if (r == ReadResult::kFailed) {
    Complain("copy: " + what + ": cannot be read: " + LastError() + "; not copied");
    return false;
  }
  return native ? sink->WriteNative(record, what)
                : sink->Write(FromStored(std::move(stored)), what);
}

// Every message of src into sink, one at a time; false when one failed.
bool CopyMessages(MSG* src, bool native, TransferSink* sink) {
  bool ok = true;
  const dword mark = MSGMARKNUMBER(src);
  for (dword n = 1; n <= src->high_msg; ++n) {
    if (n == mark) continue;  // the area's bookkeeping, carried as the mark itself
    ok &= CopyOne(src, n, native, sink);
  }
  return sink->Finish() && ok;
}

// The source's high-water mark, moved to the copy of the message it
// names (or the highest copied below it).
void CopyMark(MSG* src, MSG* dst, word dst_type, const TransferSink& sink) {
  const dword mark = src->api->GetHighWater(src);
  if (mark == 0 || mark == MSGBASE_FAILED) return;
  const UMSGID src_uid = cli::IsSdmType(src->type) ? mark : src->api->MsgnToUid(src, mark);
  const UMSGID dst_uid = sink.MapAtOrBelow(src_uid);
  const dword number = dst_uid ? dst->api->UidToMsgn(dst, dst_uid, UIDMATCH_EQUAL) : 0;
  if (number == 0) return;
  // A *.MSG area keeps its mark in message 1: only where that is no mail.
  if (cli::IsSdmType(dst_type) && !(dst_type & AREA_ECHO) && MSGMARKNUMBER(dst) != 1 &&
      dst->api->UidToMsgn(dst, 1, UIDMATCH_EQUAL) == 1) {
    Complain("copy: the destination cannot hold the high-water mark " + std::to_string(mark) +
             ": its message 1 is mail (an echo area, type 129, keeps number 1 free)");
    return;
  }
  if (dst->api->SetHighWater(dst, number) != 0)
    Complain("copy: cannot set the high-water mark: " + LastError());
}

// Kills in src every message copied, by its UID.
bool KillCopied(MSG* src, const std::vector<UMSGID>& uids) {
  bool ok = true;
  for (const UMSGID uid : uids) {
    const dword n = uid ? src->api->UidToMsgn(src, uid, UIDMATCH_EQUAL) : 0;
    if (n == 0 || src->api->KillMsg(src, n) != 0) {
      Complain("copy: cannot kill the source's message with UID " + std::to_string(uid) + ": " +
               (n == 0 ? "it is gone" : LastError()));
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int CmdCopy(const Invocation& in) {
  const std::string& dst_path = in.args.positional[0];
  word dst_type = 0;
  if (!cli::StrictAreaType(in.args.positional[1], &dst_type)) {
    Complain("copy: not an area type: " + in.args.positional[1] + " (the types are " +
             cli::TypeWordsHelp() + ")");
    return kExitUsage;
  }
  if (SameArea(in.area, in.type, dst_path, dst_type)) {
    Complain("copy: `" + in.area + "' and `" + dst_path + "' are the same area");
    return kExitUsage;
  }
  const bool kill_source = in.args.Has("--kill-source");
  ApiSession api;
  Area src, dst;
  if (!src.OpenOrComplain(in.area, kill_source ? AREAMODE_EXISTING : AREAMODE_READONLY, in.type) ||
      !dst.OpenOrComplain(dst_path, AREAMODE_CREATE_IF_MISSING, dst_type) ||
      !dst.LockOrComplain(kLockWaitSeconds, dst_path))
    return kExitUsage;

  TransferSink sink(dst.get(), dst_type, ComplainOfLosses("copy"));
  // Two areas of one kind keep everything through their native records.
  const bool native = SameNativeKind(src.get(), dst.get());
  int status = CopyMessages(src.get(), native, &sink) ? kExitOk : kExitFailed;
  CopyMark(src.get(), dst.get(), dst_type, sink);
  const std::size_t copied = sink.Numbers().size();
  if (dst.Close() != 0) {
    Complain("cannot close area `" + dst_path + "': " + LastError());
    return kExitFailed;
  }
  std::printf("%zu copied\n", copied);
  if (!kill_source) return status;

  // The originals go only once their copies are safely on disk.
  if (!SyncArea(dst_path, dst_type, sink.Numbers())) {
    Complain("copy: cannot commit the copies to disk; the source is left as it was");
    return kExitFailed;
  }
  if (!src.LockOrComplain(kLockWaitSeconds, in.area)) return kExitFailed;
  if (!KillCopied(src.get(), sink.SourceUids())) status = kExitFailed;
  if (src.Close() != 0) {
    Complain("cannot close area `" + in.area + "': " + LastError());
    return kExitFailed;
  }
  return status;
}

}  // namespace msgarea
