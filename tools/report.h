// msgarea's exit statuses and its complaints on stderr.
#pragma once

#include <string>

namespace msgarea {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;     // also: the area cannot be opened
inline constexpr int kExitFailed = 2;    // an operation of the library failed
inline constexpr int kExitProblems = 3;  // check found damage

// Prints "msgarea: <text>" on stderr.
void Complain(const std::string& text);

}  // namespace msgarea
