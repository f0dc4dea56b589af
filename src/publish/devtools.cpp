/*
 * Drives a browser over its DevTools WebSocket: it finds the socket's address by HTTP, connects on
 * loopback and exchanges JSON commands and replies matched by id. DevtoolsClient::call registers a
 * promise under a new id, posts the text to the drain thread and blocks until the reply, a timeout
 * or a disconnect. After connect, that one thread does all socket reads and writes, so start_drain
 * must run before a call can be answered. Page builds on call, adding its session id for page
 * commands, while the target functions address the browser itself.
 */
#include "publish/devtools.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/cloexec_net.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"

namespace qv::publish {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// What a waiting call receives: result counts when ok is true, error when it is false.
struct Reply {
  bool ok = false;
  Json result;
  std::string error;
};

// A version answer is a few hundred bytes; refuse to buffer anything absurd.
std::size_t collect_capped(char* data, std::size_t size, std::size_t n, void* user) {
  // Returning 0 for a non-empty chunk makes libcurl end the transfer with a write error, so
  // crossing 1 MiB turns into a ClientError in get_loopback.
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

struct WsTarget {
  std::string host_header;  // authority as the browser announced it
  std::string port;
  std::string path;
};

WsTarget parse_ws_url(const std::string& ws_url, const std::string& fallback_port) {
  constexpr std::string_view scheme = "ws://";
  if (ws_url.rfind(scheme, 0) != 0) throw ClientError("不支持的调试地址：" + ws_url);
  std::string rest = ws_url.substr(scheme.size());
  auto slash = rest.find('/');
  WsTarget t;
  t.host_header = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = t.host_header.rfind(':');
  // A colon inside IPv6 brackets is not a port separator: "[::1]:9222" gives 9222, while "[::1]"
  // takes the fallback port.
  auto bracket = t.host_header.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    t.port = t.host_header.substr(colon + 1);
  } else {
    t.port = fallback_port;
  }
  // The length and digit tests come first so that std::stoul only sees one to five digits and
  // cannot throw; the range test then leaves 1 to 65535, which fits the cast in connect.
  if (t.port.empty() || t.port.size() > 5 || t.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(t.port) == 0 || std::stoul(t.port) > 65535) {
    throw ClientError("不支持的调试地址：" + ws_url);
  }
  return t;
}

std::string port_of(const std::string& http_url) {
  // "http://127.0.0.1:<port>/json/version"
  auto start = http_url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = http_url.find('/', start);
  std::string authority = http_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto colon = authority.rfind(':');
  return colon == std::string::npos ? "80" : authority.substr(colon + 1);
}

// Joins the message and its detail, so "Invalid parameters" with data "url missing" reads "Invalid
// parameters: url missing". Data that is not a string is ignored, and an error with neither text
// is shown as its raw JSON, so the result is not blank.
std::string error_text(const Json& error) {
  std::string text;
  if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
  if (auto d = error.find("data"); d != error.end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
    text += text.empty() ? d->get<std::string>() : ": " + d->get<std::string>();
  }
  if (text.empty()) text = error.dump();
  return text;
}

}  // namespace

std::string get_loopback(const std::string& url, std::chrono::milliseconds timeout) {
  CurlHandle curl = make_curl();
  if (!curl) throw ClientError("无法初始化 HTTP 客户端");
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string turns proxies off, even those set in the environment, which could not
  // reach this machine's loopback.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // This limit covers the whole transfer, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_capped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw ClientError(curl_error_text(rc, errbuf));
  return body;
}

// Everything the callers and the drain thread share. The mutex guards pending, closed and
// close_reason; the socket, buffer and outbox belong to the drain thread once connect is done. The
// drain task holds its own shared_ptr, so the state can outlive the client.
struct DevtoolsClient::State {
  net::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;  // touched on the drain thread only

