// Web views: the shared web context with its persistent website data, the
// page scripts, navigation, new-window, page-load and download hooks, TLS
// errors, cookies and script evaluation.

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/download_name.h"
#include "platform/gtk/backend.h"
#include "platform/log.h"
#include "platform/picture_crop.h"

namespace platform {

namespace gtk {

namespace {

struct ViewRef {
  std::weak_ptr<ViewBackend> view;
};
void free_ref(gpointer data, GClosure*) { delete static_cast<ViewRef*>(data); }
std::shared_ptr<ViewBackend> lock(gpointer data) { return static_cast<ViewRef*>(data)->view.lock(); }
template <class F>
void connect(gpointer instance, const char* signal, F callback,
             const std::shared_ptr<ViewBackend>& v) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new ViewRef{v}, free_ref,
                        GConnectFlags(0));
}

std::optional<Url> parse(const char* text) {
  if (!text) return std::nullopt;
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  return *url;
}

void mirror_uri(ViewBackend& v, WebKitWebView* view) {
  auto url = parse(webkit_web_view_get_uri(view));
  v.url.with([&](std::optional<Url>& u) { u = url; });
}

// The view's URL is that of the page it shows: while a navigation is only
// under way WebKit already reports its address, which is not the page's
// (and may never be). Same-page changes (history, fragment) come here
// with no load under way.
void uri_cb(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto v = lock(data);
  if (v && !v->provisional) mirror_uri(*v, view);
}

// Navigations and frames.
//
// WebKit asks one policy question for the navigations of every frame and
// does not say which frame navigates. The view's two rules differ: what a
// frame may load (`on_frame_navigation`, no side effects) and what the top
// frame does with a URL (`on_navigation`, which may hand it to the system or
// run a command). So:
// - A URL that a frame may load goes on; when it turns out to be the top
//   frame's (its response is the main frame's main resource), the top
//   rule decides it there, with nothing left for it to act on.
// - Any other URL goes on undecided, and is remembered. Only the top
//   frame's load reaches one of the two ends that say which frame it is:
//   its response as the main frame's main resource, or a failure reported
//   for the page (a scheme nothing handles, an unreachable host). There
//   the top rule decides and acts; the load itself is refused or its
//   failure swallowed, and the page stays as it was, its own loads
//   untouched. A frame's load of such a URL just ends: a refused response,
//   or a failure nobody reports. So a frame never reaches a rule that acts.
// The page-load hook hears of a load's start only once it commits (or ends
// for the page), so that a load taken over this way is no page load at all.

constexpr size_t MAX_REMEMBERED = 32;

void remember(std::vector<std::string>& list, const char* uri) {
  if (list.size() >= MAX_REMEMBERED) list.erase(list.begin());
  list.emplace_back(uri);
}

bool take(std::vector<std::string>& list, const char* uri) {
  auto it = std::find(list.begin(), list.end(), uri);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool contains(const std::vector<std::string>& list, const char* uri) {
  return std::find(list.begin(), list.end(), uri) != list.end();
}

// A URL for the log: scheme, host and path, never the query or fragment,
// which may carry tokens.
std::string loggable(const Url& url) {
  return url.scheme() + ":" + (url.host().empty() ? "" : "//" + url.host_and_port()) + url.path();
}

bool frame_may_load(const ViewBackend& v, const Url& url) {
  return v.on_frame_navigation && v.on_frame_navigation(url);
}

// The top frame's load of `uri`, which only the top rule decides: it acts
// (after the signal, as it may restart the application), and the load never
// shows anything.
bool take_over(const std::shared_ptr<ViewBackend>& v, const char* uri) {
  if (!uri || !take(v->undecided, uri)) return false;
  remember(v->taken_over, uri);
  v->swallow_load = true;
  auto url = parse(uri);
  (void)post(v->shell.lock(), [v, url] {
    if (url && v->on_navigation) (void)v->on_navigation(*url);
  });
  return true;
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto v = lock(data);
  if (!v) return;
  auto report = [&](PageLoad load) {
    if (v->on_page_load) v->on_page_load(PageView(v), load);
  };
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      v->provisional = true;
      v->start_pending = true;
      v->swallow_load = false;
      return;
    case WEBKIT_LOAD_COMMITTED:
      v->provisional = false;
      mirror_uri(*v, view);
      if (std::exchange(v->start_pending, false)) report(PageLoad::started);
      return;
    case WEBKIT_LOAD_FINISHED:
      // A load that failed leaves the page it started from.
      v->provisional = false;
      mirror_uri(*v, view);
      if (std::exchange(v->swallow_load, false)) {
        v->start_pending = false;
        return;
      }
      if (std::exchange(v->start_pending, false)) report(PageLoad::started);
      report(PageLoad::finished);
      return;
    default:
      return;
  }
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto v = lock(data);
  if (!v || !uri) return FALSE;
  // Only the page's own loads fail here. TRUE: no error page, the page
  // stays.
  if (take_over(v, uri)) return TRUE;
  if (contains(v->taken_over, uri)) {
    v->swallow_load = true;
    return TRUE;
  }
  return FALSE;
}

gboolean decide_response(const std::shared_ptr<ViewBackend>& v, WebKitResponsePolicyDecision* decision) {
  if (!v->on_navigation) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  auto url = parse(uri);
  bool main = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  if (!main && url && frame_may_load(*v, *url)) return FALSE;  // WebKit's own: show or download
  bool acted = main && (take_over(v, uri) || (uri && contains(v->taken_over, uri)));
  // The rest of the top frame's loads: only what a frame may load comes here
  // still to decide, and the top rule acts on none of it.
  if (main && !acted && url && frame_may_load(*v, *url) && v->on_navigation(*url)) return FALSE;
  if (!main && uri) take(v->undecided, uri);
  if (url && !acted)
    log_line("shell", std::string(main ? "the page's" : "a frame's") + " load of " + loggable(*url) +
                          " refused");
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto v = lock(data);
  if (!v) return FALSE;
  // A new window is decided once, where WebKit asks for it (create_cb);
  // window.open comes there without a policy decision at all.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_response(v, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto url = parse(uri);
  if (!url) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // See above: which frame navigates is known later.
  if (v->on_navigation && !frame_may_load(*v, *url)) remember(v->undecided, uri);
  webkit_policy_decision_use(decision);
  return TRUE;
}

// A new window the program allows: a plain window of its own with a web
// view that is not related to the page's. A related view would share the
// page's content manager, and so its scripts and the bridge's handler, and
// a call from it would count as the page's. This one has neither, and no
// `window.opener`: it is a separate browsing context.
void open_popup(const std::shared_ptr<ShellBackend>& shell, const std::string& uri) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* popup = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context,
                                             "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(popup)),
                                              FALSE);
  g_signal_connect(popup, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                     if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                   }),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
  gtk_container_add(GTK_CONTAINER(window), popup);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(popup), uri.c_str());
}

