#pragma once
// Companion service: its manifest and installation layout, finding and starting its program,
// the one process record, and the verified download and install.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace qv {

namespace fs = std::filesystem;

// ---- Manifest and layout -------------------------------------------------------------------

// Key of this build's entry in the manifest's `platforms` (compared exactly).
inline constexpr std::string_view kSidecarPlatformKey = "linux-x86_64";
inline constexpr std::string_view kManifestFileName = "kst-manifest.json";
inline constexpr std::string_view kResourcesSubfolder = "resources";
inline constexpr std::string_view kSidecarRootName = "kst-sidecar";       // under the data folder
inline constexpr std::string_view kSidecarProgramName = "kst-sidecar";    // inside a version folder
inline constexpr std::string_view kDownloadFileName = "kst-sidecar.download.zip";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kOldVersionMarker = ".version";          // older layout
inline constexpr std::string_view kOldSupportFolder = "_internal";         // older layout

// The two folders the companion service's files are found under. Commands use current();
// tests point them at folders of their own.
struct SidecarPlaces {
  fs::path resource_dir;  // shipped read-only resources (holds the manifest)
  fs::path data_dir;      // per-user application data (holds the installation root)
  static SidecarPlaces current();
};

struct ResolvedManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Finds, reads, parses and resolves the manifest for this platform. Throws CommandError.
ResolvedManifest read_manifest(const SidecarPlaces& places);
// Parses manifest text (already known to be UTF-8) and resolves this platform's entry.
ResolvedManifest parse_manifest(std::string_view text);

fs::path sidecar_root(const SidecarPlaces& places);
fs::path version_exe_path(const SidecarPlaces& places, std::string_view version);

// A version usable as one folder name: ASCII letters, digits, ".", "_", "+", "-", not empty and
// not starting with ".". Anything else (separators, "..", white space, control bytes) is refused.
bool is_plain_version(std::string_view version);

// ---- Locating, starting, status, stop --------------------------------------------------------

inline constexpr std::string_view kModeExplicit = "显式路径";
inline constexpr std::string_view kModeEnv = "环境变量 KST_SIDECAR";
inline constexpr std::string_view kModeInstalled = "已下载 sidecar";
inline constexpr std::string_view kModePackaged = "打包 sidecar";
inline constexpr std::string_view kModeDevelopment = "开发 python";

struct SidecarLaunch {
  fs::path program;
  std::vector<std::string> arguments;
  fs::path working_dir;
  std::string mode;
};

// The service program, by the fixed order of candidates. Throws CommandError.
SidecarLaunch locate_sidecar(const SidecarPlaces& places, const std::optional<std::string>& explicit_path);
fs::path venv_python(const fs::path& folder, std::string_view env_name);

// Whether a TCP connection to 127.0.0.1:port opens within `timeout`.
bool port_ready(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(400));
Json running_status(std::uint16_t port, const std::string& mode);
Json not_running_status();
// The installed-state record {installed, version, need_version, has_local_source}.
Json sidecar_status(const SidecarPlaces& places);

struct EnsureLimits {
  std::chrono::milliseconds ready_deadline{60000};
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds probe_pause{300};
};

Json dl_sidecar_ensure(const SidecarPlaces& places, const std::optional<std::string>& explicit_path,
                       const EnsureLimits& limits = {});
Json dl_sidecar_status();
void dl_sidecar_stop();
Json dl_sidecar_installed(const SidecarPlaces& places);

// Stops the companion service recorded in the process-wide slot, if any: kills its whole
// process group and reaps it. An empty slot is no error. Throws qv::CommandError
// ("sidecar 状态锁异常") when the slot's lock is broken.
void stop_sidecar();

// ---- Download and install ---------------------------------------------------------------------

struct DownloadLimits {
  long low_speed_bytes = kStallBytesPerSecond;  // a transfer slower than this many bytes per second ...
  long low_speed_seconds = stall_seconds();     // ... for this long is ended (the test hook applies)
  std::chrono::milliseconds progress_interval{200};
};

void emit_sidecar_progress(AppHandle& app, std::string_view phase, std::uint64_t downloaded, std::uint64_t total);

// Downloads, verifies and installs the manifest's version. Throws CommandError.
void dl_sidecar_download(AppHandle& app, const SidecarPlaces& places, const DownloadLimits& limits = {});

// Checks the download against `expected_sha256` (lower-case hex), unpacks it into the staging
// folder and moves it into place as `version`, then cleans the root. Throws CommandError.
void verify_and_extract(AppHandle& app, const std::string& expected_sha256, const std::string& version,
                        const fs::path& root, const fs::path& download_file);

}  // namespace qv
