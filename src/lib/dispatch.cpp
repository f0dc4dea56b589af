#include "dispatch.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/transfer_loop.hpp"
#include "command_table.hpp"

namespace qv {

namespace {
void run_and_answer(const CommandSpec& spec, const Invocation& inv) {
  try {
    ArgReader reader(spec.name, inv.args);
    inv.resolver->resolve(spec.run(reader, *inv.app));
  } catch (const CommandError& e) {
    inv.resolver->reject(e.what());
  } catch (const std::exception& e) {
    // A command that breaks unexpectedly still answers, with what went wrong.
    inv.resolver->reject(e.what());
  }
}

// A command that answers later: it reads its arguments and starts on the transfer loop, which
// never waits for it.
void start_and_answer_later(const CommandSpec& spec, const Invocation& inv) {
  std::shared_ptr<Resolver> resolver = inv.resolver;
  try {
    ArgReader reader(spec.name, inv.args);
    spec.start(reader, *inv.app, [resolver](bool ok, Json value) {
      if (ok) resolver->resolve(std::move(value));
      else resolver->reject(value.is_string() ? value.get<std::string>() : value.dump());
    });
  } catch (const std::exception& e) {
    resolver->reject(e.what());
  }
}
}  // namespace

std::string command_not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(Invocation inv) {
  const CommandSpec* spec = find_command(inv.cmd);
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::Sync) {
    run_and_answer(*spec, inv);
    return true;
  }
  if (spec->start != nullptr) {
    TransferLoop::get().post([spec, inv = std::move(inv)]() { start_and_answer_later(*spec, inv); });
    return true;
  }
  // A long sequential job runs on a thread of its own: any number of them never hold up another
  // command.
  auto resolver = inv.resolver;
  try {
    run_on_own_thread([spec, inv = std::move(inv)]() { run_and_answer(*spec, inv); });
  } catch (const std::exception& e) {
    resolver->reject(e.what());
  }
  return true;
}

}  // namespace qv
