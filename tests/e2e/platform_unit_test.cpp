// The platform-independent parts of the running app: tray and window handlers against a recording
// shell, byte ranges of the asset protocol, the path service, the autostart entry and what a page
// may do by where it comes from.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "asset_range.hpp"
#include "autostart.hpp"
#include "lifecycle.hpp"
#include "page_policy.hpp"
#include "path_ops.hpp"
#include "tray.hpp"

namespace qv {
namespace {

// Stands in for the real shell. Window, exit and autostart actions go as text into one list and
// events into another, so a test can compare an exact sequence within each list, but not the order
// between the two. The flags decide what the shell reports and which operations throw.
class FakeShell : public Shell {
 public:
  // Answered for whatever label is asked about.
  bool window_exists = true;
  bool autostart_registered = false;
  // When false the query throws instead of answering false, so a handler can be tested on
  // "unknown" apart from "not registered".
  bool autostart_readable = true;
  bool autostart_writable = true;
  // The throw comes before the record, so a failed hide leaves nothing in `calls`.
  bool hide_fails = false;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, Json>> events;
  // A copy of the spec last given to `create_tray`; it stays default-built until then.
  TraySpec tray;

  void emit(std::string_view e, const Json& p) override { events.emplace_back(std::string(e), p); }
  void request_exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  bool has_window(std::string_view) override { return window_exists; }
  void show_window(std::string_view l) override { calls.push_back("show " + std::string(l)); }
  void unminimize_window(std::string_view l) override { calls.push_back("unminimize " + std::string(l)); }
  void focus_window(std::string_view l) override { calls.push_back("focus " + std::string(l)); }
  void hide_window(std::string_view l) override {
    if (hide_fails) throw std::runtime_error("cannot hide");
    calls.push_back("hide " + std::string(l));
  }
  bool autostart_is_enabled() override {
    // A successful query is not recorded, so `calls` shows just what was changed.
    if (!autostart_readable) throw std::runtime_error("unreadable");
    return autostart_registered;
  }
  void autostart_enable() override {
    // Thrown before the flag and the list are touched, so a failed change leaves both as they
    // were.
    if (!autostart_writable) throw std::runtime_error("read-only");
    autostart_registered = true;
    calls.push_back("enable");
  }
  void autostart_disable() override {
    if (!autostart_writable) throw std::runtime_error("read-only");
    autostart_registered = false;
    calls.push_back("disable");
  }
  void create_tray(const TraySpec& spec) override { tray = spec; }
};

using Calls = std::vector<std::string>;

// The payload is the id without its "nav:" prefix, and a repeated prefix goes too: "nav:nav:/x"
// gives "/x". What follows needs no slash, as "nav:settings" shows.
TEST(E2E_TrayHandlers, NavigationShowsTheWindowThenEmitsThePath) {
  struct Case {
    std::string id;
    std::string payload;
  } cases[] = {{"nav:/download", "/download"}, {"nav:/rewrite", "/rewrite"}, {"nav:settings", "settings"},
               {"nav:nav:/x", "/x"}};
  for (const auto& c : cases) {
    // A new shell for each case, so the exact comparisons below see one click and no leftovers.
    FakeShell shell;
    on_tray_menu(shell, c.id);
    EXPECT_EQ(shell.calls, (Calls{"show main", "unminimize main", "focus main"})) << c.id;
    // Asserted rather than expected, because the next lines index the first event.
    ASSERT_EQ(shell.events.size(), 1u) << c.id;
    EXPECT_EQ(shell.events[0].first, "tray-nav");
    EXPECT_EQ(shell.events[0].second, Json(c.payload));
  }
  // Without a window, none of the three window calls may be made.
  FakeShell no_window;
  no_window.window_exists = false;
  on_tray_menu(no_window, "nav:/download");
  EXPECT_TRUE(no_window.calls.empty());
  EXPECT_EQ(no_window.events.size(), 1u);  // the event still goes out
}

TEST(E2E_TrayHandlers, ItemsWithoutActionAndQuit) {
  FakeShell shell;
  // The empty id belongs here too: it must be ignored like an unknown one.
  for (const char* id : {"title", "quick", "unknown", ""}) on_tray_menu(shell, id);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.events.empty());
  on_tray_menu(shell, "hide");
  on_tray_menu(shell, "quit");
  // Comparing the whole list also shows that the four ids above left nothing in it. Quit goes
  // through the exit request with code 0 and does not hide the window first.
  EXPECT_EQ(shell.calls, (Calls{"hide main", "exit 0"}));
  FakeShell failing;
  failing.hide_fails = true;
  // The shell's exception has to be caught inside the handler.
  EXPECT_NO_THROW(on_tray_menu(failing, "hide"));
}

// The same id is clicked twice and only the shell's state differs: the first click finds false and
// enables, the second finds true and disables.
TEST(E2E_TrayHandlers, AutostartFollowsTheRegistrationReadAtTheClick) {
  FakeShell shell;
  on_tray_menu(shell, "autostart");
  EXPECT_TRUE(shell.autostart_registered);
  on_tray_menu(shell, "autostart");
  EXPECT_FALSE(shell.autostart_registered);
  FakeShell unreadable;
  unreadable.autostart_readable = false;
  // Registered on purpose: a handler that somehow saw this value would disable. The expected
  // "enable" shows that a failed read counts as not registered.
  unreadable.autostart_registered = true;
  on_tray_menu(unreadable, "autostart");
  EXPECT_EQ(unreadable.calls, (Calls{"enable"}));  // an unreadable state registers
  FakeShell readonly;
  readonly.autostart_writable = false;
  // Here the read succeeds with false and it is the enabling that throws; that must not escape
  // either.
  EXPECT_NO_THROW(on_tray_menu(readonly, "autostart"));
}

TEST(E2E_TrayHandlers, OnlyALeftClickReleaseShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  FakeShell shell;
  // Each of these events differs from the accepted one below in a single value: the release flag,
  // the button, or the kind (twice).
  for (TrayIconEvent ev : {TrayIconEvent{K::Click, B::Left, false}, TrayIconEvent{K::Click, B::Right, true},
                           TrayIconEvent{K::DoubleClick, B::Left, true}, TrayIconEvent{K::Enter, B::Left, true}})
    on_tray_icon(shell, ev);
  EXPECT_TRUE(shell.calls.empty());
  on_tray_icon(shell, TrayIconEvent{K::Click, B::Left, true});
  EXPECT_EQ(shell.calls, (Calls{"show main", "unminimize main", "focus main"}));
}

// Entry 7 of the menu carries the check mark that mirrors the registration. Inserting an entry
// before it shifts that index and changes the expected size of 10.
TEST(E2E_TrayHandlers, SetupReadsTheRegistrationOnce) {
  FakeShell shell;
  shell.autostart_registered = true;
  setup_tray(shell, {});
  EXPECT_EQ(shell.tray.id, "main-tray");
  EXPECT_EQ(shell.tray.tooltip, "qovra工具平台");
  EXPECT_FALSE(shell.tray.menu_on_left_click);
  // Has to stop the test on a mismatch, since entry 7 is read next.
  ASSERT_EQ(shell.tray.menu.size(), 10u);
  EXPECT_TRUE(shell.tray.menu[7].checked);
  FakeShell unreadable;
  unreadable.autostart_readable = false;
  setup_tray(unreadable, {});
  // An unreadable registration shows as unchecked, which fits the click handler: it treats the
  // same state as not registered and enables.
  EXPECT_FALSE(unreadable.tray.menu[7].checked);
}

// The answer is true only for a close request on "main". The single "hide main" shows that neither
// the other window nor the other event caused a hide.
TEST(E2E_WindowEvents, ClosingMainHidesItOtherWindowsClose) {
  FakeShell shell;
  EXPECT_TRUE(on_window_event(shell, "main", WindowEvent::CloseRequested));
  EXPECT_FALSE(on_window_event(shell, "other", WindowEvent::CloseRequested));
  EXPECT_FALSE(on_window_event(shell, "main", WindowEvent::Other));
  EXPECT_EQ(shell.calls, (Calls{"hide main"}));
  // Even if hiding throws, the answer stays true and the exception stays inside, so the caller
  // sees the same result as after a successful hide.
  shell.hide_fails = true;
  EXPECT_TRUE(on_window_event(shell, "main", WindowEvent::CloseRequested));
}

// Both ends are inclusive, so the last byte of 100 is 99. An end past the file is cut to 99, "-10"
// means the last ten bytes (90 to 99), and a suffix longer than the file starts at 0. Of several
// ranges the first is taken. A start at or past the size, a reversed range, a zero suffix and an
// empty file give no range.
TEST(E2E_AssetRange, HeaderForms) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool ok;
    std::uint64_t start, end;
  } cases[] = {
      {"bytes=0-", 100, true, 0, 99},      {"bytes=10-19", 100, true, 10, 19}, {"bytes=90-500", 100, true, 90, 99},
      {"bytes=-10", 100, true, 90, 99},    {"bytes=-500", 100, true, 0, 99},   {"bytes=5-5, 9-10", 100, true, 5, 5},
      {"bytes=100-", 100, false, 0, 0},    {"bytes=20-10", 100, false, 0, 0},  {"bytes=-0", 100, false, 0, 0},
      {"items=0-1", 100, false, 0, 0},     {"bytes=a-b", 100, false, 0, 0},    {"bytes=0-", 0, false, 0, 0},
      {"bytes=1-2-3", 100, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.has_value(), c.ok) << c.header;
    // Guards the dereference when the result and the expectation disagree; the mismatch is already
    // reported above.
    if (r && c.ok) {
      EXPECT_EQ(r->start, c.start) << c.header;
      EXPECT_EQ(r->end, c.end) << c.header;
    }
  }
}

