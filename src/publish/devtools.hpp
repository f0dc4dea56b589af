#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qv::publish {

// A failure of the remote-debugging client: the browser's error message, a time-out, or a
// broken connection. Its text is what the flow passes on.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& text) : std::runtime_error(text) {}
};

inline constexpr std::chrono::milliseconds kReplyTimeout{30000};

// One browser-level remote-debugging connection over a WebSocket.
//
// Replies arrive only while the connection is drained: after `connect`, `start_drain` starts the
// task that reads every message, hands replies to their callers by id and discards events, for
// as long as the connection is used. `abort` (also run by the destructor) stops that task and
// drops the connection; nothing in the browser is closed. A call still waiting when the
// connection breaks or is dropped fails at once; the drain task keeps the shared state alive
// until it has finished, so nothing is used after it is freed.
class DevtoolsClient {
 public:
  // Reads "webSocketDebuggerUrl" from the version endpoint and opens the WebSocket on 127.0.0.1.
  static std::unique_ptr<DevtoolsClient> connect(const std::string& version_url);

  ~DevtoolsClient();
  DevtoolsClient(const DevtoolsClient&) = delete;
  DevtoolsClient& operator=(const DevtoolsClient&) = delete;

  // Starts the draining task on a thread of its own (when none can be started, the connection is
  // closed and calls fail at once).
  void start_drain();
  // Stops the draining task and drops the connection. Idempotent.
  void abort();

  // Sends one command and waits for its reply's "result"; throws ClientError.
  Json call(const std::string& method, Json params = Json::object(), const std::string& session_id = {},
            std::chrono::milliseconds timeout = kReplyTimeout);

  // Time-out of every call made through pages of this client (tests shorten it).
  void set_reply_timeout(std::chrono::milliseconds t) { reply_timeout_ = t; }
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }

  struct State;

 private:
  explicit DevtoolsClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::chrono::milliseconds reply_timeout_ = kReplyTimeout;
};

// An element found on a page, kept by its stable backend node id.
struct Element {
  std::int64_t backend_node_id = 0;
};

// A page target with a flat session attached to it.
class Page {
 public:
  Page(DevtoolsClient& client, std::string target_id, std::string session_id)
      : client_(&client), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

  const std::string& target_id() const { return target_id_; }
  Json call(const std::string& method, Json params = Json::object());

  void navigate(const std::string& url);  // fails with the browser's navigation error text too
  void bring_to_front();
  std::string url();
  // The first element matching the selector (DOM.getDocument, DOM.querySelector); throws when
  // the lookup fails or nothing matches.
  Element find_element(const std::string& selector);
  void set_file_input_files(const Element& e, const std::vector<std::string>& files);
  // Runtime.callFunctionOn with the element as `this`; returns the value.
  Json call_function_on(const Element& e, const std::string& function);
  void scroll_into_view(const Element& e);
  // Scrolls into view, then a left click at the centre of the element's first content quad.
  void click(const Element& e);
  // Runtime.evaluate by value; throws when the script raises. Returns the RemoteObject.
  Json evaluate(const std::string& expression);
  void insert_text(const std::string& text);
  // Key-down and key-up of Enter (both sent, each with text "\r"); throws afterwards when either failed.
  void press_enter();

 private:
  DevtoolsClient* client_;
  std::string target_id_;
  std::string session_id_;
};

// GET of an endpoint of the loopback browser: never through a proxy, never redirected, at most
// 1 MiB of answer. Throws ClientError with libcurl's text.
std::string get_loopback(const std::string& url, std::chrono::milliseconds timeout);

// Connects to the browser behind a version endpoint and starts draining. A failure to connect
// is the CommandError "连接浏览器失败：<reason>".
std::unique_ptr<DevtoolsClient> open_client(const std::string& version_url);

// Asks for the browser's targets; the outcome does not matter to callers.
void fetch_targets(DevtoolsClient& client);
// Target ids of the browser's pages, in the browser's order.
std::vector<std::string> list_page_targets(DevtoolsClient& client);
// Attaches a flat session to a target.
Page attach_page(DevtoolsClient& client, const std::string& target_id);
// Opens a new page on a URL and attaches to it.
Page new_page(DevtoolsClient& client, const std::string& url);

}  // namespace qv::publish
