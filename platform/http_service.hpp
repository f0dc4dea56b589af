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
// No request waits for ever: once it has been sent, the first byte of the answer must come within
// the answer timeout (kAnswerTimeoutMs, or what the test hook names), and the body then moves under
// the stall rule of our transfers (base/http.hpp); either failure has a Chinese text.
class HttpService {
 public:
  struct Request;
  using ScopeCheck = std::function<bool(std::string_view url)>;
  explicit HttpService(ScopeCheck scope_allows);
  ~HttpService();

  // {"clientConfig": {method, url, headers: [[name, value], ...], data: base64 | null,
  //   connectTimeout: ms | null}} -> resource id. Throws CommandError.
  std::uint64_t fetch(const Json& args);
  // Starts the transfer; answers {status, statusText, url, headers: [[name, value], ...],
  // bodyToken}: the token that claims the body as a stream (claim_body).
  void send(std::uint64_t rid, std::shared_ptr<Resolver> answer);
  // Answers {data: base64, done: bool} with whatever arrived since the last read (waits for some).
  void read_body(std::uint64_t rid, std::shared_ptr<Resolver> answer);
  // Cancels the request; its pending answers fail with "Request cancelled".
  void cancel(std::uint64_t rid);
  // Drops the rest of the body.
  void cancel_body(std::uint64_t rid);

  // The body of a sent request as a stream of bytes, for one reader that does not wait: it reads
  // what has arrived, and is told through `on_ready` (called from any thread, possibly with
  // nothing new) when there may be more to read. Once the body has ended the request is gone;
  // after a failure it stays for `read_body`, which answers the failure's text.
  class BodyReader {
   public:
    BodyReader(std::shared_ptr<Request> request, std::function<void()> forget);
    ~BodyReader();  // drops whatever of the body is still to come
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    enum class State { Bytes, Wait, End, Failed };
    // Copies up to `max` bytes that arrived into `out`, setting `count`: Bytes; or says the body
    // ended (End), failed (Failed, the text in `error`) or has nothing yet (Wait).
    State read(char* out, std::size_t max, std::size_t& count, std::string& error);
    // True when a read would not wait.
    bool ready();
    // Calls `ready` whenever the body moves on (new bytes, its end, a failure), from any thread.
    void on_ready(std::function<void()> ready);

   private:
    std::shared_ptr<Request> request_;
    std::function<void()> forget_;
    bool ended_ = false;
  };
  // Hands the body of request `rid` to a reader; null unless `token` is the request's body token
  // and its head has arrived and no one read of its body yet.
  std::unique_ptr<BodyReader> claim_body(std::uint64_t rid, std::string_view token);

  static constexpr const char* kCancelled = "Request cancelled";

  // How long a sent request may wait for the first byte of its answer.
  static constexpr long kAnswerTimeoutMs = 60'000;
  // Environment variable of the test hook that shortens the answer timeout to the milliseconds it
  // names (a positive whole number), read at each request.
  static constexpr const char* kTestAnswerTimeoutHook = "QV_TEST_HOOK_ANSWER_TIMEOUT_MS";
  // The answer timeout in force.
  static long answer_timeout_ms();
  // "服务器无应答：<seconds> 秒内没有收到任何回复", the failure of a request the timeout ended.
  static std::string no_answer_text(long timeout_ms);

 private:
  std::shared_ptr<Request> find(std::uint64_t rid);
  void forget(std::uint64_t rid);

  ScopeCheck scope_allows_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace qv
