#pragma once

namespace qv {

// The program: builds the application context, opens the main window and the tray, and runs the
// event loop on the calling (main) thread until the application exits; then ends the process with
// the loop's exit code. Never returns.
//
// Local files for the pages: the asset protocol (asset://localhost/<encoded path>, pictures and
// reads) and, for video and audio, the media route: HTTP on 127.0.0.1 at a port picked at start,
// http://127.0.0.1:<port>/<token>/<encoded path>, because the webview's media engine reads only
// http(s) and blob addresses. Both serve the same scope of regular files with single byte ranges;
// the route answers only requests that carry this launch's random 128-bit token (anything else: a
// bare 404), runs on threads of its own and stops on the exit path. Our own pages learn the route's
// address from the bridge (`__QV_IPC__.mediaBase`), which is never given to pages of other origins.
//
// Command-line flags (for the end-to-end harness only; no ordinary start passes them):
//   --automation   allow WebDriver automation of the main window (WebKitWebDriver passes it through
//                  the 'webkitgtk:browserOptions' capability) and the harness hooks, page calls
//                  named "harness:<op>": tray_items, tray_menu {id}, tray_icon {kind, button,
//                  released}, close_window {label}, key {key, shift} (with Ctrl), resize {width, height},
//                  dialogs, dialog_respond {response, path}, pid. Without the flag those names are
//                  unknown commands.
// Environment (test hooks, read only by the harness):
//   QV_TEST_FAIL_CONTEXT=1      the context build fails (exit code 101, no window)
//   QV_TEST_HOOKS_DIR=<folder>  writes <folder>/ready (the pid) when the window and tray exist,
//                               <folder>/loaded (wall-clock microseconds) when the entry page has
//                               loaded, and appends "exit <code>" to <folder>/exit at the exit event.
//   QV_TEST_HOOK_TIME_SCALE=<f>  every time rule of the HTTP transfers is multiplied by <f> (a
//                               positive decimal number): the stall window of downloads, uploads, the
//                               companion download and the interface's fetch, the connect time, and
//                               the fetch's answer windows, total times and the clock that watches
//                               them. One factor for all, so the rules keep their shipped order.
//   QV_TEST_MOCK_CAPTURE=1      the web views offer WebKit's mock capture devices (a fake microphone
//                               and camera), so a test can record without sound hardware.
//   QV_TEST_HOOK_OPENER=<prog>  runs <prog> with the one target instead of the system opener
//                               (open_external, reveal_path, run_installer).
//   QV_TEST_HOOK_CA_FILE=<pem>  every HTTP transfer trusts the certificates of <pem> in place of
//                               the system bundle (a test's own https server on loopback).
[[noreturn]] void run(int argc, char** argv);

}  // namespace qv
