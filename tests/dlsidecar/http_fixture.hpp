#pragma once
// A loopback HTTP server for archive downloads. Routes:
//   /len/NAME      the body with Content-Length
//   /chunked/NAME  the body in chunked encoding (no length stated)
//   /trickle/NAME  a stated length, a few bytes, then silence until the client gives up
//   /cut/NAME      a stated length, half of the body, then the connection closes
//   /gate/NAME     a stated length; the first such request gets half of the body and the rest only
//                  once open_gate() is called (gate_held() tells it waits), later ones all at once
//   /redirect/NAME 302 to /len/NAME
//   /bighead/NAME  the body after a head holding one header line of 1 MiB
//   anything else  404 Not Found
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace qv::test {

class ArchiveServer {
 public:
  ArchiveServer() {
    fd_ = listen_loopback();
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { loop(); });
  }
  ~ArchiveServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  void put(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(body);
  }
  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(port_) + route;
  }
  int requests() const { return requests_.load(); }
  bool gate_held() const { return gate_held_.load(); }
  void open_gate() { gate_open_ = true; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++requests_;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  static void send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  static void send_all(int c, const std::string& s) { send_all(c, s.data(), s.size()); }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      req.append(buf, static_cast<std::size_t>(r));
    }
    std::string path;
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    auto route_end = path.find('/', 1);
    std::string route = route_end == std::string::npos ? path : path.substr(0, route_end);
    std::string name = route_end == std::string::npos ? "" : path.substr(route_end + 1);
    std::string body;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(name);
      if (it != files_.end()) {
        body = it->second;
        found = true;
      }
    }
    if (!found) {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    } else if (route == "/redirect") {
      send_all(c, "HTTP/1.1 302 Found\r\nLocation: /len/" + name + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (route == "/len") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      send_all(c, body);
    } else if (route == "/chunked") {
      send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      std::size_t off = 0;
      while (off < body.size()) {
        std::size_t n = std::min<std::size_t>(body.size() - off, 7000);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        send_all(c, head);
        send_all(c, body.data() + off, n);
        send_all(c, "\r\n");
        off += n;
      }
      send_all(c, "0\r\n\r\n");
    } else if (route == "/trickle") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      send_all(c, body.data(), std::min<std::size_t>(body.size(), 10));
      // Silence until the client gives up or the server ends.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        int n = ::poll(&p, 1, 50);
        if (n > 0) {
          ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
        }
      }
    } else if (route == "/gate") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      if (!gate_taken_.exchange(true)) {
        send_all(c, body.data(), body.size() / 2);
        gate_held_ = true;
        while (!gate_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gate_held_ = false;
        send_all(c, body.data() + body.size() / 2, body.size() - body.size() / 2);
      } else {
        send_all(c, body);
      }
    } else if (route == "/bighead") {
      send_all(c, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1u << 20, 'h') + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      send_all(c, body);
    } else if (route == "/cut") {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
      send_all(c, body.data(), body.size() / 2);
    } else {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> gate_taken_{false}, gate_held_{false}, gate_open_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::test
