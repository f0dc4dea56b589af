// A loopback server for the interface's fetch: it takes one connection and plays a paced answer
// on it. And the outcome of a fetch step as its resolver hands it over, awaited within a bound.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http.hpp"
#include "http_service.hpp"
#include "loopback.hpp"

namespace qv {

// Takes one connection on `listener` (waiting up to 30 s) and reads the request's head; answers the
// connection, or -1 when none came.
inline int accept_request(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30'000) <= 0) return -1;
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return fd;
}

// One move of a PacedServer: after `pause`, write `bytes` (possibly none).
struct Step {
  std::chrono::milliseconds pause;
  std::string bytes;
};

// Accepts one connection, reads the request head, plays its steps and then ends as `End` says.
class PacedServer {
 public:
  enum class End {
    hold,    // the connection stays open, read, until the client goes away
    close,   // the connection closes at once
    finish,  // the answer ends there (the write side shut); read until the client goes away
  };

  explicit PacedServer(std::vector<Step> steps, End end = End::hold)
      : listener_(listen_loopback()), port_(bound_port(listener_)) {
    thread_ = std::thread([this, steps = std::move(steps), end] { serve(steps, end); });
  }
  // One answer `reply` (possibly nothing) after `delay`.
  explicit PacedServer(std::string reply = {}, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                       End end = End::hold)
      : PacedServer(std::vector<Step>{{delay, std::move(reply)}}, end) {}
  ~PacedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  void serve(const std::vector<Step>& steps, End end) {
    const int fd = accept_request(listener_);
    if (fd < 0) return;
    char buf[4096];
    for (const Step& step : steps) {
      std::this_thread::sleep_for(step.pause);
      for (std::size_t off = 0; off < step.bytes.size();) {
        ssize_t n = ::send(fd, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    if (end == End::finish) ::shutdown(fd, SHUT_WR);
    if (end != End::close) {
      // Bounded: the client gives up long before this.
      pollfd c{fd, POLLIN, 0};
      while (::poll(&c, 1, 30'000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }

  int listener_;
  int port_;
  std::thread thread_;
};

struct Outcome {
  bool ok = false;
  Json value;
};

inline std::shared_ptr<Resolver> resolver_into(std::promise<Outcome>& p) {
  return std::make_shared<Resolver>([&p](bool ok, const Json& v) { p.set_value({ok, v}); });
}

// Bounded per step: a rule that should have ended the wait and did not fails the test here, by
// this outcome, instead of by the test's time-out.
inline Outcome await(std::promise<Outcome>& p, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto f = p.get_future();
  if (f.wait_for(bound) != std::future_status::ready) return {false, Json(fmt::format("no outcome within {} ms", bound.count()))};
  return f.get();
}

}  // namespace qv
