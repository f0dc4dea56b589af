#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dispatch.hpp"

namespace qv {

// The interface's fetch carried out by the native HTTP client. A request lives from `fetch`
// (which checks the URL scope and stores it under a resource id) through `send` (which answers
// with the response head) and `read_body` (one answer per chunk) until its body ends, it fails
// or it is cancelled. Each transfer runs on a thread of its own; answers go through resolvers.
//
// No request waits for ever: while it waits for the first byte of its answer (from the last byte
// of the request that went out), the answer window runs (kAnswerTimeoutMs unless the request names
// its own: a generation may think for minutes); while bytes should be moving (the request's body
// going out, the answer arriving) the stall rule of our transfers runs (base/http.hpp), and only
// then. Each failure has a Chinese text naming the time it waited. A request may also bound its
// answer's size (counted while it arrives, before any list cut) and the whole time from sending
// until the body's last byte; either bound ends the transfer with a Chinese text, so an answer that
// trickles on for ever or never stops growing ends too. The test hook of base/http.hpp scales every
// one of these times (and the clock that watches them) by one factor.
class HttpService {
 public:
  using ScopeCheck = std::function<bool(std::string_view url)>;
  explicit HttpService(ScopeCheck scope_allows);
  ~HttpService();

  // {"clientConfig": {method, url, headers: [[name, value], ...], data: base64 | null,
  //   connectTimeout: ms | null, keepFirst: [{path: [key, ...], max}] | null,
  //   answerTimeout: ms | null, totalTimeout: ms | null, maxBodyBytes: bytes | null}} -> resource id.
  // `keepFirst` names lists of a successful JSON answer that arrive cut to their first `max`
  // entries (json_list_cut.hpp). `answerTimeout` replaces kAnswerTimeoutMs for this request (a
  // request that waits for a generation needs minutes); `totalTimeout` bounds the time from sending
  // to the body's end; `maxBodyBytes` the bytes of the answer's body; `connectTimeout` the time to
  // connect. Throws CommandError.
  std::uint64_t fetch(const Json& args);
  // Starts the transfer; answers {status, statusText, url, headers: [[name, value], ...]}.
  void send(std::uint64_t rid, std::shared_ptr<Resolver> answer);
  // Answers {data: base64, done: bool} with whatever arrived since the last read (waits for some).
  void read_body(std::uint64_t rid, std::shared_ptr<Resolver> answer);
  // Cancels the request; its pending answers fail with "Request cancelled".
  void cancel(std::uint64_t rid);
  // Drops the rest of the body.
  void cancel_body(std::uint64_t rid);

  static constexpr const char* kCancelled = "Request cancelled";

  // How long a sent request may wait for the first byte of its answer.
  static constexpr long kAnswerTimeoutMs = 60'000;
  // How often the clocks of a transfer are looked at while nothing moves.
  static constexpr long kTickMs = 1'000;
  // "服务器无应答：<seconds> 秒内没有收到任何回复", the failure of a request the timeout ended.
  static std::string no_answer_text(long timeout_ms);
  // "服务器回复超时：<seconds> 秒内没有传完", the failure of an answer still arriving at its total time.
  static std::string total_time_text(long timeout_ms);
  // "服务器返回的内容超过 <n> MiB", the failure of an answer larger than its bound.
  static std::string too_large_text(std::uint64_t max_bytes);

  struct Request;

 private:
  std::shared_ptr<Request> find(std::uint64_t rid);
  void forget(std::uint64_t rid);

  ScopeCheck scope_allows_;
  // The open requests. Shared with their transfers, which remove a request once its last answer is
  // out: a transfer that ends after the service is gone finds no table and leaves it alone.
  struct Table {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Request>> requests;
    std::uint64_t next_rid = 1;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace qv
