#pragma once
// The command bridge: a page call is admitted by the access table, then
// handed to a component's handler or to the program's dispatcher, and
// answered exactly once through its Responder.
//
// Every call settles: with its result, the command's error text, the
// argument error, "Command {} not allowed by ACL" or "Command {} not found".
// A Responder whose last copy is dropped unanswered fails the call too.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/access.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace platform {

class Responder {
 public:
  // `answer` is called once, from whichever thread answers: the JSON result,
  // or the error text the page's promise rejects with.
  using Answer = std::function<void(Result<Json>)>;
  Responder(std::string command, Answer answer);

  void resolve(Json value) const;
  void reject(std::string text) const;
  // Result<Json> or Status-like results straight from a command body.
  void settle(Result<Json> result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  Json args;  // an object; members a command does not name are ignored
  PageWindow window;
  PageView view;
  ShellHandle shell;
  Responder responder;
};

// The bridge's argument error, naming the argument and the command.
std::string argument_error(std::string_view command, std::string_view name,
                           std::string_view expected);

// A named argument of the call: a string, a 64-bit float or a boolean.
template <class T>
Result<T> arg(const Call& call, std::string_view name);
// The same for an argument that may be missing (or null).
template <class T>
Result<std::optional<T>> optional_arg(const Call& call, std::string_view name);

struct Bridge {
  const config::CommandAccess* access = nullptr;
  // The commands of the shell and its components, by name.
  std::map<std::string, std::function<void(Call&)>, std::less<>> components;
  // The program's dispatcher: true when it took the call, false when it
  // does not know the name (the call is then answered "not found").
  std::function<bool(Call&)> dispatch;
};

// Admits `call` by command, window label, view label and the view's current
// URL, then routes it. Runs on the main thread.
void handle_call(const Bridge& bridge, Call call);

}  // namespace platform
