#include "tools/message.h"

#include <cstring>

#include "tools/area.h"

namespace msgarea {

std::string_view FieldTextView(const byte* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const byte*>(nul) - field) : size;
  return std::string_view(reinterpret_cast<const char*>(field), length);
}

std::string FieldText(const byte* field, std::size_t size) {
  return std::string(FieldTextView(field, size));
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

namespace {

// Lengths come from the files and may be damaged: the control information
// is read up to this much, the text piece by piece as it comes, up to
// kMaxText, so that a claimed size never sets an allocation by itself.
constexpr dword kMaxCtrl = 1UL << 20;
constexpr dword kTextPiece = 1UL << 16;

dword Min(dword a, dword b) { return a < b ? a : b; }

}  // namespace

ReadResult ReadStoredMessage(MSG* area, dword number, bool with_text, StoredMessage* out) {
  msgbaseerr = ERR_NONE;
  Message msg(area->api->OpenMsg(area, MSGMODE_READ, number));
  if (!msg) {
    // Only "no entry" is a gap, and a Quimb base has none: there, every
    // number up to the highest names a message, and a missing one is damage.
    const bool gap = msgbaseerr == ERR_NO_ENTRY && !(area->type & AREA_QUIMB);
    return gap ? ReadResult::kAbsent : ReadResult::kFailed;
  }

  struct _apifuncs* api = msg.api();
  const dword ctrl_len = Min(api->GetCtrlLen(msg.get()), kMaxCtrl);
  const dword text_len = api->GetTextLen(msg.get());
  // One more byte than asked, so the control information always ends in NUL.
  std::string ctrl(static_cast<std::size_t>(ctrl_len) + 1, '\0');
  std::string text;
  dword want = with_text ? Min(text_len, kTextPiece) : 0;
  text.resize(want);

  out->number = number;
  std::memset(&out->header, 0, sizeof out->header);
  dword got = api->ReadMsg(msg.get(), &out->header, 0, want,
                           want ? reinterpret_cast<byte*>(text.data()) : nullptr, ctrl_len,
                           ctrl_len ? reinterpret_cast<byte*>(ctrl.data()) : nullptr);
  // Closing the message must not hide why the read failed.
  auto failed = [&msg] {
    const word err = msgbaseerr;
    msg.Close();
    msgbaseerr = err;
    return ReadResult::kFailed;
  };
  if (got == MSGBASE_FAILED) return failed();
  std::size_t have = Min(got, want);
  // The rest of a long text, in pieces, for as long as the driver has more.
  while (with_text && got != 0 && have < text_len && have < kMaxText) {
    want = Min(Min(text_len - static_cast<dword>(have), kTextPiece),
               static_cast<dword>(kMaxText - have));
    text.resize(have + want);
    got = api->ReadMsg(msg.get(), nullptr, static_cast<dword>(have), want,
                       reinterpret_cast<byte*>(text.data()) + have, 0, nullptr);
    if (got == MSGBASE_FAILED) return failed();
    have += Min(got, want);
  }
  text.resize(have);
  ctrl.resize(std::strlen(ctrl.c_str()));
  out->kludges = SplitKludges(ctrl);
  out->text = std::move(text);
  out->text_length = text_len;
  out->text_cut = with_text && have >= kMaxText && text_len > have;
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
