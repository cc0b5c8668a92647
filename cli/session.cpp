/*
 * Opens the API with a startup block zeroed except for its default zone, and closes it on
 * destruction.
 */
#include "cli/session.h"

#include <cstring>

namespace cli {

ApiSession::ApiSession(word default_zone) {
  struct _minf mi;
  std::memset(&mi, 0, sizeof mi);
  mi.def_zone = default_zone;
  MSGOPENAPI(&mi);
}

ApiSession::~ApiSession() { MSGCLOSEAPI(); }

}  // namespace cli
