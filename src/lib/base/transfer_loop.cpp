/*
 * Runs libcurl transfers on one detached thread and hands work to it through a queue. A posted
 * task runs on that thread and may add an easy handle; the loop drives it, and when libcurl
 * reports its end, the handle is taken out and its callback called with the result. The queue is
 * guarded by a mutex, while the map of callbacks has no lock because only the loop thread touches
 * it.
 */
#include "base/transfer_loop.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv {

struct TransferLoop::Impl {
  CURLM* multi = nullptr;
  std::thread::id thread_id;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  std::unordered_map<CURL*, std::function<void(CURLcode)>> transfers;  // loop thread only
  // Mirrors transfers.size(), so that running() can be asked from any thread without reading the
  // unlocked map.
  std::atomic<std::size_t> count{0};

  void run() {
    for (;;) {
      std::deque<std::function<void()>> ready;
      {
        std::lock_guard lock(mutex);
        // Taking the whole queue keeps the lock short and lets a task post another without
        // deadlock; the new one waits for the next round.
        ready.swap(tasks);
      }
      for (auto& task : ready) {
        // A task that throws must not end the loop every transfer depends on.
        try {
          task();
        } catch (...) {
        }
      }
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Both values are copied out before finish, since removing the handle invalidates msg.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        finish(easy, result);
      }
      // Wakes for socket activity, libcurl's own timers (stall checks, connect time-outs) and
      // posted tasks; the bound only limits how long a missed wake-up could go unnoticed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void finish(CURL* easy, CURLcode result) {
    curl_multi_remove_handle(multi, easy);
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    // The callback leaves the map before it is called, so it may free the handle or add it again
    // without disturbing the entry being finished.
    auto done = std::move(it->second);
    transfers.erase(it);
    count = transfers.size();
    try {
      done(result);
    } catch (...) {
    }
  }
};

TransferLoop::TransferLoop() : impl_(new Impl) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw std::runtime_error("failed to initialise the HTTP client");
  std::promise<void> started;
  auto ready = started.get_future();
  // The loop lives as long as the process: transfers may still be running at exit.
  std::thread([impl = impl_, &started] {
    impl->thread_id = std::this_thread::get_id();
    started.set_value();
    impl->run();
  }).detach();
  // The thread uses the local promise by reference, and in_loop_thread needs thread_id, so the
  // constructor must not return before both are done with.
  ready.wait();
}

TransferLoop& TransferLoop::get() {
  // Never deleted, because the detached thread goes on using it until the process ends.
  static TransferLoop* loop = new TransferLoop();
  return *loop;
}

void TransferLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  curl_multi_wakeup(impl_->multi);
}

void TransferLoop::add(CURL* easy, std::function<void(CURLcode)> done) {
  CURLMcode rc = curl_multi_add_handle(impl_->multi, easy);
  if (rc != CURLM_OK) {
    // A refused handle never enters the map; its callback runs at once, inside add.
    done(CURLE_FAILED_INIT);
    return;
  }
  impl_->transfers.emplace(easy, std::move(done));
  impl_->count = impl_->transfers.size();
}

bool TransferLoop::in_loop_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

std::size_t TransferLoop::running() const { return impl_->count.load(); }

CURLcode perform_on_loop(CURL* easy) {
  TransferLoop& loop = TransferLoop::get();
  // Waiting here on the loop thread would block the very thread that has to deliver the answer.
  if (loop.in_loop_thread()) throw std::logic_error("perform_on_loop called on the transfer loop");
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto result = std::make_shared<std::promise<CURLcode>>();
  auto answer = result->get_future();
  loop.post([&loop, easy, result] { loop.add(easy, [result](CURLcode rc) { result->set_value(rc); }); });
  return answer.get();
}

}  // namespace qv
