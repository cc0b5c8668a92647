/*
 * Converts a message between the form read from an area, the form handed to a writer, and a JSON
 * line that keeps the stored bytes. Export adds base64 copies and further header fields to the
 * object MessageJson builds; import reads such a line, where a raw member wins over its readable
 * twin. The import checks form one short-circuit chain with a shared error string, so the first
 * failure is the one reported. The date text has to be read before the stamps, because it supplies
 * their defaults.
 */
#include "tools/transfer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "cli/fido.h"
#include "tools/base64.h"
#include "tools/json.h"
#include "tools/json_read.h"
#include "tools/render.h"

namespace msgarea {
namespace {

// A field's bytes up to its last non-NUL one: what a NUL-terminated read
// would cut short is kept too.
std::string_view FieldBytes(const byte* field, std::size_t size) {
  while (size > 0 && field[size - 1] == 0) --size;
  // A view into the header, valid only as long as the header is. NULs inside are kept: A, NUL, B,
  // NUL, NUL gives three bytes, where FieldText would stop after A.
  return {reinterpret_cast<const char*>(field), size};
}

// Puts 0x01 before each entry, the first included, and no NUL at the end; the writer adds that. No
// kludges give an empty string.
std::string JoinKludges(const std::vector<std::string>& kludges) {
  std::string ctrl;
  for (const auto& k : kludges) ctrl += '\x01' + k;
  return ctrl;
}

using Kind = JsonValue::Kind;

// Reads the members of one export line; each method false with *error.
class LineReader {
 public:
  LineReader(const JsonValue& v, std::string* error) : v_(v), error_(error) {}

  bool Number(const char* key, unsigned long long max, dword* out, bool required) {
    const JsonValue* n = v_.Get(key);
    // Missing returns false after setting the error, so an absent key passes when optional and
    // fails when required. *out is then left alone, which makes the caller's initial value the
    // default; Stamps relies on this.
    if (!n) return !required || Missing(key);
    if (n->kind != Kind::kNumber || !n->whole || n->negative || n->magnitude > max)
      return Wrong(key, "a whole number from 0 to " + std::to_string(max));
    *out = static_cast<dword>(n->magnitude);
    return true;
  }
  bool Signed16(const char* key, sword* out) {
    const JsonValue* n = v_.Get(key);
    if (!n) return true;
    // The magnitude is held apart from the sign, hence two limits: -32768 passes and 32768 does
    // not.
    if (n->kind != Kind::kNumber || !n->whole || n->magnitude > (n->negative ? 32768u : 32767u))
      return Wrong(key, "a whole number from -32768 to 32767");
    *out = static_cast<sword>(n->negative ? -static_cast<long>(n->magnitude)
                                          : static_cast<long>(n->magnitude));
    return true;
  }
  // raw_key (base64) over key (UTF-8); *found false when neither is there.
  bool Bytes(const char* key, const char* raw_key, std::string* out, bool* found) {
    *found = true;
    // A raw member that is present but malformed is an error; the readable one is not tried in its
    // place.
    if (const JsonValue* raw = v_.Get(raw_key)) {
      if (raw->kind != Kind::kString || !Base64Decode(raw->text, out))
        return Wrong(raw_key, "base64 text");
      return true;
    }
    if (const JsonValue* s = v_.Get(key)) {
      if (s->kind != Kind::kString) return Wrong(key, "a string");
      *out = s->text;
      return true;
    }
    *found = false;
    return true;
  }
  // A header field of size bytes; a raw one may fill it, a string must
  // leave room for its NUL.
  bool Field(const char* key, const char* raw_key, byte* field, std::size_t size, bool required) {
    std::string bytes;
    bool found = false;
    if (!Bytes(key, raw_key, &bytes, &found)) return false;
    if (!found) return !required || Missing(key);
    // For a field of 36 bytes the raw form may have 36, the readable one 35.
    const std::size_t room = v_.Get(raw_key) ? size : size - 1;
    if (bytes.size() > room) return Wrong(key, "at most " + std::to_string(room) + " bytes");
    std::memset(field, 0, size);
    std::copy(bytes.begin(), bytes.end(), field);
    return true;
  }
  bool Address(const char* key, NETADDR* out) {
    const JsonValue* a = v_.Get(key);
    if (!a) return Missing(key);
    if (a->kind != Kind::kString || !cli::ParseAddress(a->text, out))
      return Wrong(key, "an address zone:net/node[.point]");
    return true;
  }
  bool Links(XMSG* h) {
    dword replyto = 0;
    if (!Number("replyto", 0xFFFFFFFFULL, &replyto, false)) return false;
    h->replyto = replyto;
    const JsonValue* r = v_.Get("replies");
    if (!r) return true;
    // The limit keeps the loop below inside h->replies. A shorter array leaves the remaining slots
    // as they were, which is zero for the fresh header of ParseExportLine.
    if (r->kind != Kind::kArray || r->items.size() > MAX_REPLY)
      return Wrong("replies", "an array of at most " + std::to_string(MAX_REPLY) + " UIDs");
    for (std::size_t i = 0; i < r->items.size(); ++i) {
      const JsonValue& n = r->items[i];
      if (n.kind != Kind::kNumber || !n.whole || n.negative || n.magnitude > 0xFFFFFFFFULL)
        return Wrong("replies", "an array of UIDs");
      h->replies[i] = static_cast<UMSGID>(n.magnitude);
    }
    return true;
  }
  bool Ctrl(std::string* out) {
    if (const JsonValue* raw = v_.Get("ctrl_raw")) {
      if (raw->kind != Kind::kString || !Base64Decode(raw->text, out))
        return Wrong("ctrl_raw", "base64 text");
      // The writer ends the control information with a NUL of its own, so one inside would end it
      // early.
      if (out->find('\0') != std::string::npos) return Wrong("ctrl_raw", "bytes without a NUL");
      return true;
    }
    const JsonValue* c = v_.Get("ctrl");
    if (!c) return true;
    if (c->kind != Kind::kArray) return Wrong("ctrl", "an array of kludge lines");
    // A 0x01 within an entry would split it in two, since that byte starts each entry. The length
    // of 5 is given so that the NUL at the end of the set is searched for too.
    for (const auto& k : c->items) {
      if (k.kind != Kind::kString ||
          k.text.find_first_of(std::string("\x01\r\n\x8d\0", 5)) != std::string::npos)
        return Wrong("ctrl", "kludge lines without 0x01, CR, LF, 0x8D or NUL");
      *out += '\x01' + k.text;
    }
    return true;
  }