TEST(E2E_PathService, LexicalOperations) {
  // Empty parts are skipped and ".." removes the folder before it: "/a/b" with "../c" becomes
  // "/a/c".
  EXPECT_EQ(path_ops::join({"/a/b", "../c", "", "d.mp4"}), "/a/c/d.mp4");
  // An absolute later part does not restart the path in `join`; in `resolve` below it does, so
  // "/c" discards "/a" and "b".
  EXPECT_EQ(path_ops::join({"a", "/b"}), "a/b");
  EXPECT_EQ(path_ops::join({}), ".");
  EXPECT_EQ(path_ops::normalize("/a//b/./c/../"), "/a/b");
  // At the root there is nothing to go up to, so ".." is dropped. In a relative path a leading
  // ".." has to stay, as the next line shows.
  EXPECT_EQ(path_ops::normalize("/../x"), "/x");
  EXPECT_EQ(path_ops::normalize("../x/.."), "..");
  EXPECT_EQ(path_ops::resolve({"/a", "b", "/c", "d"}), "/c/d");
  // Only absoluteness is checked for a purely relative input, not the resulting text.
  EXPECT_TRUE(path_ops::is_absolute(path_ops::resolve({"rel"})));
  EXPECT_EQ(path_ops::basename("/a/b/clip.mp4"), "clip.mp4");
  EXPECT_EQ(path_ops::basename("/a/b/clip.mp4", ".mp4"), "clip");
  EXPECT_EQ(path_ops::basename("/a/b/"), "b");
  // A suffix that is the whole name is not removed, so the result never becomes empty here.
  EXPECT_EQ(path_ops::basename(".mp4", ".mp4"), ".mp4");
  EXPECT_EQ(path_ops::dirname("/a/b/c"), "/a/b");
  EXPECT_EQ(path_ops::dirname("/a"), "/");
  EXPECT_EQ(path_ops::dirname("a"), ".");
  // The extension comes without its dot and from the last dot only. A leading dot starts a hidden
  // name, not an extension, and a dot in a folder name does not count.
  EXPECT_EQ(path_ops::extname("/x/clip.tar.gz"), "gz");
  EXPECT_EQ(path_ops::extname("/x/.bashrc"), "");
  EXPECT_EQ(path_ops::extname("/x.d/file"), "");
  EXPECT_FALSE(path_ops::is_absolute("a/b"));
}

