// Quimb bases for tests: built through the library, read back raw, patched
// to simulate damage, and checked for chains, index and counts that agree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "msgbase/quimb/quimb_format.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/disk.h"

namespace purlex::testing {

XMSG QuimbHeader(const char* to, dword attr = 0, const char* from = "Sender",
                 const char* subj = "Subject");

// Adds one message through OpenMsg(CREATE, 0) + WriteMsg + CloseMsg;
// returns WriteMsg's result (-2 when the handle cannot be had).
int QuimbAdd(MSG* area, const XMSG& header, const std::string& ctrl, const std::string& text);

struct QuimbMessage {
  XMSG header;
  std::string ctrl;
  std::string text;
};
// Opens, reads all of, and closes message n; false when any step fails.
bool QuimbRead(MSG* area, dword n, QuimbMessage* out);

// The records of a base as its bytes hold them, read through the layout
// of disk.h, not through the driver's codec.
quimb::QuimbBaseHeader RawBaseHeader(const std::string& sqd);
quimb::QuimbFrameHeader RawFrame(const std::string& sqd, std::uint32_t ofs);
std::vector<quimb::QuimbIndexEntry> RawIndex(const std::string& sqi);

// Message `number`'s frame copied to the end of the data file and the
// index and its neighbours' links pointed there, as a frame rewritten
// is; its first place is left to no chain.
void QuimbMoveFrameToEnd(const std::string& path, std::uint32_t number);

// "" when the base at path (without extension) is sound: the message chain
// runs head to tail with matching back links and visits exactly the index
// entries' frames in order, the free chain holds only free frames, the
// frames tile the file up to file_end, and the counts agree.
std::string QuimbCheck(const std::string& path);

class QuimbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  MSG* Open(word mode = AREAMODE_CREATE_IF_MISSING, const std::string& path = "");
  // Closes with CloseArea and expects success.
  void Close(MSG* area);
  std::string Sqd() const { return ReadFile(path_ + ".sqd"); }
  std::string Sqi() const { return ReadFile(path_ + ".sqi"); }

  TempDir dir_;
  std::string path_;
};

}  // namespace purlex::testing
