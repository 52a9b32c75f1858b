/*
 * Carries a page call from message to reply. dispatch takes a place in a running count, then
 * starts a detached thread that looks the method up in a static table, checks the arguments
 * against its row, runs it and hands the reply to the callback. The count lives in a Tasks object
 * that the threads co-own with the dispatcher, and the destructor blocks until it drops to zero.
 * The App is held by plain pointer, so it must outlive the calls.
 */
#include "app/bridge/dispatcher.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/bridge/settle.h"
#include "app/json/json_codec.h"

namespace vantrelo::bridge {
namespace {

// JSON kinds a parameter accepts. A text parameter takes a string, or null as the empty text.
enum class Param { Text };

// One row of the call table. run may index args without checking, because checkArguments has
// already matched their count and kinds against params.
struct Method {
  std::string_view name;
  std::vector<Param> params;
  Reply (*run)(App& app, Json id, const Json& args);
};

const std::vector<Method>& exportedMethods() {
  static const std::vector<Method> table = {
      {"App.GetServerList",
       {},
       [](App& app, Json id, const Json&) {
         return settleServers(std::move(id), app.GetServerList());
       }},
      {"App.Run",
       {},
       [](App& app, Json id, const Json&) { return settleStatus(std::move(id), app.Run()); }},
      {"App.SConnect",
       {},
       [](App& app, Json id, const Json&) { return settleStatus(std::move(id), app.SConnect()); }},
      {"App.SDisconnect",
       {},
       [](App& app, Json id, const Json&) {
         app.SDisconnect();
         return settleDone(std::move(id));
       }},
      {"App.Validate",
       {Param::Text},
       [](App& app, Json id, const Json& args) {
         // get<std::string>() throws on a null value, so null is turned into empty text before it
         // is reached.
         app.Validate(args[0].is_null() ? std::string() : args[0].get<std::string>());
         return settleDone(std::move(id));
       }},
  };
  return table;
}

Reply reject(Json id, std::string text) { return Reply{std::move(id), nullptr, std::move(text)}; }

// The shell's own rejection when the arguments do not fit the method, or nothing.
std::optional<std::string> checkArguments(const Method& method, const Json& args) {
  std::string name(method.name);
  if (args.size() != method.params.size()) {
    size_t expected = method.params.size();
    return name + ": expected " + std::to_string(expected) +
           (expected == 1 ? " argument, got " : " arguments, got ") + std::to_string(args.size());
  }
  // The counts are equal from here on, so one index serves both args and params. Positions in the
  // text count from one: App.Validate called with [5] is told about argument 1.
  for (size_t i = 0; i < args.size(); ++i) {
    if (method.params[i] == Param::Text && !args[i].is_string() && !args[i].is_null()) {
      return name + ": argument " + std::to_string(i + 1) + " must be a string, got " +
             std::string(json::kindName(args[i]));
    }
  }
  return std::nullopt;
}

Reply handle(App& app, CallMessage call) {
  for (const Method& method : exportedMethods()) {
    if (method.name != call.method) continue;
    if (!call.args.is_array())
      return reject(std::move(call.id), call.method + ": args must be a JSON array");
    if (auto problem = checkArguments(method, call.args))
      return reject(std::move(call.id), *problem);
    try {
      // Passes a copy of the id, so that call.id is still intact for the rejections below when run
      // throws.
      return method.run(app, call.id, call.args);
    } catch (const std::exception& error) {
      return reject(std::move(call.id), call.method + ": " + error.what());
    } catch (...) {
      return reject(std::move(call.id), call.method + ": failed");
    }
  }
  return reject(std::move(call.id), "unknown method: " + call.method);
}

}  // namespace

// Counts the calls still running, so that the destructor can wait for them.
struct Dispatcher::Tasks {
  std::mutex mutex;
  std::condition_variable idle;
  size_t running = 0;

  // Must be paired with one earlier increment: the count is unsigned, and a surplus call would
  // wrap it past zero and leave the destructor waiting.
  void finished() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
};

Dispatcher::Dispatcher(App& app) : app_(app), tasks_(std::make_shared<Tasks>()) {}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(tasks_->mutex);
  tasks_->idle.wait(lock, [this] { return tasks_->running == 0; });
}

std::vector<std::string> Dispatcher::methodNames() const {
  std::vector<std::string> names;
  for (const Method& method : exportedMethods()) names.emplace_back(method.name);
  return names;
}

void Dispatcher::dispatch(CallMessage call, std::function<void(Reply)> reply) {
  bool admitted = false;
  {
    std::lock_guard lock(tasks_->mutex);
    // Test and increment happen under one lock, so two callers cannot both take the last place:
    // with 31 running, one gets in and the next sees 32 and is refused.
    if (tasks_->running < kMaxCallsInFlight) {
      ++tasks_->running;
      admitted = true;
    }
  }
  if (!admitted) {
    try {
      reply(reject(std::move(call.id), kTooManyCalls));
    } catch (...) {
    }
    return;
  }
  Json id = call.id;  // for a rejection if no task can be started
  // reply is copied into the task, since the catch below still needs it when no thread starts.
  // call is moved, and mutable lets the body move it on and clear reply.
  auto task = [tasks = tasks_, app = &app_, call = std::move(call), reply]() mutable {
    Reply answer = handle(*app, std::move(call));
    try {
      reply(std::move(answer));
    } catch (...) {
      // The shell's delivery failed; there is nobody left to tell.
    }
    reply = nullptr;  // let go of the shell's state before the dispatcher may go away
    // Comes last, since the destructor may return once the count reaches zero. The task's own
    // shared reference keeps the mutex alive beyond that.
    tasks->finished();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    // The task never ran, so the place it took is given back here; otherwise the destructor would
    // wait forever.
    tasks_->finished();
    try {
      reply(reject(std::move(id), std::string("bridge: cannot start a task: ") + error.what()));
    } catch (...) {
    }
  }
}

}  // namespace vantrelo::bridge
