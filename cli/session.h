// The library's start and stop as both programs do them.
#pragma once

#include "purlex/msgbase.h"

namespace cli {

// Zone given to *.MSG addresses that carry none: FidoNet's zone 1.  Only the
// headers read and the high-water-mark message see it, and neither stores a
// zone, so the choice changes no byte on disk.
inline constexpr word kDefaultZone = 1;

// MSGOPENAPI with kDefaultZone (or the zone given) for as long as it lives.
class ApiSession {
 public:
  explicit ApiSession(word default_zone = kDefaultZone);
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;
};

}  // namespace cli
