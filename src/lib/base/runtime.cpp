/*
 * Offers two ways to move work off the calling thread.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace qv {

void run_on_own_thread(std::function<void()> job) {
  std::thread([job = std::move(job)] { job(); }).detach();
}

boost::asio::thread_pool& blocking_pool() {
  // hardware_concurrency() may return 0, hence the minimum of two.
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace qv
