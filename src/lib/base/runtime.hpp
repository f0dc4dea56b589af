#pragma once
#include <boost/asio/thread_pool.hpp>

namespace qv {

// The shared task runtime of asynchronous commands, created at first use.
boost::asio::thread_pool& task_runtime();

// A separate pool for blocking work (hashing, unpacking) so it never starves the task runtime.
boost::asio::thread_pool& blocking_pool();

}  // namespace qv