TEST(E2E_Autostart, ExecIsQuotedForTheDesktopEntry) {
  std::string text = autostart::entry_text("/opt/my app/bin/qovra-vantle");
  EXPECT_NE(text.find("Exec=\"/opt/my app/bin/qovra-vantle\"\n"), std::string::npos);
  EXPECT_NE(text.find("Name=qovra-vantle\n"), std::string::npos);
  text = autostart::entry_text("/opt/$x\"/q");
  // In the written text `$` and the inner quote each have two backslashes before them: quoting the
  // argument adds one, and the desktop entry's own string escaping doubles it.
  EXPECT_NE(text.find("Exec=\"/opt/\\\\$x\\\\\"/q\"\n"), std::string::npos);
}

// The host must match as a whole: "localhost.evil.example" merely begins with ours and is refused.
// The scheme of a web address is matched without regard to case. Some addresses, such as file and
// javascript ones, are neither kind.
TEST(E2E_PagePolicy, OwnPagesOnly) {
  struct Case {
    const char* uri;
    bool app_page;
    bool web_address;
  };
  for (const Case& c : std::vector<Case>{{"qovra://localhost/index.html#/home", true, false},
                                         {"qovra://localhost", true, false},
                                         {"qovra://localhost.evil.example/x", false, false},
                                         {"qovra://other/x", false, false},
                                         {"http://127.0.0.1:8080/", false, true},
                                         {"HTTPS://example.com/", false, true},
                                         {"file:///etc/hostname", false, false},
                                         {"javascript:alert(1)", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(is_app_page(c.uri), c.app_page) << c.uri;
    EXPECT_EQ(is_web_address(c.uri), c.web_address) << c.uri;
  }
}

// Asking for the microphone together with the camera is refused as a whole, not granted in part.
TEST(E2E_PagePolicy, CaptureIsTheMicrophoneOfOurPages) {
  const char* ours = "qovra://localhost/index.html";
  EXPECT_TRUE(grants_capture(true, false, false, ours));
  EXPECT_FALSE(grants_capture(false, true, false, ours));  // camera
  EXPECT_FALSE(grants_capture(true, true, false, ours));   // microphone with camera
  EXPECT_FALSE(grants_capture(false, false, true, ours));  // screen
  EXPECT_FALSE(grants_capture(true, false, false, "http://127.0.0.1:9/"));
}

// An absent second or third value does not count against the request, but one that is present must
// be ours. The text "null" is such a present value: browsers send it for an opaque origin.
TEST(E2E_PagePolicy, LocalFilesForOurOriginOnly) {
  const char* ours = "qovra://localhost/index.html";
  EXPECT_TRUE(asset_request_allowed(ours, std::nullopt, std::nullopt));
  EXPECT_TRUE(asset_request_allowed(ours, "qovra://localhost", "qovra://localhost/index.html"));
  EXPECT_FALSE(asset_request_allowed(ours, "http://127.0.0.1:9", std::nullopt));  // a frame's fetch
  EXPECT_FALSE(asset_request_allowed(ours, "null", std::nullopt));
  EXPECT_FALSE(asset_request_allowed(ours, std::nullopt, "http://127.0.0.1:9/frame"));  // a frame's image
  // With both values absent the page's own address still decides.
  EXPECT_FALSE(asset_request_allowed("http://127.0.0.1:9/", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace qv
