#pragma once
#include <span>
#include <string_view>

#include "args.hpp"
#include "base/app_handle.hpp"
#include "base/json.hpp"

namespace qv {

enum class CommandMode { Sync, Async };

// One row of the command table. `run` reads the arguments in table order through the reader,
// calls the command and returns its JSON answer; a failure is thrown as CommandError.
struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  Json (*run)(const ArgReader& args, AppHandle& app);
};

// The table, sorted by name length and then name (the dispatcher's match order).
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace qv
