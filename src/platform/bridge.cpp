/*
 * Routes page commands and answers each one at most once. Every copy of a Responder shares one
 * State: the first settle calls the answer and marks it done, later ones are dropped, and when the
 * last copy goes the State's destructor fails a call nobody answered. `arg` and `optional_arg`
 * read one named member of the call's arguments, check its JSON type and turn a mismatch into the
 * bridge's argument error. `handle_call` checks the access table first, then tries the component
 * commands by name, then the program's dispatcher, and otherwise rejects the call as not found.
 */
#include "platform/bridge.h"

namespace platform {

struct Responder::State {
  std::string command;
  Answer answer;
  std::atomic<bool> done{false};

  void settle(Result<Json> r) {
    // `exchange` returns the old flag, so whichever thread settles first calls `answer`; any later
    // resolve or reject returns without a second answer.
    if (done.exchange(true)) return;  // exactly once
    answer(std::move(r));
  }
  // Runs when the last Responder copy is destroyed; a handler that dropped the call without
  // answering still rejects the page's promise.
  ~State() {
    if (!done.load()) answer(error("Command " + command + " ended without an answer"));
  }
};

Responder::Responder(std::string command, Answer answer)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->answer = std::move(answer);
}

void Responder::resolve(Json value) const { state_->settle(std::move(value)); }
void Responder::reject(std::string text) const { state_->settle(error(std::move(text))); }
void Responder::settle(Result<Json> result) const { state_->settle(std::move(result)); }
bool Responder::answered() const { return state_->done.load(); }

std::string argument_error(std::string_view command, std::string_view name,
                           std::string_view expected) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: expected " + std::string(expected);
}

namespace {
// Only string, double and bool have a name here; the explicit instantiations below are the only
// types `arg` and `optional_arg` are built for.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, double>) return "a number";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
}

template <class T>
bool has_type(const Json& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.is_string();
  if constexpr (std::is_same_v<T, double>) return v.is_number();
  if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
}

const Json* member(const Call& call, std::string_view name) {
  // When the arguments are not an object, every name reads as missing: `arg` then fails with the
  // argument error and `optional_arg` returns empty.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(name));
  return it == call.args.end() ? nullptr : &*it;
}
}  // namespace

template <class T>
Result<T> arg(const Call& call, std::string_view name) {
  const Json* v = member(call, name);
  if (!v || !has_type<T>(*v)) return error(argument_error(call.command, name, type_name<T>()));
  return v->get<T>();
}

template <class T>
Result<std::optional<T>> optional_arg(const Call& call, std::string_view name) {
  const Json* v = member(call, name);
  // A JSON null counts as missing, but a present value of the wrong type is an error rather than
  // an empty optional.
  if (!v || v->is_null()) return std::optional<T>();
  if (!has_type<T>(*v)) return error(argument_error(call.command, name, type_name<T>()));
  return std::optional<T>(v->get<T>());
}

// The templates are defined only in this file, so other callers link only against these six
// instantiations; any other T is left undefined at link time.
template Result<std::string> arg<std::string>(const Call&, std::string_view);
template Result<double> arg<double>(const Call&, std::string_view);
template Result<bool> arg<bool>(const Call&, std::string_view);
template Result<std::optional<std::string>> optional_arg<std::string>(const Call&,
                                                                      std::string_view);
template Result<std::optional<double>> optional_arg<double>(const Call&, std::string_view);
template Result<std::optional<bool>> optional_arg<bool>(const Call&, std::string_view);

void handle_call(const Bridge& bridge, Call call) {
  auto page = call.view.url();
  // A view with no page yet has no origin to admit.
  if (!page || !bridge.access ||
      !bridge.access->admit(call.command, call.window.label(), call.view.label(), *page)) {
    // A missing access table rejects every call as well.
    call.responder.reject(config::not_allowed_text(call.command));
    return;
  }
  // Component commands are looked up before the dispatcher, so a component name hides a program
  // command of the same name.
  if (auto it = bridge.components.find(call.command); it != bridge.components.end()) {
    it->second(call);
    return;
  }
  // No dispatcher, or one that returns false, gives the "not found" answer.
  if (!bridge.dispatch || !bridge.dispatch(call))
    call.responder.reject(config::not_found_text(call.command));
}

}  // namespace platform
