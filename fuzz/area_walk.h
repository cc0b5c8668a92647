// What the area fuzz targets do with an area made from fuzz input: the
// program's scan (lock, read every message, kill the private and received
// ones), then a new message, a replacement and a high-water mark, and the
// same again without the lock; every loop bounded whatever the counts say.
#pragma once

#include <cstdint>
#include <string>

#include "purlex/msgbase.h"

namespace purlex::fuzz {

// flags: bits of the input that vary what is done.
void WalkArea(const std::string& path, word type, std::uint8_t flags);

}  // namespace purlex::fuzz
