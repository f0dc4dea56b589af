#pragma once
#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace qv {

// Runs a long sequential job (a publish run, a page dump, the companion install) on a thread of
// its own, so it never occupies a slot another command needs. Throws std::system_error when no
// thread can be started.
void run_on_own_thread(std::function<void()> job);

// A separate pool for blocking work (hashing, unpacking), created at first use.
boost::asio::thread_pool& blocking_pool();

}  // namespace qv
