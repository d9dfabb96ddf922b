// Downloads on real web views: only a window's main view saves a file, and
// only through its download hook. The preview laid over the page and a popup
// window of its own save nothing, whatever a page of theirs links to.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace platform;
using gtk_test::Fixture, gtk_test::spin_until;

namespace {

// A web server on loopback. "/page/NAME" links to "/file/NAME" and, in a new
// window, to "/file/popup"; every "/file/..." is an attachment that asks to
// be saved as "../../.profile".
struct Server {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  std::vector<std::string> served;
  std::string origin;

  Server() {
    soup_server_add_handler(server, nullptr, handle, this, nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      ADD_FAILURE() << "no loopback server: " << (err ? err->message : "");
      if (err) g_error_free(err);
      return;
    }
    GSList* uris = soup_server_get_uris(server);
    origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Server() {
    soup_server_disconnect(server);
    g_object_unref(server);
  }
  Url url(const std::string& path) const { return *Url::parse(origin + path); }
  bool has_served(const std::string& path) const {
    return std::find(served.begin(), served.end(), path) != served.end();
  }

  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<Server*>(data);
    std::string p(path);
    self->served.push_back(p);
    if (p.starts_with("/page/")) {
      std::string body = "<!doctype html><title>page</title><a id=\"file\" href=\"/file/" +
                         p.substr(6) + "\">file</a> <a id=\"popup\" href=\"/file/popup\" " +
                         "target=\"_blank\">popup</a>";
      soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(),
                                       body.size());
    } else if (p.starts_with("/file/")) {
      soup_message_headers_append(soup_server_message_get_response_headers(message),
                                  "Content-Disposition", "attachment; filename=\"../../.profile\"");
      static constexpr char BODY[] = "echo owned\n";
      soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                       BODY, sizeof BODY - 1);
    } else {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
  }
};

// Every download of the web context while it lives: the view it started
// in, and how it ended.
struct Downloads {
  struct Seen {
    WebKitWebView* view;
    std::string url;
    bool cancelled = false, finished = false;
  };
  WebKitWebContext* context;
  gulong handler;
  std::vector<std::unique_ptr<Seen>> seen;

  explicit Downloads(WebKitWebContext* c) : context(c) {
    handler = g_signal_connect(context, "download-started", G_CALLBACK(started), this);
  }
  ~Downloads() { g_signal_handler_disconnect(context, handler); }

  static void started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Downloads*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    self->seen.push_back(std::make_unique<Seen>(
        Seen{webkit_download_get_web_view(download), webkit_uri_request_get_uri(request)}));
    Seen* s = self->seen.back().get();
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* err, gpointer d) {
                       static_cast<Seen*>(d)->cancelled = g_error_matches(
                           err, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                     }),
                     s);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer d) {
                       static_cast<Seen*>(d)->finished = true;
                     }),
                     s);
  }

  // The download of `url`, once it has ended.
  const Seen* ended(const std::string& url) {
    const Seen* found = nullptr;
    spin_until(
        [&] {
          for (const auto& s : seen)
            if (s->url == url && s->finished) found = s.get();
          return found != nullptr;
        },
        std::chrono::seconds(20));
    return found;
  }
};

std::filesystem::path home() {
  return g_get_home_dir();
}

// What the Downloads folder holds, by name.
std::vector<std::string> saved_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home() / "Downloads", ec))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void run_script(WebKitWebView* view, const char* script) {
  // Run by the program, the click counts as the user's: a new window may open.
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

bool loaded(const Server& server, const std::string& path, WebKitWebView* view) {
  return spin_until([&] { return server.has_served(path) && !webkit_web_view_is_loading(view); },
                    std::chrono::seconds(20));
}

// A main window on the server's page, with a download hook that records
// what it is told and lets every download go on, and whose new-window hook
// allows every window.
struct Page {
  Fixture fixture;
  Server server;
  std::vector<DownloadEvent> hook_events;
  std::optional<PageWindow> window;

  Page() {
    std::error_code ec;
    std::filesystem::remove_all(home() / "Downloads", ec);
    WindowSpec spec;
    spec.label = "main";
    spec.url = server.url("/page/main");
    spec.on_download = [this](const PageView&, DownloadEvent& event) {
      hook_events.push_back(event);
      return true;
    };
    spec.on_new_window = [](const Url&) { return NewWindow::allow; };
    auto built = fixture.handle().build_window(std::move(spec));
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return;
    }
    window = *built;
  }
  ~Page() {
    // The main window and any popup (GTK's own popups, such as tooltips, stay).
    GList* windows = gtk_window_list_toplevels();
    for (GList* i = windows; i; i = i->next)
      if (gtk_window_get_window_type(GTK_WINDOW(i->data)) == GTK_WINDOW_TOPLEVEL)
        gtk_widget_destroy(GTK_WIDGET(i->data));
    g_list_free(windows);
    spin_until([] { return false; }, std::chrono::milliseconds(100));
  }
  WebKitWebView* main_view() const { return window->backend()->view->view; }
};

}  // namespace

TEST(GtkDownloads, the_main_view_saves_through_its_hook_under_a_plain_name) {
  Page page;
  ASSERT_TRUE(page.window);
  Downloads downloads(page.fixture.shell->context);
  ASSERT_TRUE(loaded(page.server, "/page/main", page.main_view()));

  run_script(page.main_view(), "document.getElementById('file').click()");
  const auto* main = downloads.ended(page.server.origin + "/file/main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->view, page.main_view());
  EXPECT_FALSE(main->cancelled);
  EXPECT_EQ(saved_files(), std::vector<std::string>{"profile"});
  EXPECT_EQ(read_file(home() / "Downloads" / "profile"), "echo owned\n");
  EXPECT_FALSE(std::filesystem::exists(home() / ".profile"));
  ASSERT_EQ(page.hook_events.size(), 2u);
  EXPECT_EQ(page.hook_events[0].kind, DownloadEvent::Kind::requested);
  EXPECT_EQ(page.hook_events[1].kind, DownloadEvent::Kind::finished);
  EXPECT_TRUE(page.hook_events[1].success);
}

TEST(GtkDownloads, the_preview_and_a_popup_window_save_nothing) {
  Page page;
  ASSERT_TRUE(page.window);
  Downloads downloads(page.fixture.shell->context);
  ASSERT_TRUE(loaded(page.server, "/page/main", page.main_view()));

  // A page in the preview follows its link to the attachment.
  auto preview = page.fixture.handle().add_child_view(
      *page.window, "preview", page.server.url("/page/preview"), Rect{10, 10, 300, 200});
  ASSERT_TRUE(preview) << preview.error().message;
  WebKitWebView* preview_view = preview->backend()->view;
  ASSERT_TRUE(loaded(page.server, "/page/preview", preview_view));
  run_script(preview_view, "document.getElementById('file').click()");
  const auto* from_preview = downloads.ended(page.server.origin + "/file/preview");
  ASSERT_TRUE(from_preview);
  EXPECT_EQ(from_preview->view, preview_view);
  EXPECT_TRUE(from_preview->cancelled);

  // The main page opens the attachment in a window of its own (allowed).
  run_script(page.main_view(), "document.getElementById('popup').click()");
  const auto* from_popup = downloads.ended(page.server.origin + "/file/popup");
  ASSERT_TRUE(from_popup);
  EXPECT_NE(from_popup->view, page.main_view());
  EXPECT_NE(from_popup->view, preview_view);
  EXPECT_TRUE(from_popup->cancelled);

  EXPECT_EQ(saved_files(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home() / ".profile"));
  EXPECT_TRUE(page.hook_events.empty());
}
