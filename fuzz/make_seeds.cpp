// Writes the seed corpora of the fuzz targets: small valid inputs, the
// message bases made through the library itself.
//
//   make_seeds <corpus dir>     (writes <corpus dir>/<target>/<seed>)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "purlex/msgbase.h"

namespace {

using purlex::fuzz::PackRecords;
using purlex::fuzz::Record;

// main sets this before the first call to Seed, which builds each path from it.
std::string g_out;

// mkdir makes one level only, so g_out must exist by now. Its result is ignored because a target's
// directory is already there from its second seed on.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0777);
  purlex::fuzz::WriteFile(dir + "/" + name, bytes);
}

// A file that cannot be opened gives an empty string, so it ends up as an empty record and not as
// an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TextSeeds() {
  // Kept apart from the texts because a hex escape swallows every hex digit after it: "\x01FMPT"
  // would begin with the single byte 0x1F.
  const std::string kl = "\x01";
  const std::vector<std::string> texts = {
      kl + "MSGID: 1:100/2 1a2b3c4d\r\n" + kl + "PID: x\rHello\r",
      "AREA:FIDONEWS\r" + kl + "MSGID: 1:100/2 1\rHi\r",
      kl + "INTL 2:250/1 1:100/2\r" + kl + "FMPT 7\r" + kl + "TOPT 3\rBody\r",
      kl + "INTL\r" + kl + "FMPT\r" + kl + "\rtext",
      "\r\n\x8dNo kludges here\r",
  };
  for (std::size_t i = 0; i < texts.size(); ++i)
    Seed("fuzz_ctrlinfo", "text" + std::to_string(i), std::string("\x04") + "INTL" + texts[i]);

  // Two little-endian DOS words: 0x102D is day 13, month 1, year 1980 + 8; 0x1514 is 02:40 and 20
  // two-second units.
  const std::string stamp("\x2d\x10\x14\x15", 4);  // 13 Jan 88 02:40:40
  // Length and first character together keep the names apart: two of these dates are 19 long and
  // become date191 and date19W.
  for (const char* d : {"13 Jan 88  02:40:31", "13 jan 88 02:40", "Wed 13 Jan 88 02:40",
                        "01/13/88 02:40:31", "13 January 100 02:40", ""})
    Seed("fuzz_date", "date" + std::to_string(std::strlen(d)) + d[0], stamp + d);

  int n = 0;
  for (const char* a :
       {"1:2/3.4", "2/3", "3.1", ".5", "1:2/3.", "1:2", "World", "1:ALL", "2:250/1 1:100/2"}) {
    // The factor repeats n in both halves of the leading byte, from 0x00 to 0x88 over the nine
    // addresses.
    Seed("fuzz_address", "addr" + std::to_string(n),
         std::string(1, static_cast<char>(n * 0x11)) + a);
    ++n;
  }
}

XMSG Header(const char* from, const char* to, const char* subj, dword attr) {
  XMSG h;
  // Fields not set below, such as the packed dates and reply links, must be zero and not stray
  // stack bytes.
  std::memset(&h, 0, sizeof h);
  std::snprintf(reinterpret_cast<char*>(h.from), sizeof h.from, "%s", from);
  std::snprintf(reinterpret_cast<char*>(h.to), sizeof h.to, "%s", to);
  std::snprintf(reinterpret_cast<char*>(h.subj), sizeof h.subj, "%s", subj);
  h.attr = attr;
  // Zone, net, node, point: from 2:250/10 to 1:100/5.3.
  h.orig = {2, 250, 10, 0};
  h.dest = {1, 100, 5, 3};
  std::snprintf(reinterpret_cast<char*>(h.ftsc_date), sizeof h.ftsc_date, "13 Jan 88  02:40:31");
  return h;
}

// Number 0 appends a message; an existing number replaces that one. The handle is closed on either
// write result, since an open one would make CloseArea fail.
bool Post(MSG* area, dword number, const XMSG& header, const std::string& ctrl,
          const std::string& text) {
  MSGH* m = area->api->OpenMsg(area, MSGMODE_CREATE, number);
  if (!m) return false;
  // WriteMsg takes non-const pointers, so it gets copies.
  XMSG h = header;
  std::string c = ctrl, t = text;
  // The whole text goes in one write, so both lengths are equal. The control length counts the
  // final NUL: 18 bytes are passed as 19, but none as 0 with a null pointer.
  const sword r = area->api->WriteMsg(m, 0, &h, reinterpret_cast<byte*>(t.data()),
                                      static_cast<dword>(t.size()), static_cast<dword>(t.size()),
                                      c.empty() ? 0 : static_cast<dword>(c.size() + 1),
                                      c.empty() ? nullptr : reinterpret_cast<byte*>(c.data()));
  area->api->CloseMsg(m);
  return r == 0;
}

