// bench_gen: makes benchmark areas through the library's public API.
//
//   bench_gen <quimb|sdm> <area> <count> <percent> [--single] [--seed N]
//
// Writes <count> new messages of realistic shape (names, addresses, a few
// kludge lines, 1 to 4 KB of text) into <area>, creating it when missing.
// <percent> of them (every one in 100/<percent>, spread evenly) carry
// private+received (attr 0x0005); the others never carry both bits.
// By default all messages go in one locked batch; with --single every
// message is one unlocked post: open the area, write, close it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "purlex/msgbase.h"

namespace {

constexpr std::array<std::string_view, 24> kFirst = {
    "Alice",   "Bernd", "Carla", "Dmitri", "Elena", "Frank",  "Greta", "Hiroshi",
    "Ines",    "Jan",   "Katja", "Lars",   "Marta", "Nils",   "Olga",  "Piet",
    "Quentin", "Rosa",  "Sven",  "Tomasz", "Ute",   "Viktor", "Wanda", "Yusuf"};
constexpr std::array<std::string_view, 20> kLast = {
    "Andersen", "Brandt",  "Castillo", "Dubois",   "Eriksson",  "Fischer", "Gruber",
    "Horvath",  "Ivanova", "Jansen",   "Kowalski", "Lindqvist", "Moreau",  "Novak",
    "Olsen",    "Petrov",  "Quist",    "Rossi",    "Schneider", "Tanaka"};
constexpr std::array<std::string_view, 12> kSubjects = {
    "Re: echomail routing",   "Nodelist update", "Weekend point meeting", "Re: Re: modem settings",
    "Question about tossers", "FidoNet history", "Re: new BBS software",  "Zone mail hour",
    "File request failed",    "Re: crash mail",  "Uplink change",         "Hello from Europe"};
constexpr std::array<std::string_view, 40> kWords = {
    "the",     "mail",   "node",    "point",  "tosser",  "packet", "echo",   "area",
    "message", "system", "sysop",   "modem",  "call",    "night",  "bundle", "route",
    "netmail", "uplink", "is",      "and",    "we",      "should", "have",   "been",
    "running", "since",  "version", "config", "works",   "fine",   "thanks", "for",
    "your",    "reply",  "about",   "that",   "problem", "with",   "today",  "again"};
// Attributes of the messages that must survive a run: never both bits.
constexpr std::array<dword, 7> kKeptAttrs = {0x0000,
                                             ATTR_LOCAL,
                                             ATTR_PRIVATE,
                                             ATTR_RECEIVED,
                                             ATTR_SENT,
                                             ATTR_LOCAL | ATTR_SENT,
                                             ATTR_PRIVATE | ATTR_LOCAL};
constexpr dword kZapped = ATTR_PRIVATE | ATTR_RECEIVED;  // 0x0005
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Draws exactly one number from rng. The messages of a seed depend on the sequence of draws, so an
// added or dropped draw changes everything generated after it.
template <typename A>
std::string_view Pick(std::mt19937& rng, const A& choices) {
  return choices[rng() % choices.size()];
}

// Cuts text to size - 1 bytes and ends it with a NUL. size must be at least 1, or the subtraction
// wraps. Bytes after the NUL are left as they were, which is zero in a fresh header.
void CopyField(byte* dst, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

NETADDR RandomAddress(std::mt19937& rng) {
  NETADDR a{};
  a.zone = static_cast<word>(1 + rng() % 4);
  a.net = static_cast<word>(100 + rng() % 900);
  a.node = static_cast<word>(1 + rng() % 500);
  // About one address in four is a point, numbered 1 to 20; the second draw happens only for
  // those.
  a.point = (rng() % 4 == 0) ? static_cast<word>(1 + rng() % 20) : 0;
  return a;
}

std::string Address(const NETADDR& a) {
  char buf[40];
  // The longest result, 65535:65535/65535, is 17 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%u:%u/%u", a.zone, a.net, a.node);
  return buf;
}

// The strings must stay modifiable: Write hands the library plain byte pointers into them.
struct Message {
  XMSG header{};
  std::string ctrl;  // kludge lines, each introduced by 0x01
  std::string text;  // CR-ended lines
};

Message MakeMessage(std::mt19937& rng, std::uint32_t serial, bool zapped) {
  Message m;
  XMSG& x = m.header;
  const std::string from = std::string(Pick(rng, kFirst)) + " " + std::string(Pick(rng, kLast));
  const std::string to = std::string(Pick(rng, kFirst)) + " " + std::string(Pick(rng, kLast));
  CopyField(x.from, sizeof x.from, from);
  CopyField(x.to, sizeof x.to, to);
  CopyField(x.subj, sizeof x.subj, Pick(rng, kSubjects));
  x.orig = RandomAddress(rng);
  x.dest = RandomAddress(rng);
  // A zapped message takes no draw here, so changing the percentage also changes the random
  // content that follows, even with the same seed.
  x.attr = zapped ? kZapped : kKeptAttrs[rng() % kKeptAttrs.size()];

  // Days stop at 28 so that every month has them. Seconds are drawn as 0 to 29 because the stored
  // time counts in steps of two.
  const unsigned day = 1 + rng() % 28, month = rng() % 12, year = 90 + rng() % 10;
  const unsigned hh = rng() % 24, mm = rng() % 60, ss = rng() % 30;
  // The masks match the ranges of the packed date: month 0 to 11 is stored as 1 to 12, and the
  // year counts from 1980, so 94 becomes 14.
  x.date_written.date.da = day & 31;
  x.date_written.date.mo = (month + 1) & 15;
  x.date_written.date.yr = (year - 80) & 127;
  x.date_written.time.hh = hh & 31;
  x.date_written.time.mm = mm & 63;
  x.date_written.time.ss = ss & 31;
  x.date_arrived = x.date_written;
  char date[XMSG_DATE_SIZE];
  // The text date must agree with the packed one, so the seconds are doubled back: a stored 29
  // prints as 58.
  std::snprintf(date, sizeof date, "%02u %s %02u  %02u:%02u:%02u", day, kMonths[month], year % 100,
                hh, mm, ss * 2);
  CopyField(x.ftsc_date, sizeof x.ftsc_date, date);

  char kludge[96];
  // Multiplying by an odd constant modulo 2^32 maps different serials to different values, so the
  // ids look scattered yet do not repeat while the serials differ.
  std::snprintf(kludge, sizeof kludge, "\x01MSGID: %s %08x", Address(x.orig).c_str(),
                serial * 2654435761u);
  m.ctrl = kludge;
  if (rng() % 2) {
    // The id is random, so the reply need not point to a message that exists in the area.
    std::snprintf(kludge, sizeof kludge, "\x01REPLY: %s %08x", Address(x.dest).c_str(),
                  static_cast<unsigned>(rng()));
    m.ctrl += kludge;
  }
  // A hex escape takes in every hex digit after it, so a kludge name starting with A to F could
  // not follow \x01 directly in one literal; P and T can.
  m.ctrl += "\x01PID: BenchGen 1.0\x01TZUTC: 0100";

  // Gives 1024 to 4096 as the least size; the last word may overshoot it, and the tear and origin
  // lines come on top.
  const std::size_t body = 1024 + rng() % 3073;  // 1 to 4 KB
  m.text = "Hello " + to.substr(0, to.find(' ')) + ",\r\r";
  std::size_t line = 0;
  while (m.text.size() < body) {
    const std::string_view w = Pick(rng, kWords);
    m.text += w;
    line += w.size() + 1;
    // The word that takes the count past 60 stays on its line, and a CR then replaces the space.
    if (line > 60) {
      m.text += '\r';
      line = 0;
    } else {
      m.text += ' ';
    }
  }
  m.text += "\r\r--- BenchGen 1.0\r * Origin: A benchmark system (" + Address(x.orig) + ")\r";
  return m;
}

bool Write(MSG* area, Message& m) {
  MSGH* h = area->api->OpenMsg(area, MSGMODE_CREATE, 0);
  if (!h) return false;
  const auto text_len = static_cast<dword>(m.text.size());
  // The control length counts the terminating NUL, which the string keeps after its last
  // character; the text length does not.
  const auto ctrl_len = static_cast<dword>(m.ctrl.size() + 1);  // with NUL
  const sword rc =
      area->api->WriteMsg(h, 0, &m.header, reinterpret_cast<byte*>(m.text.data()), text_len,
                          text_len, ctrl_len, reinterpret_cast<byte*>(m.ctrl.data()));
  // The handle is closed even when the write failed, and a failed close counts as a failed
  // message.
  const sword closed = area->api->CloseMsg(h);
  return rc == 0 && closed == 0;
}

// Must be called straight after the failing library call, since it reads the reason from the
// global msgbaseerr. Its 2 tells a library failure from the 1 of a usage error.
int Fail(const char* what, const char* area) {
  std::fprintf(stderr, "bench_gen: %s %s: %s\n", what, area, MSGERRTEXT(msgbaseerr));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: bench_gen <quimb|sdm|jam> <area> <count> <percent> "
                 "[--single] [--seed N]\n");
    return 1;
  }
  const std::string_view kind = argv[1];
  const char* path = argv[2];
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  const unsigned long percent = std::strtoul(argv[4], nullptr, 10);
  bool single = false;
  unsigned long seed = 1;
  for (int i = 5; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--single"))
      single = true;
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
      seed = std::strtoul(argv[++i], nullptr, 10);
  }
  const word type = kind == "quimb" ? AREA_QUIMB : kind == "jam" ? AREA_JAM : AREA_SDM;
  // Every (100/percent)th message, offset so the first is not one of them.
  const unsigned long stride = percent ? 100 / percent : 0;

