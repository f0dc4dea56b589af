#include "dispatch.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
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
}  // namespace

std::string command_not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(Invocation inv) {
  const CommandSpec* spec = find_command(inv.cmd);
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::Sync) {
    run_and_answer(*spec, inv);
    return true;
  }
  boost::asio::post(task_runtime(), [spec, inv = std::move(inv)]() { run_and_answer(*spec, inv); });
  return true;
}

}  // namespace qv
