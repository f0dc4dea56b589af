#pragma once
// What a page shown in a window may do, by where it comes from: the rules behind the windows'
// navigation policy, the asset protocol and the permission requests.
#include <optional>
#include <string_view>

namespace qv {

// The origin of the interface's own pages.
inline constexpr std::string_view kAppOrigin = "qovra://localhost";

// The content security policy of the interface's pages: scripts only from the app's own scheme
// (no inline script, no eval), frames only from the companion service on loopback, pictures and
// media from our schemes, the media route and the http(s) hosts results come from, and
// connections only to our own schemes (everything else goes through the bridge); no form of the
// page is ever submitted by the engine (our forms are handled by their scripts).
inline constexpr std::string_view kAppContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: blob: data: http: https:; media-src 'self' asset: blob: data: http: https:; "
    "font-src 'self' data:; connect-src 'self' asset: blob: data:; frame-src http://127.0.0.1:*; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

// An address of one of the interface's own pages.
bool is_app_page(std::string_view uri);
// An http or https address (the only kind handed to the system's browser).
bool is_web_address(std::string_view uri);

// Media capture: the microphone alone, asked for while the window shows one of our pages.
bool grants_capture(bool audio, bool video, bool display, std::string_view top_uri);

// A request of the asset protocol (local files): from a window showing our page, and, where the
// request names them, with our origin and a referrer among our pages.
bool asset_request_allowed(std::string_view top_uri, std::optional<std::string_view> origin,
                           std::optional<std::string_view> referrer);

}  // namespace qv
