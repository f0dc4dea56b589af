#include "exit_path.hpp"

#include <atomic>
// @exit-includes

namespace qv {

void run_exit_path() {
  static std::atomic<bool> ran{false};
  if (ran.exchange(true)) return;
  // @exit-steps
}

}  // namespace qv
