#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace qv {

boost::asio::thread_pool& task_runtime() {
  // Commands block their worker while they run (a transfer, a publish run), so keep room for
  // several at once beyond the core count.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace qv