  std::mutex mutex;
  // Calls awaiting a reply, by message id. Whoever removes an entry under the mutex alone decides
  // its outcome, so a promise is not set twice.
  std::unordered_map<std::int64_t, std::shared_ptr<std::promise<Reply>>> pending;
  bool closed = false;
  std::string close_reason;
  // Mirrors closed, so the drain thread can test it without taking the mutex.
  std::atomic<bool> closed_flag{false};
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> drain_started{false};

  // Marks the connection closed and fails every call still waiting. Any thread; idempotent.
  void shut(const std::string& reason) {
    std::unordered_map<std::int64_t, std::shared_ptr<std::promise<Reply>>> waiting;
    {
      std::lock_guard lock(mutex);
      // Closing and taking the waiters happen under the lock that call holds to register: a call
      // is either in the swapped map and failed below, or sees closed and throws.
      if (closed) return;
      closed = true;
      closed_flag = true;
      close_reason = reason;
      waiting.swap(pending);
    }
    // Done after the lock is released, so a woken caller does not run into a mutex still held
    // here.
    for (auto& [id, p] : waiting) p->set_value(Reply{false, {}, "浏览器连接已断开：" + reason});
  }

  // Drain thread: the connection broke.
  void broken(const beast::error_code& ec) {
    // Shut before closing the socket: closing cancels the other outstanding operation, whose
    // handler comes back here, and the first reason must be the one kept.
    shut(ec.message());
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void read_next() {
    if (closed_flag) return;
    ws.async_read(buffer, [this](const beast::error_code& ec, std::size_t) {
      if (ec) {
        broken(ec);
        return;
      }
      on_message(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so the handled message has to go before the next read or
      // the two would run together.
      buffer.consume(buffer.size());
      read_next();
    });
  }

  // A reply goes to its waiting caller; events and replies nobody waits for are dropped.
  void on_message(const std::string& text) {
    Json msg = parse_json(text);
    if (msg.is_discarded() || !msg.is_object()) return;
    auto id_it = msg.find("id");
    // Events carry no id, which is how they are told from replies.
    if (id_it == msg.end() || !id_it->is_number_integer()) return;
    std::shared_ptr<std::promise<Reply>> p;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id_it->get<std::int64_t>());
      if (it == pending.end()) return;
      p = std::move(it->second);
      pending.erase(it);
    }
    if (auto err = msg.find("error"); err != msg.end()) {
      p->set_value(Reply{false, {}, error_text(*err)});
    } else if (auto res = msg.find("result"); res != msg.end()) {
      p->set_value(Reply{true, std::move(*res), {}});
    } else {
      // A reply with neither error nor result still counts as success, with an empty object.
      p->set_value(Reply{true, Json::object(), {}});
    }
  }

  void enqueue(std::string text) {
    if (closed_flag) return;
    outbox.push_back(std::move(text));
    // A size of 1 means nothing was queued, so no write is running. Otherwise the running write's
    // handler picks this text up; the stream allows only one write at a time.
    if (outbox.size() == 1) write_next();
  }

  void write_next() {
    // The write reads straight from the front string, which must stay in place until the handler
    // pops it. Adding to the back of a deque does not move it.
    ws.async_write(net::buffer(outbox.front()), [this](const beast::error_code& ec, std::size_t) {
      if (ec) {
        broken(ec);
        outbox.clear();
        return;
      }
      outbox.pop_front();
      if (!outbox.empty()) write_next();
    });
  }
};

DevtoolsClient::DevtoolsClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Releases callers and stops the drain; the task may still be finishing on its own copy of the
// state.
DevtoolsClient::~DevtoolsClient() { abort(); }