// Every request of a page to open a window (window.open, a link with a
// target, in any frame) arrives here, and the view's new-window hook
// decides. WebKit never gets a view back: a denied request opens nothing,
// and an allowed one opens apart from the page (above).
GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto v = lock(data);
  auto shell = v ? v->shell.lock() : nullptr;
  if (!v || !shell || !v->on_new_window) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto url = parse(uri);
  if (url && v->on_new_window(*url) == NewWindow::allow) open_popup(shell, uri);
  return nullptr;
}

gboolean tls_errors_cb(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
  auto v = lock(data);
  auto shell = v ? v->shell.lock() : nullptr;
  auto url = parse(uri);
  // Only a twin build trusts one more certificate, compared exactly, and
  // only for the service's host; everywhere else a TLS error ends the load.
  auto site = shell ? Url::parse(handle_of(shell)->config().service_origin) : error("no shell");
  if (!shell || !shell->trusted_certificate || !url || !site || url->host() != site->host() ||
      !g_tls_certificate_is_same(certificate, shell->trusted_certificate)) {
    log_line("shell", "TLS error loading " + std::string(uri ? uri : "") + "; not loaded");
    return FALSE;
  }
  webkit_web_context_allow_tls_certificate_for_host(shell->context, certificate,
                                                    url->host().c_str());
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}

void web_process_gone_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log_line("shell", "the page's web process ended; loading the page again");
  webkit_web_view_reload(view);
}

