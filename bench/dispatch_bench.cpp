// Prints the dispatcher's overhead for a trivial synchronous command: the dispatch alone, and the
// whole path of the command-line driver (parse a line, dispatch, encode the answer line).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/json.hpp"
#include "dispatch.hpp"

namespace {

// Times one command two ways: a ready-made Invocation passed to dispatch_command, and a JSON line
// parsed into an Invocation whose resolver encodes the answer. Both closures run through the same
// batch timer and add to one shared sink, which keeps their results in use and decides the exit
// status. NullApp fills the application handle and drops events and exit requests.
class NullApp : public qv::AppHandle {
 public:
  void emit(std::string_view, const qv::Json&) override {}
  void request_exit(int) override {}
};

// Reads the clock around a whole batch, since it would weigh too much on a single short call. By
// default 31 batches of 20000 calls give 31 averages, and the middle one (index 15) is returned,
// so a few disturbed batches do not shift the result.
template <class F>
double median_ns_per_call(F&& body, int batches = 31, int per_batch = 20000) {
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) body();
    auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / per_batch);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  NullApp app;
  std::size_t sink = 0;
  double dispatch_only = median_ns_per_call([&] {
    // The invocation is moved into the dispatch, so each call builds a new one with its resolver,
    // and that cost is part of the figure.
    qv::Invocation inv;
    inv.cmd = "app_platform";
    inv.app = &app;
    inv.resolver = std::make_shared<qv::Resolver>([&](bool ok, const qv::Json& v) { sink += ok; });
    qv::dispatch_command(std::move(inv));
  });
  const std::string line = R"({"id": 7, "cmd": "app_platform", "args": {}})";
  double driver_path = median_ns_per_call([&] {
    qv::Json req = qv::Json::parse(line);
    qv::Invocation inv;
    inv.cmd = req["cmd"].get<std::string>();
    inv.args = req["args"];
    inv.app = &app;
    // The resolver captures id by reference, so the answer has to arrive before this closure
    // returns.
    qv::Json id = req["id"];
    inv.resolver = std::make_shared<qv::Resolver>([&](bool ok, const qv::Json& v) {
      qv::Json out = qv::Json::object();
      out["id"] = id;
      out[ok ? "ok" : "err"] = v;
      sink += out.dump().size();
    });
    qv::dispatch_command(std::move(inv));
  });
  std::printf("dispatch of a synchronous command (app_platform): median %.0f ns per call\n", dispatch_only);
  std::printf("driver path (parse line, dispatch, encode answer):  median %.0f ns per call\n", driver_path);
  return sink == 0;
}
