#pragma once

namespace config::build {

// The application's version text, "0.1.32".
const char* version();

}  // namespace config::build
