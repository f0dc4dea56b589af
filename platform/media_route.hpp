#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// Local video and audio for the interface's pages, over HTTP on loopback. The webview's media
// engine reads only http(s) and blob addresses, so <video>/<audio> cannot play from the asset
// protocol; this route serves the same files under the same rules.
//
//   GET|HEAD http://127.0.0.1:<port>/<token>/<absolute path, percent-encoded>
//
// Only paths the asset protocol's scope allows, regular files only (a FIFO or device is refused
// without waiting on it), one byte range per request (206, 416 past the end, Accept-Ranges: bytes).
// A request without this launch's token as its first segment gets a bare 404. Connections are
// served on threads of their own, never on the caller's.
class MediaRoute {
 public:
  // `scope`: the asset protocol's path pattern. `token`: the launch's secret (hex).
  MediaRoute(std::string scope, std::string token);
  ~MediaRoute();
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  // Listens on 127.0.0.1 at a port the system picks and starts serving. Throws on failure.
  void start();
  // Stops serving: no request is answered after it returns. Safe to call twice.
  void stop();

  // "http://127.0.0.1:<port>/<token>/" once started, else empty.
  std::string base() const;
  std::uint16_t port() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv
