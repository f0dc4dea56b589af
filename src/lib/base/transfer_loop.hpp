#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <functional>

namespace qv {

// The one thread that moves every HTTP transfer of the commands: a libcurl multi handle driven by
// an event loop, so any number of transfers run at once without a thread each, and a slow one
// never holds up another. Created at first use; runs until the process ends.
//
// Everything a transfer calls back (its write, read and header functions, and `done`) runs on the
// loop thread: it must not block for long and must never wait for the loop itself.
class TransferLoop {
 public:
  static TransferLoop& get();

  // Runs `task` on the loop thread, after the tasks posted before it. Any thread.
  void post(std::function<void()> task);

  // Loop thread only: starts the transfer of a prepared easy handle. `done` gets its result once it
  // has ended and the handle is out of the loop (the handle may then be freed).
  void add(CURL* easy, std::function<void(CURLcode)> done);

  bool in_loop_thread() const;

  // Transfers in the loop right now.
  std::size_t running() const;

  struct Impl;

 private:
  TransferLoop();
  Impl* impl_;
};

// Performs a prepared easy handle on the loop and waits for its result: the blocking form, for a
// thread that may wait (never the loop thread).
CURLcode perform_on_loop(CURL* easy);

}  // namespace qv
