// The application's version, as a build setting. It is one object of its
// own so that a second build of the app with another version (the
// end-to-end test of updates) needs only this file compiled again.
#include "config/version.h"

namespace config::build {

const char* version() {
  return ZARVO_VERSION_TEXT;
}

}  // namespace config::build