// Downloads.

std::filesystem::path downloads_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

struct DownloadState {
  std::weak_ptr<ViewBackend> view;
  std::string url;
  std::optional<std::filesystem::path> destination;
  bool failed = false;
};

void free_download(gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); }

gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* d = static_cast<DownloadState*>(data);
  auto v = d->view.lock();
  // Nothing here may throw: an exception in a signal handler ends the
  // process, and the name comes from the server.
  DownloadEvent event{DownloadEvent::Kind::requested, d->url,
                      unused_download_path(downloads_dir(), download_file_name(suggested ? suggested : "")),
                      false};
  if (v && v->on_download && !v->on_download(PageView(v), event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  if (!event.destination) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // WebKit does not make missing directories.
  std::error_code ec;
  std::filesystem::create_directories(event.destination->parent_path(), ec);
  d->destination = event.destination;
  set_download_destination(download, event.destination->c_str());
  return TRUE;
}

void download_failed_cb(WebKitDownload*, GError* err, gpointer data) {
  auto* d = static_cast<DownloadState*>(data);
  d->failed = true;
  log_line("shell", "download failed: " + std::string(err ? err->message : "unknown error"));
}

// Also follows "failed".
void download_finished_cb(WebKitDownload*, gpointer data) {
  auto* d = static_cast<DownloadState*>(data);
  auto v = d->view.lock();
  if (!v || !v->on_download) return;
  DownloadEvent event{DownloadEvent::Kind::finished, d->url, d->destination, !d->failed};
  v->on_download(PageView(v), event);
}

// The context is shared by every view: the one that started the download
// decides. Only a view with a download hook (a window's main view) saves
// files: where the hook says, and the hook hears how it ended. Any other
// view, the preview over the page or a popup window of its own, can be sent
// to any site by its page, and that site would drop files into the user's
// folder unseen: such a download is cancelled before it has a file.
void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto shell = static_cast<ShellBackend*>(data);
  WebKitWebView* source = webkit_download_get_web_view(download);
  std::shared_ptr<ViewBackend> view;
  {
    std::lock_guard lock(shell->mutex);
    for (auto& [label, v] : shell->views)
      if (v->view == source) view = v;
  }
  std::string url;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    url = webkit_uri_request_get_uri(request);
  if (!view || !view->on_download) {
    auto parsed = Url::parse(url);
    std::string where = view ? "the " + view->label + " view" : "a popup window";
    log_line("shell", "download of " + (parsed ? loggable(*parsed) : std::string("a page")) +
                          " in " + where + " cancelled: only the main view saves files");
    webkit_download_cancel(download);
    return;
  }
  auto* state = new DownloadState{view, std::move(url), std::nullopt, false};
  // One state per download, freed with its last handler.
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(decide_destination_cb), state,
                        free_download, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(download_failed_cb), state);
  g_signal_connect(download, "finished", G_CALLBACK(download_finished_cb), state);
}

void add_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// WebKit slows the timers of a page that is hidden or in the back, and
// stops its CSS animations; a page that records a meeting or waits for a
// call must keep its pace. The features are WebKit's own names.
void keep_running_in_background(WebKitSettings* settings) {
  static constexpr const char* THROTTLING[] = {
      "HiddenPageDOMTimerThrottling",
      "DOMTimersThrottling",
      "HiddenPageCSSAnimationSuspension",
  };
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (const char* name : THROTTLING) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) != 0) continue;
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
    if (!found) log_line("shell", std::string("WebKit has no feature ") + name + "; left as it is");
  }
  webkit_feature_list_unref(features);
}

template <class R>
Result<R> with_view(const std::shared_ptr<ViewBackend>& v,
                    std::function<Result<R>(WebKitWebView*)> step) {
  return on_main<R>(v->shell.lock(), [v, step = std::move(step)]() -> Result<R> {
    if (!v->view) return error("the view " + v->label + " is closed");
    return step(v->view);
  });
}