  struct _minf mi {};
  mi.def_zone = 1;
  MSGOPENAPI(&mi);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));

  // Returns null only when opening fails; a failed lock reports and exits here. With --single the
  // area is left unlocked.
  auto open = [&]() -> MSG* {
    MSG* a = MSGOPENAREA(path, AREAMODE_CREATE_IF_MISSING, type);
    if (a && !single && a->api->Lock(a) != 0) {
      std::fprintf(stderr, "bench_gen: cannot lock %s: %s\n", path, MSGERRTEXT(msgbaseerr));
      std::exit(2);
    }
    return a;
  };
  MSG* area = open();
  if (!area) return Fail("cannot open", path);
  for (unsigned long i = 0; i < count; ++i) {
    // With --single the previous round closed the area and cleared the pointer, so it is opened
    // again here. The first message uses the area opened before the loop.
    if (!area && !(area = open())) return Fail("cannot open", path);
    // Testing stride first avoids a division by zero. A stride of 10 marks messages 5, 15, 25; a
    // stride of 1 marks all of them.
    const bool zapped = stride && i % stride == stride / 2;
    // Serials of neighbouring seeds start 1000003 apart, so runs with seeds 1 and 2 share none
    // until a run is longer than that.
    Message m = MakeMessage(rng, static_cast<std::uint32_t>(seed * 1000003u + i), zapped);
    if (!Write(area, m)) return Fail("cannot write to", path);
    if (single) {
      if (area->api->CloseArea(area) != 0) return Fail("cannot close", path);
      area = nullptr;
    }
  }
  // Closes the batch's area, also when count is 0. After a --single round the pointer is already
  // null.
  if (area && area->api->CloseArea(area) != 0) return Fail("cannot close", path);
  MSGCLOSEAPI();
  return 0;
}
