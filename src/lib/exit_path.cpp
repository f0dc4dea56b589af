#include "exit_path.hpp"

#include <atomic>
#include "dlsidecar/sidecar.hpp"
// @exit-includes

namespace qv {

void run_exit_path() {
  static std::atomic<bool> ran{false};
  if (ran.exchange(true)) return;
  try {
    stop_sidecar();
  } catch (...) {
    // the exit goes on whatever the stop answers
  }
  // @exit-steps
}

}  // namespace qv
