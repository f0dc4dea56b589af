#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"

namespace qv {

struct TraySpec;

// The running shell as the lifecycle and tray handlers see it. The platform layer implements it;
// every operation may fail by throwing, and the handlers decide whether a failure matters.
class Shell : public AppHandle {
 public:
  virtual bool has_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;

  // Start at login.
  virtual bool autostart_is_enabled() = 0;
  virtual void autostart_enable() = 0;
  virtual void autostart_disable() = 0;

  // Creates the tray icon with its menu; throws when it cannot be created.
  virtual void create_tray(const TraySpec& spec) = 0;
};

inline constexpr std::string_view kMainWindow = "main";

enum class WindowEvent { CloseRequested, Other };

// Called for every window event. Returns true when the shell must not carry out its default
// action (a close request of "main" is turned into hiding the window).
bool on_window_event(Shell& shell, std::string_view label, WindowEvent event);

enum class RunEvent { Ready, ExitRequested, Exit, Other };

// Called for every run event of the loop. Acts on the exit event only: runs the exit path.
void on_run_event(Shell& shell, RunEvent event);

}  // namespace qv