 private:
  bool Missing(const char* key) {
    *error_ = std::string("\"") + key + "\" missing";
    return false;
  }
  bool Wrong(const char* key, const std::string& want) {
    *error_ = std::string("\"") + key + "\" is not " + want;
    return false;
  }
  const JsonValue& v_;
  std::string* error_;
};

// The stamps: as exported, else from the date text (as a post makes them).
bool Stamps(LineReader& r, XMSG* h) {
  // Both stay zero when the date text cannot be parsed and the line has no stamps. Otherwise the
  // text gives the same value to both, and each exported stamp then replaces its own.
  dword written = 0, arrived = 0;
  struct tm when {};
  const bool dated = cli::ParseFidoDate(FieldText(h->ftsc_date, sizeof h->ftsc_date), &when);
  if (dated) written = arrived = PackedStamp(cli::StampFromTm(when));
  if (!r.Number("date_written", 0xFFFFFFFFULL, &written, false) ||
      !r.Number("date_arrived", 0xFFFFFFFFULL, &arrived, false))
    return false;
  h->date_written = UnpackedStamp(written);
  h->date_arrived = UnpackedStamp(arrived);
  return true;
}

}  // namespace

dword PackedStamp(const struct _stamp& s) {
  // Day in bits 0 to 4, month in 5 to 8, year from 9: day 5, month 3 and yr 40 give 5 + 96 + 20480
  // = 20581. The time word is built alike, with the minutes taking six bits.
  const dword date =
      s.date.da | static_cast<dword>(s.date.mo) << 5 | static_cast<dword>(s.date.yr) << 9;
  const dword time =
      s.time.ss | static_cast<dword>(s.time.mm) << 5 | static_cast<dword>(s.time.hh) << 11;
  return date | time << 16;
}

// Each field is masked to its width; GCC cannot see that through a bit-field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
struct _stamp UnpackedStamp(dword packed) {
  // The shifts bind tighter than the masks: 20581 gives 5, then 643 & 15 = 3, then 40. The widths
  // add up to 16 in each word, so packing the result again gives the same number.
  const auto date = static_cast<word>(packed & 0xFFFF);
  const auto time = static_cast<word>(packed >> 16);
  struct _stamp s {};
  s.date.da = date & 0x1F;
  s.date.mo = date >> 5 & 0x0F;
  s.date.yr = date >> 9 & 0x7F;
  s.time.ss = time & 0x1F;
  s.time.mm = time >> 5 & 0x3F;
  s.time.hh = time >> 11 & 0x1F;
  return s;
}
#pragma GCC diagnostic pop

// Takes the text out of m instead of copying it. text_length and text_cut are not carried over, so
// a caller that cares about a cut text has to look at them first.
TransferMessage FromStored(StoredMessage&& m) {
  TransferMessage t;
  t.number = m.number;
  t.uid = m.uid;
  t.header = m.header;
  t.ctrl = JoinKludges(m.kludges);
  t.text = std::move(m.text);
  return t;
}

std::string ExportLine(const StoredMessage& m) {
  const XMSG& h = m.header;
  std::string replies = "[";
  // Empty slots are written as 0 too, so each link keeps its position in the array.
  for (int i = 0; i < MAX_REPLY; ++i) {
    if (replies.size() > 1) replies += ", ";
    replies += std::to_string(UMSGID{h.replies[i]});
  }
  replies += "]";
  JsonObject extra;
  extra.String("from_raw", Base64Encode(FieldBytes(h.from, sizeof h.from)))
      .String("to_raw", Base64Encode(FieldBytes(h.to, sizeof h.to)))
      .String("subj_raw", Base64Encode(FieldBytes(h.subj, sizeof h.subj)))
      .String("date_raw", Base64Encode(FieldBytes(h.ftsc_date, sizeof h.ftsc_date)))
      .String("ctrl_raw", Base64Encode(JoinKludges(m.kludges)))
      .String("text_raw", Base64Encode(m.text))
      .Number("date_written", PackedStamp(h.date_written))
      .Number("date_arrived", PackedStamp(h.date_arrived))
      .Raw("utc_ofs", std::to_string(h.utc_ofs))
      .Number("replyto", h.replyto)
      .Raw("replies", replies);
  std::string line = MessageJson(m, true);
  // Joins two objects into one: {A} and {B} become {A, B}. Neither is empty, so the comma is
  // right.
  line.pop_back();  // its closing brace: the raw members follow
  return line + ", " + extra.Done().substr(1);
}

bool ParseExportLine(std::string_view line, TransferMessage* out, std::string* error) {
  JsonValue v;
  if (!ParseJson(line, &v, error)) return false;
  if (v.kind != Kind::kObject) {
    *error = "not a JSON object";
    return false;
  }
  // Filled apart from *out, which therefore stays unchanged when a check fails.
  TransferMessage t;
  XMSG& h = t.header;
  LineReader r(v, error);
  // Not looked at afterwards: a line without a text member is accepted and gives an empty text.
  bool found = false;
  dword attr = 0;  // through a local: the packed header's fields may be misaligned
  if (!r.Number("number", 0xFFFFFFFFULL, &t.number, false) ||
      !r.Number("uid", 0xFFFFFFFFULL, &t.uid, false) ||
      !r.Number("attr", 0xFFFFFFFFULL, &attr, true) ||
      !r.Field("from", "from_raw", h.from, sizeof h.from, true) ||
      !r.Field("to", "to_raw", h.to, sizeof h.to, true) ||
      !r.Field("subj", "subj_raw", h.subj, sizeof h.subj, true) ||
      !r.Field("date", "date_raw", h.ftsc_date, sizeof h.ftsc_date, true) ||
      !r.Address("orig", &h.orig) || !r.Address("dest", &h.dest) || !Stamps(r, &h) ||
      !r.Signed16("utc_ofs", &h.utc_ofs) || !r.Links(&h) || !r.Ctrl(&t.ctrl) ||
      !r.Bytes("text", "text_raw", &t.text, &found))
    return false;
  h.attr = attr;
  *out = std::move(t);
  return true;
}

}  // namespace msgarea
