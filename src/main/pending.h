#pragma once
// Stand-ins for the parts of the program that are not built yet. Each one is
// the smallest thing that lets the shell start and the page talk to it; the
// real routine replaces it here, one by one:
//
// - the notification permission bridge and the start-up permission requests;
// - the window buttons of the custom title bar;
// - deep-link handling;
// - page snapshots;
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

// Asks the system for speech-recognition and microphone access. Desktop
// Linux has no such prompts for a plain executable; nothing is asked.
void ask_to_listen();

// Tells the page the notification permission (ask = false) or asks the
// user for it (ask = true). Not wired to the desktop yet: the page keeps
// "default".
void notifications(const platform::PageWindow& window, bool ask);

// Takes a snapshot of the region of the page that the "zarvo:snapshot"
// link names, at the page zoom `zoom`, and hands it to the page. Not built
// yet: logged, nothing is taken.
void snapshot(const platform::PageWindow& window, const platform::Url& url, double zoom);

// Moves the window buttons to the point the page asked for. The window has
// no buttons of its own yet; the request is only logged.
void place_window_buttons(const platform::PageWindow& window, double x, double y);

// Deep links: a notification of new URLs, and one URL. Not acted on yet.
void open_links(const platform::ShellHandle& shell, const std::string& payload);
void open_link(const platform::ShellHandle& shell, const platform::Url& url);

}  // namespace app::pending
