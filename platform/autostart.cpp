/*
 * Turns start at login on and off through one desktop entry, whose presence is the whole state:
 * is_enabled does not look at its content. All three operations take the path from entry_path, so
 * they agree as long as the environment does. Failures of the system calls end in fail.
 */
#include "autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "base/paths.hpp"
#include "identity.hpp"

namespace qv::autostart {

namespace fs = std::filesystem;

namespace {

fs::path config_dir() {
  // A relative XDG_CONFIG_HOME is passed over, as the base directory specification demands, and
  // HOME is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
  fail("could not find the user's configuration folder");
}

// Exec values are double-quoted with ", `, $ and \ escaped; the file format then escapes \ again.
std::string quoted_exec_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // backslash, itself escaped for the string value
      out += c;
    } else if (c == '\\') {
      // One backslash becomes four: quoting doubles it, and the string escape doubles each of the
      // two.
      out += "\\\\\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

fs::path entry_path() { return config_dir() / "autostart" / (std::string(identity::kProductName) + ".desktop"); }

std::string entry_text(const std::string& program) {
  const std::string name(identity::kProductName);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Comment=" + name + " startup script\n"
         "Exec=" + quoted_exec_arg(program) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

bool is_enabled() {
  std::error_code ec;
  // A file that is not there is a plain false; ec is set only when the lookup itself fails.
  bool exists = fs::exists(entry_path(), ec);
  if (ec) fail(os_error_text(ec));
  return exists;
}

void enable() {
  fs::path entry = entry_path();
  try {
    create_dir_all(entry.parent_path());
  } catch (const std::system_error& e) {
    fail(os_error_text(e.code()));
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail(os_error_text(ec));
  fs::path tmp = entry;
  // The temporary file lies in the same folder, so the rename below replaces the entry in one step
  // and a failed write leaves the old entry untouched.
  tmp += ".tmp";
  {
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) fail(os_error_text(errno));
    const std::string text = entry_text(exe.string());
    if (int err = write_all(out.get(), text.data(), text.size())) fail(os_error_text(err));
    // Closed by hand because write errors can surface only here; release keeps UniqueFd from
    // closing the descriptor a second time.
    if (::close(out.release()) != 0) fail(os_error_text(errno));
  }
  fs::rename(tmp, entry, ec);
  if (ec) fail(os_error_text(ec));
}

void disable() {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) fail(os_error_text(ec));
}

}  // namespace qv::autostart
