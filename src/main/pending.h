#pragma once
// Stand-ins for the parts of the program that are not built yet. Each one is
// the smallest thing that lets the shell start and the page talk to it; the
// real routine replaces it here, one by one:
//
// - the update check that the user asks for.
//
// A command body that is not built yet answers the page with a plain error
// text that says so, never with a fake success.

#include <string>

#include "platform/locked.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace app::pending {

// The text of a command body that is not built yet.
std::string not_built(std::string_view command);


// The update check the user asks for (the in-page link
// "zarvo:check-updates"), run as a task. Not built yet: logged.
void update_manually(const platform::ShellHandle& shell);


}  // namespace app::pending