// Blocks the calling thread through three steps, each limited to 10 seconds: the HTTP query, the
// TCP connection and the WebSocket handshake. The client returned is connected but not yet
// reading.
std::unique_ptr<DevtoolsClient> DevtoolsClient::connect(const std::string& version_url) {
  std::string body = get_loopback(version_url, std::chrono::seconds(10));
  Json doc = parse_json(body);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("webSocketDebuggerUrl") ||
      !doc["webSocketDebuggerUrl"].is_string()) {
    throw ClientError("调试端点没有给出 webSocketDebuggerUrl");
  }
  WsTarget target = parse_ws_url(doc["webSocketDebuggerUrl"].get<std::string>(), port_of(version_url));

  auto state = std::make_shared<State>();
  beast::error_code result;
  auto& stream = beast::get_lowest_layer(state->ws);
  // The browser only ever listens on loopback: connect there, whatever host it announced.
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                         static_cast<unsigned short>(std::stoul(target.port)));
  open_cloexec(stream.socket(), endpoint.protocol());
  stream.expires_after(std::chrono::seconds(10));
  stream.async_connect(endpoint, [&](const beast::error_code& ec) {
    if (ec) {
      result = ec;
      return;
    }
    stream.expires_after(std::chrono::seconds(10));
    // A plain client handshake: no Origin header, which the browser would refuse.
    state->ws.async_handshake(target.host_header, target.path,
                              [&](const beast::error_code& hs) { result = hs; });
  });
  // Returns only when no operation is left, so the handlers may refer to locals of this function.
  // Running out of work leaves the context stopped, and without restart the drain's run would
  // return at once.
  state->ioc.run();
  state->ioc.restart();
  if (result) throw ClientError(result.message());
  // The deadline set for the handshake would otherwise still be in force and cut the connection;
  // from here on the WebSocket's own timeout settings apply.
  stream.expires_never();
  state->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // Accepts messages up to 256 MiB, well above the library's default limit, since a reply arrives
  // as one message.
  state->ws.read_message_max(256u << 20);
  state->ws.text(true);
  return std::unique_ptr<DevtoolsClient>(new DevtoolsClient(std::move(state)));
}

// Starts the drain only after connect has returned, because connect runs the same io_context
// itself.
std::unique_ptr<DevtoolsClient> open_client(const std::string& version_url) {
  std::unique_ptr<DevtoolsClient> client;
  try {
    client = DevtoolsClient::connect(version_url);
  } catch (const std::exception& e) {
    fail(std::string("连接浏览器失败：") + e.what());
  }
  client->start_drain();
  return client;
}

void DevtoolsClient::start_drain() {
  // Only the first call starts a reader; a second would put two reads on one stream.
  if (state_->drain_started.exchange(true)) return;
  // The reader has a thread of its own: replies arrive however busy the other commands keep the
  // program.
  auto drain = [st = state_] {
    // Queues the first read before run, which would return immediately with no work to do.
    st->read_next();
    st->ioc.run();
    // Stopped by abort or ended by a broken connection: close the socket and let the cancelled
    // operations finish while this task still holds the state.
    beast::error_code ignored;
    beast::get_lowest_layer(st->ws).socket().close(ignored);
    st->shut("连接已关闭");
    // A stopped context runs no handlers until restarted. poll then runs those that are ready
    // without waiting for more.
    st->ioc.restart();
    st->ioc.poll();
  };
  try {
    run_on_own_thread(std::move(drain));
  } catch (const std::exception& e) {
    // With no reader no reply can come, so calls fail at once with this reason instead of waiting
    // out their timeout.
    state_->shut(e.what());
  }
}

void DevtoolsClient::abort() {
  if (!state_) return;
  // Must be done here as well as in the drain: stopping the context alone would leave blocked
  // callers without an answer until their timeout.
  state_->shut("连接已关闭");
  state_->ioc.stop();
}