// Fills an open area with a few messages of every kind, and kills some.
void Populate(MSG* area, int variant) {
  const std::string kl = "\x01";
  const dword kZap = ATTR_PRIVATE | ATTR_RECEIVED;
  Post(area, 0, Header("Alice", "Bob", "Hi", 0), kl + "MSGID: 2:250/10 1", "Hello Bob\r");
  Post(area, 0, Header("Carol", "Dave", "Zap me", kZap), "", "Private\r");
  // Variants build on each other: 0 posts two messages, 1 adds two more, 2 also kills, replaces,
  // appends and sets the mark.
  if (variant > 0) {
    Post(area, 0, Header("Eve", "Bob", "Long", ATTR_PRIVATE), kl + "PID: seed" + kl + "TOPT 3",
         std::string(300, 'x') + "\r");
    Post(area, 0, Header("Frank", "All", "Empty", 0), "", "");
  }
  if (variant > 1) {
    // In a Quimb base the later messages move down, so Eve's becomes number 2; in a JAM base 2
    // stays a gap, and the mark below points at it.
    area->api->KillMsg(area, 2);
    Post(area, 1, Header("Alice", "Bob", "Hi again", 0), "", "Replaced\r");
    Post(area, 0, Header("Grace", "Heidi", "Reuse", kZap), "", "Short\r");
    area->api->SetHighWater(area, 2);
  }
}

std::string Scratch(const char* leaf) { return purlex::fuzz::ScratchDir() + "/" + leaf; }

void QuimbSeeds() {
  for (int variant = 0; variant < 3; ++variant) {
    const std::string base = Scratch("q") + std::to_string(variant);
    MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_CREATE, AREA_QUIMB);
    if (!area) {
      std::fprintf(stderr, "quimb seeds: cannot create a base (%u)\n", msgbaseerr);
      return;
    }
    // Limit 4, first message protected from trimming, retention left as it is.
    if (variant == 2) QUIMBSETMAXMSG(area, 4, 1, 0xFFFFFFFF);
    Populate(area, variant);
    // Closing writes the header, index and mark back, so the files are read only afterwards.
    area->api->CloseArea(area);
    // The order matters: quimb_fuzz.cpp takes the first record as .sqd and the second as .sqi.
    Seed("fuzz_quimb", "base" + std::to_string(variant),
         PackRecords({{"sqd", ReadFile(base + ".sqd")}, {"sqi", ReadFile(base + ".sqi")}}));
  }
}

void SdmSeeds() {
  for (int variant = 0; variant < 3; ++variant) {
    const std::string dir = Scratch("s") + std::to_string(variant);
    const word type = variant == 2 ? AREA_SDM | AREA_ECHO : AREA_SDM;
    MSG* area = MSGOPENAREA(dir.c_str(), AREAMODE_CREATE, type);
    if (!area) {
      std::fprintf(stderr, "sdm seeds: cannot create an area (%u)\n", msgbaseerr);
      return;
    }
    Populate(area, variant);
    area->api->CloseArea(area);
    std::vector<Record> files;
    if (DIR* d = opendir(dir.c_str())) {
      // readdir promises no order, which does not matter here: sdm_fuzz.cpp places files by record
      // name.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back({e->d_name, ReadFile(dir + "/" + e->d_name)});
      closedir(d);
    }
    // sdm_fuzz.cpp opens the area as echo when bit 0x80 is set, so this must agree with type
    // above.
    const char flags = variant == 2 ? '\x80' : '\0';
    Seed("fuzz_sdm", "area" + std::to_string(variant), std::string(1, flags) + PackRecords(files));
  }
}

// The native record of every message of a JAM base.
void NativeSeeds(const std::string& base, int variant) {
  MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_READONLY, AREA_JAM);
  if (!area) return;
  for (dword n = 1; n <= area->high_msg; ++n) {
    MSGH* m = area->api->OpenMsg(area, MSGMODE_READ, n);
    // Killed numbers leave gaps in a JAM base, so a failed open skips one number and does not end
    // the loop.
    if (!m) continue;
    dword length = 0;
    if (byte* record = MSGREADNATIVE(m, &length)) {
      Seed("fuzz_native", "j" + std::to_string(variant) + "-" + std::to_string(n),
           std::string(reinterpret_cast<char*>(record), length));
      std::free(record);
    }
    // MSGDISCARDAREA refuses while a message handle is open.
    area->api->CloseMsg(m);
  }
  MSGDISCARDAREA(area);
}

void JamSeeds() {
  for (int variant = 0; variant < 3; ++variant) {
    const std::string base = Scratch("j") + std::to_string(variant);
    MSG* area = MSGOPENAREA(base.c_str(), AREAMODE_CREATE, AREA_JAM);
    if (!area) {
      std::fprintf(stderr, "jam seeds: cannot create a base (%u)\n", msgbaseerr);
      return;
    }
    Populate(area, variant);
    area->api->CloseArea(area);
    std::vector<Record> files;
    for (const char* ext : {"jhr", "jdt", "jdx", "jlr"})
      files.push_back({ext, ReadFile(base + "." + ext)});
    Seed("fuzz_jam", "base" + std::to_string(variant), PackRecords(files));
    // Reopens the base by path, so it must follow CloseArea.
    NativeSeeds(base, variant);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 1;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0777);
  // Default zone 2 matches the sender's zone but not the addressee's, so the Sdm driver adds an
  // INTL line to the messages.
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
  TextSeeds();
  QuimbSeeds();
  SdmSeeds();
  JamSeeds();
  MSGCLOSEAPI();
  return 0;
}
