#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/app_handle.hpp"
#include "base/json.hpp"

namespace qv {

// Carries the answer of one invocation back to the caller, exactly once.
class Resolver {
 public:
  // ok=false: value is the error text. The value is handed over (moved), so a large answer is
  // never copied on its way out.
  using Callback = std::function<void(bool ok, Json value)>;
  explicit Resolver(Callback cb) : cb_(std::move(cb)) {}
  void resolve(Json value) { finish(true, std::move(value)); }
  void reject(const std::string& text) { finish(false, Json(text)); }
  bool answered() const { return done_.load(); }

 private:
  void finish(bool ok, Json v) {
    if (done_.exchange(true)) return;
    Callback cb = std::move(cb_);
    if (cb) cb(ok, std::move(v));
  }
  Callback cb_;
  std::atomic<bool> done_{false};
};

struct Invocation {
  std::string cmd;
  Json args = Json::object();
  std::shared_ptr<Resolver> resolver;
  std::string window = "main";  // label of the calling window
  AppHandle* app = nullptr;     // the application handle; never null when dispatched
};

// Runs one of the application commands. Returns false (without answering) when the name is not
// one of them; the caller then answers "Command <name> not found".
bool dispatch_command(Invocation inv);

// The text the shell answers for a name the dispatcher does not know.
std::string command_not_found_text(const std::string& name);

}  // namespace qv
