#pragma once

namespace qv {

// What every exit of the program passes through once: stops the companion service.
// Failures are ignored; the exit goes on.
void run_exit_path();

}  // namespace qv