Status status_of(const Result<bool>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

void ensure_context(const std::shared_ptr<ShellBackend>& shell) {
  if (shell->context) return;
  auto data = shell->data_dir, cache = shell->cache_dir;
  g_mkdir_with_parents(data.c_str(), 0700);
  g_mkdir_with_parents(cache.c_str(), 0700);
  // The website data (local storage, caches) lives in the application's own
  // data and cache directories, so the user stays signed in across launches.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "webkit").c_str(), "base-cache-directory",
      (cache / "webkit").c_str(), nullptr);
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  shell->context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  webkit_cookie_manager_set_persistent_storage(cookies, (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(shell->context, TRUE);
  g_signal_connect(shell->context, "download-started", G_CALLBACK(download_started_cb), shell.get());

  auto core = shell->core.lock();
  const std::string& trusted = core ? core->config.trusted_certificate : std::string();
  if (!trusted.empty()) {
    GError* err = nullptr;
    shell->trusted_certificate = g_tls_certificate_new_from_file(trusted.c_str(), &err);
    if (!shell->trusted_certificate) {
      log_line("shell", "trusted certificate " + trusted + " not loaded: " +
                            (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
    } else if (auto site = Url::parse(core->config.service_origin)) {
      // Subresources and frames of the service see no TLS-error signal of
      // their own, so the certificate is allowed for the host up front.
      webkit_web_context_allow_tls_certificate_for_host(shell->context, shell->trusted_certificate,
                                                        site->host().c_str());
    }
  }
}

std::shared_ptr<ViewBackend> make_view(const std::shared_ptr<ShellBackend>& shell,
                                       const std::string& label, const std::string& window_label,
                                       WindowSpec& spec, ViewScripts kind) {
  auto v = std::make_shared<ViewBackend>();
  v->label = label;
  v->window_label = window_label;
  v->shell = shell;
  v->on_page_load = std::move(spec.on_page_load);
  v->on_navigation = std::move(spec.on_navigation);
  v->on_frame_navigation = std::move(spec.on_frame_navigation);
  v->on_download = std::move(spec.on_download);
  v->on_new_window = std::move(spec.on_new_window);

  // Scripts, in order: the shell's own (the bridge), its components', then
  // the window's. Each view has a content manager of its own that no other
  // view shares, so a message names the view, and so the window, it came
  // from.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  install_bridge(v, ucm);
  if (kind == ViewScripts::page) {
    for (const auto& s : shell->component_scripts) add_script(ucm, s);
    for (const auto& s : spec.scripts) add_script(ucm, s);
  }

  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context,
                                         "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (!spec.background_throttling) keep_running_in_background(settings);

  connect(v->view, "notify::uri", uri_cb, v);
  connect(v->view, "load-changed", load_changed_cb, v);
  connect(v->view, "load-failed", load_failed_cb, v);
  connect(v->view, "decide-policy", decide_policy_cb, v);
  connect(v->view, "create", create_cb, v);
  connect(v->view, "load-failed-with-tls-errors", tls_errors_cb, v);
  connect(v->view, "web-process-terminated", web_process_gone_cb, v);
  return v;
}

}  // namespace gtk

std::string PageView::label() const { return backend_->label; }
std::string PageView::window_label() const { return backend_->window_label; }

void PageView::run_page_script(std::string script) const {
  auto v = backend_;
  // The result and a failure are ignored, as every script the program
  // sends is fire-and-forget.
  (void)gtk::post(v->shell.lock(), [v, script = std::move(script)] {
    if (!v->view) return;
    webkit_web_view_evaluate_javascript(v->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Result<std::vector<Cookie>> PageView::cookies(const Url& url) const {
  auto v = backend_;
  auto shell = v->shell.lock();
  if (!shell) return error("the application is gone");
  if (gtk::on_main_thread(*shell)) return error("cookies are read off the main thread");
  auto [tx, rx] = channel<Result<std::vector<Cookie>>>();
  struct Lookup {
    Sender<Result<std::vector<Cookie>>> answer;
  };
  bool sent = gtk::post(shell, [v, tx = std::move(tx), text = url.text()]() mutable {
    if (!v->view) {
      tx.send(error("the view " + v->label + " is closed"));
      return;
    }
    WebKitWebContext* context = webkit_web_view_get_context(v->view);
    WebKitCookieManager* manager =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
    webkit_cookie_manager_get_cookies(
        manager, text.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
          GError* err = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &err);
          if (err) {
            lookup->answer.send(error(std::string("cookie lookup failed: ") + err->message));
            g_error_free(err);
            return;
          }
          std::vector<Cookie> cookies;
          for (GList* i = list; i; i = i->next) {
            auto* c = static_cast<SoupCookie*>(i->data);
            cookies.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c)});
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          lookup->answer.send(std::move(cookies));
        },
        new Lookup{std::move(tx)});
  });
  if (!sent) return error("the application is closing");
  auto got = rx.recv_timeout(std::chrono::seconds(10));
  if (!got.ok()) return error("the cookie lookup did not answer in time");
  return std::move(*got.value);
}

std::optional<Url> PageView::url() const { return backend_->url.copy(); }

Status PageView::set_zoom(double factor) const {
  return gtk::status_of(gtk::with_view<bool>(backend_, [factor](WebKitWebView* view) -> Result<bool> {
    webkit_web_view_set_zoom_level(view, factor);
    return true;
  }));
}

Status PageView::navigate(const Url& url) const {
  return gtk::status_of(
      gtk::with_view<bool>(backend_, [text = url.text()](WebKitWebView* view) -> Result<bool> {
        webkit_web_view_load_uri(view, text.c_str());
        return true;
      }));
}

namespace gtk {
namespace {

struct SnapshotJob {
  Rect rect;
  double width;
  std::function<void(std::optional<std::string>)> done;
};

// The crop of the visible part of the view, scaled to the asked width and
// encoded as JPEG; none when the rectangle lies outside the picture.
std::optional<std::string> encode_snapshot(cairo_surface_t* surface, const SnapshotJob& job) {
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(surface, &sx, &sy);
  int surface_w = cairo_image_surface_get_width(surface);
  int surface_h = cairo_image_surface_get_height(surface);
  auto covered = picture_crop(job.rect, sx, sy, surface_w, surface_h);
  if (!covered) return std::nullopt;
  auto [x, y, w, h] = *covered;
  cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(crop);
  // The surface's own scale is undone: the crop is in its pixels.
  cairo_surface_set_device_scale(surface, 1, 1);
  cairo_set_source_surface(cr, surface, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(crop, 0, 0, w, h);
  cairo_surface_destroy(crop);
  if (!pixbuf) return std::nullopt;
  int out_w = std::max(1, static_cast<int>(std::lround(job.width)));
  int out_h = std::max(1, static_cast<int>(std::lround(double(h) * out_w / w)));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, out_w, out_h, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  if (!scaled) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  // The encoder's default settings; JPEG has no alpha, which it drops.
  gboolean saved = gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "jpeg", nullptr, nullptr);
  g_object_unref(scaled);
  if (!saved) return std::nullopt;
  std::string jpeg(buffer, size);
  g_free(buffer);
  return jpeg;
}

void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (!surface) {
    if (err) g_error_free(err);
    return job->done(std::nullopt);
  }
  auto jpeg = encode_snapshot(surface, *job);
  cairo_surface_destroy(surface);
  job->done(std::move(jpeg));
}

}  // namespace
}  // namespace gtk

void PageView::snapshot(Rect rect, double width,
                        std::function<void(std::optional<std::string>)> done) const {
  auto v = backend_;
  auto job = std::make_shared<gtk::SnapshotJob>(gtk::SnapshotJob{rect, width, std::move(done)});
  bool sent = gtk::post(v->shell.lock(), [v, job] {
    if (!v->view) return job->done(std::nullopt);
    webkit_web_view_get_snapshot(v->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, gtk::snapshot_ready,
                                 new gtk::SnapshotJob(std::move(*job)));
  });
  // The event loop is gone: nobody is answered, as for a failed picture.
  (void)sent;
}

Status PageView::close() const {
  auto v = backend_;
  return gtk::status_of(gtk::with_view<bool>(v, [v](WebKitWebView* view) -> Result<bool> {
    gtk_widget_destroy(GTK_WIDGET(view));
    v->view = nullptr;
    if (auto shell = v->shell.lock()) {
      std::lock_guard lock(shell->mutex);
      shell->views.erase(v->label);
    }
    return true;
  }));
}

}  // namespace platform
