#pragma once
#include <string_view>

#include "base/json.hpp"

namespace qv {

// What the running application offers to commands that take the application handle.
// The window app and the command-line driver each provide one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to the web interface. Callable from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Asks the event loop to end with `code` and returns at once.
  virtual void request_exit(int code) = 0;
};

}  // namespace qv
