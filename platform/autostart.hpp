#pragma once
#include <filesystem>
#include <string>

namespace qv::autostart {

// Start at login through an XDG autostart entry: <config dir>/autostart/<product>.desktop, with
// the config dir $XDG_CONFIG_HOME or ~/.config. No extra launch arguments.
std::filesystem::path entry_path();

// Throws CommandError with the system's text when the state cannot be read or changed.
bool is_enabled();
void enable();   // writes the entry for the running program
void disable();  // removes the entry; an absent entry is fine

// The entry's text for a program path (Exec quoted per the desktop-entry rules).
std::string entry_text(const std::string& program);

}  // namespace qv::autostart
