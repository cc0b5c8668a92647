// Running msgarea in tests, and small readers of what it prints.
#pragma once

#include <string>
#include <vector>

#include "tests/testlib/app_run.h"

namespace purlex::testing {

RunResult Msgarea(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

// The tab-separated columns of a line.
std::vector<std::string> Columns(const std::string& line);

// True when text is one JSON value in valid UTF-8 (and nothing else but
// blanks around it).
bool IsValidJson(const std::string& text);

}  // namespace purlex::testing
