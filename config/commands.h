#pragma once
// The names by which pages call commands. The program's own nine commands
// are dispatched by the app; the others belong to the shell and its
// components. Every list here is the one place its names are spelled.

#include <array>
#include <string_view>

namespace config {

// The program's own page commands, in the access table's order.
inline constexpr std::array<std::string_view, 9> OWN_COMMANDS = {
    "code_request",   "meeting_allowed", "meeting_keep",   "meeting_start", "meeting_stop",
    "preview_hide",   "preview_reload",  "preview_show",   "window_buttons",
};

// Window commands of the shell that the service's pages and local
// development pages may call (the title bar uses the first two).
inline constexpr std::array<std::string_view, 5> WINDOW_COMMANDS = {
    "start_window_drag", "toggle_window_maximize", "is_window_maximized",
    "minimize_window",   "close_page_window",
};

// Window commands of the shell that only the service's pages may call.
inline constexpr std::array<std::string_view, 2> SERVICE_WINDOW_COMMANDS = {
    "set_window_badge_count",
    "set_window_overlay_icon",
};

// The notification component's commands: show, batch and cancel
// notifications, list the active and pending ones and remove active ones,
// channels, the permission, action types and listeners.
inline constexpr std::array<std::string_view, 17> NOTIFIER_COMMANDS = {
    "notify",
    "batch_notifications",
    "cancel_notifications",
    "cancel_all_notifications",
    "active_notifications",
    "pending_notifications",
    "remove_active_notifications",
    "remove_all_active_notifications",
    "create_notification_channel",
    "delete_notification_channel",
    "list_notification_channels",
    "is_notification_permission_granted",
    "notification_permission_state",
    "request_notification_permission",
    "register_notification_action_types",
    "register_notification_listener",
    "remove_notification_listener",
};

// The link opener's command, which its page-side click handler calls and
// which no page is allowed to reach.
inline constexpr std::string_view OPENER_OPEN_COMMAND = "open_url";

}  // namespace config
