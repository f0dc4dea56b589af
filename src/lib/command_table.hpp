#pragma once
#include <functional>
#include <span>
#include <string_view>

#include "args.hpp"
#include "base/app_handle.hpp"
#include "base/json.hpp"

namespace qv {

enum class CommandMode { Sync, Async };

// How a command that answers later delivers its answer, once: ok with the JSON value, or not ok
// with the failure text as a JSON string.
using Reply = std::function<void(bool ok, Json value)>;

// One row of the command table. `run` reads the arguments in table order through the reader,
// calls the command and returns its JSON answer; a failure is thrown as CommandError.
// An asynchronous command either has `run`, which the dispatcher runs on a thread of its own (a
// long sequential job), or `start`, which it calls on the transfer loop: `start` reads the
// arguments (throwing as `run` does), starts the work without waiting for it and answers through
// the reply when the work ends.
struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  Json (*run)(const ArgReader& args, AppHandle& app);
  void (*start)(const ArgReader& args, AppHandle& app, Reply reply) = nullptr;
};

// The table, sorted by name length and then name (the dispatcher's match order).
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace qv
