// The page side of the command bridge, and its native end.
//
// WebKit does not tell which frame sent a script message, and every frame
// can reach a handler of the page's own script world. So the handler lives
// in a private script world ("zarvo-bridge") whose only script is a relay
// injected into the top frame: frames never run code in that world and
// cannot reach the handler at all. The page's invoke function (main world,
// top frame) talks to the relay through DOM events on the top document,
// which a cross-origin frame cannot touch. Only JSON text crosses.
//
// The relay also reports its document's own address, taken in the private
// world where the page cannot change it. A message from a document that
// has already been replaced (a navigation under way) does not match the
// view's current page and is refused.

#include "platform/gtk/backend.h"
#include "platform/log.h"

namespace platform {

namespace gtk {

namespace {

constexpr const char HANDLER[] = "zarvoBridge";
constexpr const char WORLD[] = "zarvo-bridge";

// Main world: window.zarvoInvoke(command, args) -> Promise. A failed call
// rejects with the error text itself.
constexpr const char INVOKE_SCRIPT[] = R"JS((function () {
  'use strict';
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var CE = CustomEvent, P = Promise, parse = JSON.parse, stringify = JSON.stringify;
  var pending = Object.create(null);
  var next = 0;
  listen.call(doc, 'zarvo-bridge-reply', function (e) {
    var reply;
    try { reply = parse(e.detail); } catch (_) { return; }
    var waiting = pending[reply.id];
    if (!waiting) return;
    delete pending[reply.id];
    if (!reply.ok) { waiting[1](reply.error); return; }
    var value;
    try { value = parse(reply.value); } catch (err) { waiting[1](String(err)); return; }
    waiting[0](value);
  });
  function invoke(command, args) {
    return new P(function (resolve, reject) {
      var id = ++next;
      var text;
      try {
        text = stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (err) {
        reject('invalid args for command ' + String(command) + ': ' + String(err && err.message || err));
        return;
      }
      pending[id] = [resolve, reject];
      dispatch.call(doc, new CE('zarvo-bridge-call', { detail: text }));
    });
  }
  Object.defineProperty(window, 'zarvoInvoke', { value: invoke, writable: false, configurable: false, enumerable: false });
})();)JS";

// Private world, top frame only: the relay to the native handler.
constexpr const char RELAY_SCRIPT[] = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.zarvoBridge;
  function reply(o) {
    document.dispatchEvent(new CustomEvent('zarvo-bridge-reply', { detail: JSON.stringify(o) }));
  }
  document.addEventListener('zarvo-bridge-call', function (e) {
    if (typeof e.detail !== 'string') return;
    var call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== 'number') return;
    var id = call.id;
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args, page: location.href })).then(
      function (value) { reply({ id: id, ok: true, value: value }); },
      function (err) { reply({ id: id, ok: false, error: String(err && err.message || err) }); });
  });
})();)JS";

struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers the page on the main thread, exactly once (the Responder sees to
// that), from whichever thread the command ends on.
Responder::Answer answer_on_main(const std::shared_ptr<ShellBackend>& shell,
                                 WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<Pending>(
      Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
  std::weak_ptr<ShellBackend> weak = shell;
  return [weak, pending](Result<Json> result) {
    auto deliver = [pending, result = std::move(result)] {
      if (result) {
        std::string text = write_json(*result);
        JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(
            pending->reply, to_display_text(result.error().message).c_str());
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    };
    auto live = weak.lock();
    if (live && on_main_thread(*live)) deliver();
    else if (live) post(live, std::move(deliver));
    // A loop that is gone has no page left to answer.
  };
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto view = static_cast<std::weak_ptr<ViewBackend>*>(data)->lock();
  auto shell = view ? view->shell.lock() : nullptr;
  auto handle = handle_of(shell);
  if (!view || !handle) {
    webkit_script_message_reply_return_error_message(reply, "the application is closing");
    return TRUE;
  }
  Json call = Json();
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    call = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message");
    return TRUE;
  }
  std::string command = call["cmd"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::object();
  Responder responder(command, answer_on_main(shell, reply, jsc_value_get_context(message)));

  auto current = view->url.copy();
  auto reported = call.contains("page") && call["page"].is_string()
                      ? Url::parse(call["page"].get<std::string>())
                      : error("no page");
  if (!current || !reported || !reported->same_origin(*current)) {
    responder.reject(config::not_allowed_text(command));
    return TRUE;
  }
  std::shared_ptr<WindowBackend> window;
  {
    std::lock_guard lock(shell->mutex);
    if (auto it = shell->windows.find(view->window_label); it != shell->windows.end())
      window = it->second;
  }
  if (!window) {
    responder.reject(config::not_allowed_text(command));
    return TRUE;
  }
  handle_call(shell->bridge, Call{std::move(command), std::move(args), PageWindow(window),
                                  PageView(view), *handle, std::move(responder)});
  return TRUE;
}

void free_view_ref(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<ViewBackend>*>(data);
}

}  // namespace

void install_bridge(const std::shared_ptr<ViewBackend>& view, WebKitUserContentManager* ucm) {
  // The signal first, then the handler (a message could otherwise arrive
  // with nobody listening).
  std::string signal = std::string("script-message-with-reply-received::") + HANDLER;
  g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(message_cb),
                        new std::weak_ptr<ViewBackend>(view), free_view_ref, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, HANDLER, WORLD))
    log_line("shell", "the page bridge could not be registered");

  WebKitUserScript* relay = webkit_user_script_new_for_world(
      RELAY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);
  WebKitUserScript* invoke =
      webkit_user_script_new(INVOKE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, invoke);
  webkit_user_script_unref(invoke);
}

}  // namespace gtk
}  // namespace platform
