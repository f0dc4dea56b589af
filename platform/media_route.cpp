/*
 * Serves files over HTTP from a loopback listener run by two threads. start() arms the accept loop
 * and then the threads; an accepted socket becomes a Session, kept alive by the shared pointer its
 * pending handler holds. A session cycles through read and answer, then sends either a bodiless
 * head or a header followed by chunks until the range is done, and finished() reads the next
 * request or closes. Sessions share State for the scope, the token and the connection count, so
 * State has to outlive them.
 */
#include "media_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "asset_range.hpp"
#include "base/cloexec_net.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kChunk = 256u << 10;
constexpr int kMaxConnections = 64;
// Covers the wait for a request's header, so an idle keep-alive connection ends by it as well.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Restarted when a chunk is written, so it limits one stalled write and not the whole transfer.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; nothing for a broken escape.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" i is 1, and 1 + 2 reaches the size 3, so it
    // is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

struct MediaRoute::State {
  std::string scope;
  std::string token;
  std::atomic<int> connections{0};  // outlives the sessions the io context still holds
  std::uint16_t port = 0;
  bool started = false;
  net::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MediaRoute::State& state) : stream_(std::move(socket)), state_(state) {
    ++state_.connections;
  }
  ~Session() { --state_.connections; }

  void read() {
    // A Beast parser takes a single message, so it is made anew per request; buffer_ stays,
    // because it may already hold bytes of the next one.
    parser_.emplace();
    parser_->header_limit(16u << 10);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

 private:
  // A response without a body (refusals, HEAD); `length` is the Content-Length it announces.
  void send_head(http::status status, http::fields extra, std::uint64_t length) {
    auto res = std::make_shared<http::response<http::empty_body>>(status, 11);
    for (const auto& f : extra) res->set(f.name_string(), f.value());
    res->content_length(length);
    res->keep_alive(keep_alive_);
    stream_.expires_after(kWriteTimeout);
    // async_write keeps a reference to the message, so the handler holds res until the write is
    // over.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->finished(ec);
    });
  }

  void refuse(http::status status) { send_head(status, {}, 0); }

  void answer() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    // /<token>/<path>; a query is not part of the path.
    std::string_view target(req.target().data(), req.target().size());
    if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (!target.starts_with('/')) return refuse(http::status::not_found);
    target.remove_prefix(1);
    size_t slash = target.find('/');
    // Checked before the method and the path, so a request without the token gets the same 404
    // whatever it asks for.
    if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), state_.token))
      return refuse(http::status::not_found);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      http::fields allow;
      allow.set(http::field::allow, "GET, HEAD");
      return send_head(http::status::method_not_allowed, std::move(allow), 0);
    }
    std::optional<std::string> path = percent_decoded(target.substr(slash + 1));
    // Judges the decoded path, the same string that is opened below, so an escaped segment such as
    // %2e%2e is seen in its real form.
    if (!path || !local_path_allowed(state_.scope, *path)) return refuse(http::status::forbidden);

    UniqueFd fd;
    struct stat st {};
    if (open_regular(*path, O_RDONLY, 0, fd, &st) != 0) return refuse(http::status::not_found);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    http::fields head;
    head.set(http::field::content_type, local_content_type(fd.get(), *path));
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::cache_control, "no-store");

    http::status status = http::status::ok;
    // Both ends are inclusive. For an empty file size - 1 would wrap around, so the end is 0 and
    // the length is set to 0 separately.
    ByteRange range{0, size == 0 ? 0 : size - 1};
    auto range_header = req.find(http::field::range);
    if (range_header != req.end()) {
      std::optional<ByteRange> r =
          parse_byte_range(std::string_view(range_header->value().data(), range_header->value().size()), size);
      if (!r) {
        head.set(http::field::content_range, fmt::format("bytes */{}", size));
        return send_head(http::status::range_not_satisfiable, std::move(head), 0);
      }
      range = *r;
      status = http::status::partial_content;
      head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.start, range.end, size));
    }
    // Bytes 200 to 499 make 499 - 200 + 1 = 300.
    const std::uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
    if (req.method() == http::verb::head || length == 0) return send_head(status, std::move(head), length);

    fd_ = std::move(fd);
    offset_ = range.start;
    remaining_ = length;
    res_.emplace(status, 11);
    for (const auto& f : head) res_->set(f.name_string(), f.value());
    res_->content_length(length);
    res_->keep_alive(keep_alive_);
    res_->body().data = nullptr;
    // No data yet but more to come: the header can go out alone, and next_chunk then supplies the
    // body.
    res_->body().more = true;
    serializer_.emplace(*res_);
    stream_.expires_after(kWriteTimeout);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->next_chunk();
    });
  }

  // Alternates one read and one write, so chunk_ is not touched while a write still uses it. With
  // full reads, 600000 bytes go out as 262144, 262144 and 75712, and a fourth call ends the
  // message.
  void next_chunk() {
    if (remaining_ == 0) {
      res_->body().data = nullptr;
      res_->body().more = false;
      http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->fd_.reset();
        self->finished(ec);
      });
      return;
    }
    chunk_.resize(kChunk);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunk));
    ssize_t n;
    do {
      n = ::pread(fd_.get(), chunk_.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    // The file shrank or cannot be read: the announced length cannot be kept, so the connection ends.
    if (n <= 0) return close();
    offset_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    res_->body().data = chunk_.data();
    res_->body().size = static_cast<std::size_t>(n);
    res_->body().more = true;
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // need_buffer is how Beast reports that the chunk was consumed while more is set; it asks
      // for the next one and is no failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->close();
      self->next_chunk();
    });
  }

  void finished(beast::error_code ec) {
    if (ec || !keep_alive_) return close();
    // The serializer refers to res_, so it goes first; the member order below gives the same order
    // on destruction.
    serializer_.reset();
    res_.reset();
    read();
  }

  // Starts no new operation, so the session is destroyed once the handlers holding it are gone.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  MediaRoute::State& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  bool keep_alive_ = false;
  UniqueFd fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<char> chunk_;
  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
};

}  // namespace

