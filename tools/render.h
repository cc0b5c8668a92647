// How msgarea presents a message: the list line, the show text and the
// JSON object.  Pure functions of the message read, so that they can be
// driven in-process (the fuzz target does).
#pragma once

#include <string>

#include "tools/message.h"

namespace msgarea {

// One line of seven tab-separated fields and its newline: number, UID,
// attribute (hex), from, to, subject, date.  raw: the bytes as stored,
// else decoded by the message's charset for the terminal.  Either way no
// field holds a tab, CR or line end.
std::string ListLine(const StoredMessage& m, bool raw);

// The same line appended to out, from the message's number, UID and header
// with its fields decoded by charset (unused when raw).
void AppendListLine(std::string& out, dword number, UMSGID uid, const XMSG& header,
                    const std::string& charset, bool raw);

// The header fields one per line, the kludge lines, a blank line and the
// text with its CRs as line ends.
std::string ShowText(const StoredMessage& m, bool raw);

// The message as one JSON object (valid UTF-8); with_text adds "text".
std::string MessageJson(const StoredMessage& m, bool with_text);

}  // namespace msgarea
