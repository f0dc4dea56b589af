#include "lifecycle.hpp"

#include "exit_path.hpp"

namespace qv {

bool on_window_event(Shell& shell, std::string_view label, WindowEvent event) {
  if (event != WindowEvent::CloseRequested || label != kMainWindow) return false;
  try {
    shell.hide_window(label);
  } catch (...) {
    // the window stays as it is
  }
  return true;
}

void on_run_event(Shell&, RunEvent event) {
  if (event == RunEvent::Exit) run_exit_path();
}

}  // namespace qv