void MediaRoute::State::accept() {
  // A strand per connection keeps one session's handlers from running on both threads at once.
  async_accept_cloexec(*acceptor, net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    // The loop ends here; re-arming a closed acceptor would just fail again.
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      // One accept is pending at a time, so the count cannot rise between this check and the new
      // Session. It may fall from another thread, hence the atomic.
      if (connections.load() >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->read();
      }
    }
    accept();
  });
}

MediaRoute::MediaRoute(std::string scope, std::string token) : state_(std::make_unique<State>()) {
  state_->scope = std::move(scope);
  state_->token = std::move(token);
}

MediaRoute::~MediaRoute() { stop(); }

void MediaRoute::start() {
  State& s = *state_;
  if (s.started) return;
  s.acceptor.emplace(s.io);
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  // Close-on-exec, as every connection it accepts: no program the app starts holds the route.
  open_cloexec(*s.acceptor, endpoint.protocol());
  s.acceptor->set_option(net::socket_base::reuse_address(true));
  s.acceptor->bind(endpoint);
  s.acceptor->listen();
  s.port = s.acceptor->local_endpoint().port();
  s.started = true;
  // Goes before the threads, because run() returns at once when the context has no work.
  s.accept();
  for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

void MediaRoute::stop() {
  State& s = *state_;
  if (!s.started) return;
  // Makes run() return without waiting for pending operations. The joins come before the acceptor
  // is closed, so no handler uses it meanwhile; call this from outside those threads.
  s.io.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  s.threads.clear();
  beast::error_code ignored;
  s.acceptor->close(ignored);
  s.started = false;
  s.port = 0;
}

std::string MediaRoute::base() const {
  if (!state_->started) return {};
  return fmt::format("http://127.0.0.1:{}/{}/", state_->port, state_->token);
}

std::uint16_t MediaRoute::port() const { return state_->port; }

}  // namespace qv
