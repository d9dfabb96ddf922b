#pragma once
// Background failures go to standard error as one line each, with the
// subsystem in brackets: "[meeting] microphone: ...". Never pass a token or a
// key in a message.

#include <string_view>

namespace platform {

// Writes "[subsystem] message\n" with a single write so that lines from
// several threads never interleave.
void log_line(std::string_view subsystem, std::string_view message);

// Conditions the program treats as impossible: prints the text on standard
// error and ends the process with status 101 at once. A failure while a lock
// is held lands here too; there is no lock poisoning to recover from.
[[noreturn]] void fatal(std::string_view text);

}  // namespace platform
