// Moving mail between areas of any kind: export to JSON Lines, import from
// them, and copy straight from area to area.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/area_type.h"
#include "tools/area.h"
#include "tools/commands.h"
#include "tools/message.h"
#include "tools/transfer.h"
#include "tools/transfer_sink.h"

namespace msgarea {
namespace {

// How long import and copy wait for a lock another program holds.
constexpr unsigned kLockWaitSeconds = 10;

// The lines of an export, from a file or standard input, read twice: once
// to check them all, once to write.  Standard input is kept in a
// temporary file for the second reading.
class ExportInput {
 public:
  bool Open(const std::string& name) {
    if (name != "-") {
      file_.open(name, std::ios::binary);
      name_ = name;
      return static_cast<bool>(file_);
    }
    spool_.reset(std::tmpfile());
    if (!spool_) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
      if (std::fwrite(buf, 1, n, spool_.get()) != n) return false;
    if (std::ferror(stdin) || std::fflush(spool_.get()) != 0) return false;
    name_ = "/dev/fd/" + std::to_string(fileno(spool_.get()));
    file_.open(name_, std::ios::binary);
    return static_cast<bool>(file_);
  }
  void Rewind() {
    file_.clear();
    file_.seekg(0);
  }
  bool Next(std::string* line) { return static_cast<bool>(std::getline(file_, *line)); }
  bool Failed() const { return file_.bad(); }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> spool_;
  std::ifstream file_;
  std::string name_;
};

bool Blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Every line checked; false (the first bad line named) when one is bad.
bool CheckAll(ExportInput& input, std::size_t* count) {
  std::string line, error;
  TransferMessage m;
  for (std::size_t n = 1; input.Next(&line); ++n) {
    if (Blank(line)) continue;
    if (!ParseExportLine(line, &m, &error)) {
      Complain("import: line " + std::to_string(n) + ": " + error + "; nothing imported");
      return false;
    }
    ++*count;
  }
  if (!input.Failed()) return true;
  Complain("import: cannot read the input; nothing imported");
  return false;
}

int CloseOrComplain(Area& area, int status) {
  if (area.Close() == 0) return status;
  Complain("cannot close area: " + LastError());
  return kExitFailed;
}

}  // namespace

int CmdExport(const Invocation& in) {
  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_READONLY, in.type)) return kExitUsage;
  const dword mark = MSGMARKNUMBER(area.get());
  int status = kExitOk;
  for (dword n = 1; n <= area->high_msg; ++n) {
    if (n == mark) continue;  // the area's bookkeeping, not mail
    StoredMessage m;
    const ReadResult r = ReadStoredMessage(area.get(), n, true, &m);
    if (r == ReadResult::kAbsent) continue;
    if (r == ReadResult::kFailed) {
      Complain("export: message " + std::to_string(n) + ": " + LastError());
      status = kExitFailed;
      continue;
    }
    const std::string line = ExportLine(m) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      Complain("export: cannot write the output");
      return kExitFailed;
    }
  }
  area.Discard();
  if (std::fflush(stdout) != 0) {
    Complain("export: cannot write the output");
    return kExitFailed;
  }
  return status;
}

int CmdImport(const Invocation& in) {
  const std::string source = in.args.positional.empty() ? "-" : in.args.positional[0];
  ExportInput input;
  if (!input.Open(source)) {
    Complain("import: cannot read " + (source == "-" ? "standard input" : source));
    return kExitUsage;
  }
  std::size_t count = 0;
  if (!CheckAll(input, &count)) return kExitUsage;
  input.Rewind();

  ApiSession api;
  Area area;
  if (!area.OpenOrComplain(in.area, AREAMODE_CREATE_IF_MISSING, in.type)) return kExitUsage;
  if (!area.LockOrComplain(kLockWaitSeconds, in.area)) return kExitUsage;
  TransferSink sink(area.get(), in.type, ComplainOfLosses("import"));
  std::string line, error;
  std::size_t written = 0;
  int status = kExitOk;
  for (std::size_t n = 1; input.Next(&line); ++n) {
    TransferMessage m;
    if (Blank(line) || !ParseExportLine(line, &m, &error)) continue;
    if (sink.Write(m, "line " + std::to_string(n)))
      ++written;
    else
      status = kExitFailed;
  }
  if (!sink.Finish()) status = kExitFailed;
  status = CloseOrComplain(area, status);
  std::printf("%zu imported\n", written);
  return status;
}

}  // namespace msgarea
