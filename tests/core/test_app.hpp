/*
 * Lets a test run a command and block until its answer arrives, and records the events and exit
 * codes the command sends to the application. call() hands dispatch_command() a resolver that
 * stores the answer under a lock and wakes the caller, so the answer may come from another thread.
 * The wait has no time limit.
 */
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "dispatch.hpp"

namespace qv {

// Records what commands send to the application.
class TestApp : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<int> exit_codes;
};

struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Dispatches one invocation and waits for its answer (synchronous or from the task runtime).
inline Answer call(const std::string& cmd, Json args, AppHandle* app = nullptr) {
  static TestApp default_app;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer a;
  };
  // Shared ownership keeps the mutex, condition variable and answer alive for as long as the
  // resolver exists, even after this function has returned.
  auto shared = std::make_shared<Shared>();
  Invocation inv;
  inv.cmd = cmd;
  inv.args = std::move(args);
  inv.app = app != nullptr ? app : &default_app;
  inv.resolver = std::make_shared<Resolver>([shared](bool ok, const Json& v) {
    std::lock_guard lock(shared->m);
    shared->a = {true, ok, v};
    shared->cv.notify_all();
  });
  if (!dispatch_command(std::move(inv))) return Answer{true, false, Json("Command " + cmd + " not found")};
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->a.answered; });
  return shared->a;
}

}  // namespace qv
