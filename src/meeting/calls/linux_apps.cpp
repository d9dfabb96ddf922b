// Linux applications named by the call-app table's identifiers.
//
// The sound server reports, for each capture, the identifier the client
// gives itself (`application.id`, set by few applications and, for Flatpak
// builds, usually the Flatpak id) or else the name of its executable
// (`application.process.binary`). Each row below maps one of those to the
// table's identifier of the same application, so that "Zoom" on Linux is
// told as "Zoom" and every browser as "your browser".
//
// Matching is exact and case-sensitive, like the table's. Browsers that the
// table lacks (Chromium, Vivaldi, Opera) map to a browser row of the table:
// the page only learns "your browser" either way. Applications without a
// Linux build (FaceTime, Safari, Arc) have no row.

#include <string_view>

#include "meeting/calls/calls.h"

namespace calls {

namespace {

struct LinuxApp {
  std::string_view linux_id;
  std::string_view table_id;
};

constexpr LinuxApp LINUX_APPS[] = {
    // Zoom: the client's executable, and its Flatpak.
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"us.zoom.Zoom", "us.zoom.xos"},
    // Teams: the discontinued Linux client, and the common Electron wrapper.
    {"teams", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"},
    // Slack.
    {"slack", "com.tinyspeck.slackmacgap"},
    {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
    // Webex: the client's media process.
    {"CiscoCollabHost", "Cisco-Systems.Spark"},
    {"webex", "Cisco-Systems.Spark"},
    // Discord and its test channels.
    {"Discord", "com.hnc.Discord"},
    {"discord", "com.hnc.Discord"},
    {"DiscordPTB", "com.hnc.Discord"},
    {"DiscordCanary", "com.hnc.Discord"},
    {"com.discordapp.Discord", "com.hnc.Discord"},
    // WhatsApp: the common desktop wrappers.
    {"whatsapp-for-linux", "net.whatsapp.WhatsApp"},
    {"com.github.eneshecan.WhatsAppForLinux", "net.whatsapp.WhatsApp"},
    // Browsers. Chrome's audio runs in a helper process of the same
    // executable; Firefox's executable is "firefox-esr" on Debian.
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"chromium-browser", "com.google.Chrome"},
    {"org.chromium.Chromium", "com.google.Chrome"},
    {"vivaldi-bin", "com.google.Chrome"},
    {"opera", "com.google.Chrome"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"com.microsoft.Edge", "com.microsoft.edgemac"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
};

}  // namespace

std::string_view table_id(std::string_view linux_id) {
  for (const LinuxApp& app : LINUX_APPS) {
    if (app.linux_id == linux_id) return app.table_id;
  }
  return linux_id;
}

}  // namespace calls
