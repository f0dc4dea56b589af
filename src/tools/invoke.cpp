// Command-line driver: reads one invocation per line on standard input,
//   {"id": ANY, "cmd": NAME, "args": {...}}
// sends it through the same dispatcher the app uses and writes one line per answer,
//   {"id": ANY, "ok": VALUE}  or  {"id": ANY, "err": TEXT}
// and one line per event, {"event": NAME, "payload": ...}. At the end of input it waits for
// outstanding asynchronous answers, runs the exit path and exits 0. A command that asks for the
// exit (run_installer) ends reading; answers of commands still running are written first.
//
// Options (for tests and debugging):
//   --opener PROGRAM   use PROGRAM instead of the system opener
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "dispatch.hpp"
#include "exit_path.hpp"
#include "system_commands.hpp"

namespace {

std::mutex g_out_mutex;

// Writes serialised JSON straight to standard output, so a large answer (an upload's body) is
// never held a second time as the text of its line.
class StdoutOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { std::fputc(c, stdout); }
  void write_characters(const char* s, std::size_t length) override { std::fwrite(s, 1, length, stdout); }
};

void print_line(const qv::Json& j) {
  std::lock_guard lock(g_out_mutex);
  // The same text as j.dump(-1, ' ', false, replace): compact, invalid UTF-8 replaced.
  nlohmann::detail::serializer<qv::Json> out(std::make_shared<StdoutOutput>(), ' ',
                                             qv::Json::error_handler_t::replace);
  out.dump(j, false, false, 0);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class DriverApp : public qv::AppHandle {
 public:
  void emit(std::string_view event, const qv::Json& payload) override {
    qv::Json line = qv::Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(line);
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    exit_requested_ = true;
  }
  bool exit_requested(int& code) {
    std::lock_guard lock(mutex_);
    code = exit_code_;
    return exit_requested_;
  }

 private:
  std::mutex mutex_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    --count;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count == 0; });
  }
  // Waits for the answers still to come, for at most `limit`.
  void wait_all_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return count == 0; });
  }
};

// How long an exit asked for by a command waits for the answers of commands still running.
constexpr std::chrono::seconds kExitGrace{10};

[[noreturn]] void finish(int code) {
  qv::run_exit_path();
  // No answer is cut off halfway: the line being written is finished first.
  std::lock_guard lock(g_out_mutex);
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--opener" && i + 1 < argc) {
      qv::set_system_opener_for_testing(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: invoke [--opener PROGRAM] < invocations\n");
      return 2;
    }
  }
  DriverApp app;
  Outstanding outstanding;
  // Lines are parsed as they are read: a large argument (a file's bytes) is never held as a whole
  // line of text next to its parsed value.
  qv::LineInput input(STDIN_FILENO);
  while (!input.at_end()) {
    if (input.rest_of_line_blank()) {
      input.skip_line();
      continue;
    }
    qv::Json req = qv::parse_invocation(input);
    if (req.is_discarded() || !req.is_object()) {
      print_line({{"id", nullptr}, {"err", "malformed invocation line"}});
      continue;
    }
    qv::Json id = req.contains("id") ? req["id"] : qv::Json(nullptr);
    if (!req.contains("cmd") || !req["cmd"].is_string()) {
      print_line({{"id", id}, {"err", "invocation needs a string \"cmd\""}});
      continue;
    }
    qv::Invocation inv;
    inv.cmd = req["cmd"].get<std::string>();
    if (auto args = req.find("args"); args != req.end()) inv.args = std::move(*args);
    inv.app = &app;
    outstanding.add();
    inv.resolver = std::make_shared<qv::Resolver>([id, &outstanding](bool ok, qv::Json value) {
      qv::Json out = qv::Json::object();
      out["id"] = id;
      out[ok ? "ok" : "err"] = std::move(value);
      print_line(out);
      outstanding.done();
    });
    std::string name = inv.cmd;
    auto resolver = inv.resolver;
    if (!qv::dispatch_command(std::move(inv))) resolver->reject(qv::command_not_found_text(name));
    int code = 0;
    if (app.exit_requested(code)) {
      // Commands already running still answer before the process ends.
      outstanding.wait_all_for(kExitGrace);
      finish(code);
    }
  }
  outstanding.wait_all();
  finish(0);
}
