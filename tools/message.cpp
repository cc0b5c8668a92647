#include "tools/message.h"

#include <cstring>

#include "tools/area.h"

namespace msgarea {

std::string FieldText(const byte* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const byte*>(nul) - field) : size;
  return std::string(reinterpret_cast<const char*>(field), length);
}

std::vector<std::string> SplitKludges(const std::string& ctrl) {
  std::vector<std::string> entries;
  std::size_t at = ctrl.find('\x01');
  while (at != std::string::npos) {
    const std::size_t next = ctrl.find('\x01', at + 1);
    entries.push_back(
        ctrl.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  // A separator just before the end carries no line.
  if (!entries.empty() && entries.back().empty()) entries.pop_back();
  return entries;
}

ReadResult ReadStoredMessage(MSG* area, dword number, bool with_text, StoredMessage* out) {
  msgbaseerr = ERR_NONE;
  Message msg(area->api->OpenMsg(area, MSGMODE_READ, number));
  if (!msg) {
    // Only a *.MSG area has gaps in its numbering; in a Quimb base every
    // number up to the highest names a message.
    const bool gap = msgbaseerr == ERR_NO_ENTRY && !(area->type & AREA_QUIMB);
    return gap ? ReadResult::kAbsent : ReadResult::kFailed;
  }

  struct _apifuncs* api = msg.api();
  const dword ctrl_len = api->GetCtrlLen(msg.get());
  const dword text_len = api->GetTextLen(msg.get());
  // One more byte than asked, so the control information always ends in NUL.
  std::string ctrl(static_cast<std::size_t>(ctrl_len) + 1, '\0');
  std::string text;
  if (with_text) text.assign(text_len, '\0');

  out->number = number;
  std::memset(&out->header, 0, sizeof out->header);
  const dword got =
      api->ReadMsg(msg.get(), &out->header, 0, with_text ? text_len : 0,
                   with_text && text_len ? reinterpret_cast<byte*>(text.data()) : nullptr, ctrl_len,
                   ctrl_len ? reinterpret_cast<byte*>(ctrl.data()) : nullptr);
  // Closing the message must not hide why the read failed.
  auto failed = [&msg] {
    const word err = msgbaseerr;
    msg.Close();
    msgbaseerr = err;
    return ReadResult::kFailed;
  };
  if (got == MSGBASE_FAILED) return failed();
  dword have = got < text_len ? got : text_len;
  // A driver may hand out a long text in pieces.
  while (with_text && have < text_len) {
    const dword more = api->ReadMsg(msg.get(), nullptr, have, text_len - have,
                                    reinterpret_cast<byte*>(text.data()) + have, 0, nullptr);
    if (more == MSGBASE_FAILED) return failed();
    if (more == 0) break;
    have += more < text_len - have ? more : text_len - have;
  }
  if (with_text) text.resize(have);
  ctrl.resize(std::strlen(ctrl.c_str()));
  out->kludges = SplitKludges(ctrl);
  out->text = std::move(text);
  out->text_length = text_len;
  msg.Close();
  out->uid = area->api->MsgnToUid(area, number);
  return ReadResult::kOk;
}

std::string AttributeNames(dword attr) {
  static const char* const kNames[16] = {"Pvt",    "Crash", "Rcvd",  "Sent", "File", "Transit",
                                         "Orphan", "K/S",   "Local", "Hold", "Xx2",  "FRq",
                                         "RRq",    "Cpt",   "ARq",   "URq"};
  std::string names;
  for (int bit = 0; bit < 16; ++bit) {
    if (!(attr & (1UL << bit))) continue;
    if (!names.empty()) names += ' ';
    names += kNames[bit];
  }
  return names;
}

}  // namespace msgarea