// Sends one command and returns its result, or throws ClientError on an error reply, a timeout or
// a lost connection. Several threads may call at once, since ids are atomic and replies may come
// in any order. It must not run on the drain thread, which would then wait for a reply only it can
// read.
Json DevtoolsClient::call(const std::string& method, Json params, const std::string& session_id,
                          std::chrono::milliseconds timeout) {
  std::int64_t id = state_->next_id++;
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  {
    // Registered before the text is posted, so even the fastest reply finds its entry.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw ClientError("浏览器连接已断开：" + state_->close_reason);
    state_->pending.emplace(id, promise);
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  // Selects the attached page; without it the command goes to the browser itself.
  if (!session_id.empty()) msg["sessionId"] = session_id;
  // Invalid UTF-8 in a parameter becomes U+FFFD instead of making dump throw.
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  State* st = state_.get();
  // Runs only inside the drain task, which holds the state while it runs.
  net::post(st->ioc, [st, text = std::move(text)]() mutable { st->enqueue(std::move(text)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard lock(state_->mutex);
    // Erasing the entry settles the race with the drain thread. If it was still there, the call
    // has timed out and a late reply is dropped, though the browser may still carry out the
    // command. The message cuts to whole seconds: 1500 ms reads as 1.
    if (state_->pending.erase(id) > 0) {
      throw ClientError(fmt::format("{} 等待浏览器回复超时（{} 秒）", method,
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    // The reply or the failure arrived just now; fall through to it.
  }
  Reply reply = future.get();
  if (!reply.ok) throw ClientError(reply.error);
  return std::move(reply.result);
}

// ---- Pages ----

Json Page::call(const std::string& method, Json params) {
  return client_->call(method, std::move(params), session_id_, client_->reply_timeout());
}

void Page::navigate(const std::string& url) {
  // A failed navigation comes as a successful reply with errorText, so call does not throw for it.
  // The reply does not mean that the page has finished loading.
  Json r = call("Page.navigate", {{"url", url}});
  if (auto e = r.find("errorText"); e != r.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
    throw ClientError(e->get<std::string>());
  }
}

void Page::bring_to_front() { call("Page.bringToFront"); }

std::string Page::url() {
  // Sent without a session id, as the browser, not the page, is asked about the target.
  Json r = client_->call("Target.getTargetInfo", {{"targetId", target_id_}}, {}, client_->reply_timeout());
  const Json& info = r.at("targetInfo");
  return info.at("url").get<std::string>();
}

Element Page::find_element(const std::string& selector) {
  Json doc = call("DOM.getDocument", {{"depth", 0}});
  std::int64_t root = doc.at("root").at("nodeId").get<std::int64_t>();
  Json found = call("DOM.querySelector", {{"nodeId", root}, {"selector", selector}});
  std::int64_t node = found.value("nodeId", std::int64_t{0});
  // The protocol reports "no match" as node id 0, not as an error.
  if (node == 0) throw ClientError("页面上没有匹配 " + selector + " 的元素");
  // Node ids are tied to the document as last fetched, and each find_element fetches it again; the
  // backend id kept in Element does not depend on that.
  Json desc = call("DOM.describeNode", {{"nodeId", node}});
  return Element{desc.at("node").at("backendNodeId").get<std::int64_t>()};
}

void Page::set_file_input_files(const Element& e, const std::vector<std::string>& files) {
  call("DOM.setFileInputFiles", {{"files", files}, {"backendNodeId", e.backend_node_id}});
}

Json Page::call_function_on(const Element& e, const std::string& function) {
  // A function can only be called on a script object, so the node is first resolved to one; inside
  // the function it is "this".
  Json resolved = call("DOM.resolveNode", {{"backendNodeId", e.backend_node_id}});
  std::string object_id = resolved.at("object").at("objectId").get<std::string>();
  Json r = call("Runtime.callFunctionOn",
                {{"functionDeclaration", function}, {"objectId", object_id}, {"returnByValue", true}});
  if (r.contains("exceptionDetails")) throw ClientError("脚本执行出错");
  // A function that returns undefined has no "value" in its result, which gives a null Json.
  return r.value("result", Json::object()).value("value", Json());
}

void Page::scroll_into_view(const Element& e) { call("DOM.scrollIntoViewIfNeeded", {{"backendNodeId", e.backend_node_id}}); }

// Clicks the centre of the first usable quad. Scrolling comes first because the quads are relative
// to the viewport and would be out of date after it.
void Page::click(const Element& e) {
  scroll_into_view(e);
  Json quads = call("DOM.getContentQuads", {{"backendNodeId", e.backend_node_id}}).value("quads", Json::array());
  for (const auto& q : quads) {
    if (!q.is_array() || q.size() != 8) continue;
    double x = 0, y = 0;
    // A quad is four x, y corner pairs. For 10,20 110,20 110,60 10,60 the sums are 240 and 160, so
    // the click lands at 60, 40.
    for (int i = 0; i < 8; i += 2) {
      x += q[i].get<double>();
      y += q[i + 1].get<double>();
    }
    x /= 4;
    y /= 4;
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    call("Input.dispatchMouseEvent",
         {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
    call("Input.dispatchMouseEvent",
         {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
    return;
  }
  throw ClientError("元素不可见，无法点击");
}

// Returns the protocol's result object, with its type and value, not the bare value that
// call_function_on gives.
Json Page::evaluate(const std::string& expression) {
  Json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (auto ex = r.find("exceptionDetails"); ex != r.end()) {
    // The text is often just "Uncaught"; the exception's description, when present, says what went
    // wrong and replaces it.
    std::string text = ex->value("text", std::string("脚本执行出错"));
    if (auto exc = ex->find("exception"); exc != ex->end()) {
      if (auto d = exc->find("description"); d != exc->end() && d->is_string()) text = d->get<std::string>();
    }
    throw ClientError(text);
  }
  return r.value("result", Json::object());
}

// Inserts the text in one go, without key events, so handlers waiting for keydown do not see it.
void Page::insert_text(const std::string& text) { call("Input.insertText", {{"text", text}}); }

void Page::press_enter() {
  Json key = {{"type", "keyDown"},       {"key", "Enter"},          {"code", "Enter"},
              {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13}, {"text", "\r"}};
  // The key-up goes out even when the key-down failed; the first failure is reported afterwards.
  std::optional<ClientError> failure;
  for (const char* type : {"keyDown", "keyUp"}) {
    key["type"] = type;
    try {
      call("Input.dispatchKeyEvent", key);
    } catch (const ClientError& e) {
      // Only the first failure is kept, so a failed key-up does not hide the key-down's error.
      if (!failure) failure = e;
    }
  }
  if (failure) throw *failure;
}

// Makes the round trip for its own sake: the list is discarded and a ClientError ignored.
void fetch_targets(DevtoolsClient& client) {
  try {
    client.call("Target.getTargets", Json::object(), {}, client.reply_timeout());
  } catch (const ClientError&) {
  }
}

std::vector<std::string> list_page_targets(DevtoolsClient& client) {
  Json r = client.call("Target.getTargets", Json::object(), {}, client.reply_timeout());
  std::vector<std::string> pages;
  for (const auto& info : r.value("targetInfos", Json::array())) {
    // Other kinds of target, such as workers, are left out.
    if (info.value("type", std::string()) == "page") pages.push_back(info.value("targetId", std::string()));
  }
  return pages;
}

Page attach_page(DevtoolsClient& client, const std::string& target_id) {
  // With flatten, the page's messages share this connection and are told apart by the session id
  // returned here.
  Json r = client.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {},
                       client.reply_timeout());
  return Page(client, target_id, r.at("sessionId").get<std::string>());
}

Page new_page(DevtoolsClient& client, const std::string& url) {
  // The browser starts loading the url as it creates the target, so loading may be under way
  // before the page is attached.
  Json r = client.call("Target.createTarget", {{"url", url}}, {}, client.reply_timeout());
  return attach_page(client, r.at("targetId").get<std::string>());
}

}  // namespace qv::publish
