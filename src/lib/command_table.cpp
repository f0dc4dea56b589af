/*
 * Maps a command's name to the code that reads its arguments and runs it. Each row wraps one
 * application function in a captureless lambda, which takes its inputs from an ArgReader and turns
 * the result into Json, with null for functions that return nothing. The dispatcher looks a row up
 * with find_command, which searches a separate index of pointers sorted by length and name, so
 * rows can be declared in any order. Rows with `start` pass their Reply through reply_with, which
 * converts the transfer's outcome into the command's answer.
 */
#include "command_table.hpp"

#include <algorithm>
#include <vector>

#include "system_commands.hpp"
#include "file_transfer.hpp"
#include "media_library.hpp"
#include "media_tools.hpp"
#include "publish/page_scripts.hpp"
#include "publish/platform.hpp"
#include "publish/publish_flow.hpp"
#include "dlsidecar/sidecar.hpp"
// @includes

namespace qv {

namespace {

using A = const ArgReader&;

// The end of a transfer as the command's answer.
template <typename T>
TransferDone<T> reply_with(Reply reply) {
  // T appears only in the return type, so callers have to name it, and it must match the result
  // type of the transfer function that is started.
  return [reply = std::move(reply)](TransferOutcome<T> outcome) {
    // Success depends on whether a value is present, not on what it is: an empty download yields 0
    // bytes and still answers ok. Moving the value out lets an upload's body reach the Json
    // without a copy.
    if (outcome.value) reply(true, Json(std::move(*outcome.value)));
    else reply(false, Json(outcome.error));
  };
}

// Every application command: name, mode, and how its arguments are read (in this order).
const CommandSpec kCommands[] = {
    {"stat_file", CommandMode::Sync, [](A a, AppHandle&) -> Json { return stat_file(a.text("path")); }},
    {"copy_file", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       // Arguments are read in separate statements because C++ leaves the evaluation order within
       // a call unspecified. This way, when both src and dest are unusable, the failure reported
       // is the one for src. The other rows with several arguments follow the same rule.
       auto src = a.text("src");
       auto dest = a.text("dest");
       return copy_file(src, dest);
     }},
    {"ensure_dir", CommandMode::Sync, [](A a, AppHandle&) -> Json { ensure_dir(a.text("path")); return nullptr; }},
    {"reveal_path", CommandMode::Sync, [](A a, AppHandle&) -> Json { reveal_path(a.text("path")); return nullptr; }},
    {"app_platform", CommandMode::Sync, [](A, AppHandle&) -> Json { return app_platform(); }},
    {"open_external", CommandMode::Sync, [](A a, AppHandle&) -> Json { open_external(a.text("url")); return nullptr; }},
    {"run_installer", CommandMode::Sync, [](A a, AppHandle& app) -> Json {
       run_installer(app, a.text("path"));
       return nullptr;
     }},
    {"save_bytes_as", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto dest = a.text("dest");
       auto data = a.bytes("data");
       return save_bytes_as(dest, data);
     }},
    {"list_media", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto root = a.text("root");
       auto kind = a.text("kind");
       return list_media(root, kind);
     }},
    {"list_videos", CommandMode::Sync, [](A a, AppHandle&) -> Json { return list_videos(a.text("dir")); }},
    {"delete_media", CommandMode::Sync, [](A a, AppHandle&) -> Json { delete_media(a.text("path")); return nullptr; }},
    {"ffmpeg_probe", CommandMode::Sync, [](A a, AppHandle&) -> Json { return ffmpeg_probe(a.optional_text("customPath")); }},
    {"ffmpeg_concat", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto ffmpeg_path = a.optional_text("ffmpegPath");
       auto inputs = a.text_list("inputs");
       auto output = a.text("output");
       return ffmpeg_concat(ffmpeg_path, inputs, output);
     }},
    {"ffmpeg_compose", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto ffmpeg_path = a.optional_text("ffmpegPath");
       auto video = a.text("video");
       auto audio = a.text("audio");
       auto subtitle = a.optional_text("subtitle");
       auto output = a.text("output");
       return ffmpeg_compose(ffmpeg_path, video, audio, subtitle, output);
     }},
    {"save_media_bytes", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto root = a.text("root");
       auto kind = a.text("kind");
       auto filename = a.text("filename");
       auto data = a.bytes("data");
       return save_media_bytes(root, kind, filename, data);
     }},
    {"ensure_media_dirs", CommandMode::Sync, [](A a, AppHandle&) -> Json { ensure_media_dirs(a.text("root")); return nullptr; }},
    {"import_media_file", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       auto root = a.text("root");
       auto kind = a.text("kind");
       auto src_path = a.text("srcPath");
       auto filename = a.text("filename");
       return import_media_file(root, kind, src_path, filename);
     }},
    {"list_folder_media", CommandMode::Sync, [](A a, AppHandle&) -> Json { return list_folder_media(a.text("dir")); }},
    {"default_media_root", CommandMode::Sync, [](A, AppHandle&) -> Json { return default_media_root(); }},
    // @media-commands
    {"put_file", CommandMode::Async, nullptr, [](A a, AppHandle&, Reply reply) {
       // Runs on the transfer loop's thread, so it may only read arguments and start the work. The
       // reply is moved on the last line: if a read throws before that, the dispatcher rejects the
       // call through its own resolver.
       auto url = a.text("url");
       auto file_path = a.text("filePath");
       start_put_file(url, file_path, reply_with<UploadResult>(std::move(reply)));
     }},
    {"upload_file", CommandMode::Async, nullptr, [](A a, AppHandle&, Reply reply) {
       auto url = a.text("url");
       auto token = a.text("token");
       auto file_path = a.text("filePath");
       start_upload_file(url, token, file_path, reply_with<UploadResult>(std::move(reply)));
     }},
    {"download_file", CommandMode::Async, nullptr, [](A a, AppHandle&, Reply reply) {
       auto url = a.text("url");
       auto token = a.text("token");
       auto dest = a.text("dest");
       start_download_file(url, token, dest, reply_with<std::uint64_t>(std::move(reply)));
     }},
    // @transfer-commands
    {"platform_login", CommandMode::Sync, [](A a, AppHandle& app) -> Json {
       publish::platform_login(app, a.text("platform"));
       return nullptr;
     }},
    {"platform_publish", CommandMode::Async, [](A a, AppHandle& app) -> Json {
       // This row has no `start`, so the dispatcher gives it a thread of its own and it may block.
       // The request is filled completely before publishing begins, so a bad argument stops the
       // command before anything is published.
       publish::PublishRequest req;
       req.platform = a.text("platform");
       req.files = a.text_list("files");
       req.title = a.text("title");
       req.body = a.text("body");
       req.tags = a.text_list("tags");
       req.ai_label = a.flag("aiLabel");
       req.auto_submit = a.flag("autoSubmit");
       publish::platform_publish(app, req);
       return nullptr;
     }},
    {"platform_dump_dom", CommandMode::Async, [](A a, AppHandle&) -> Json {
       return publish::platform_dump_dom(a.text("platform"));
     }},
    // @publish-commands
    {"dl_sidecar_ensure", CommandMode::Sync, [](A a, AppHandle&) -> Json {
       return dl_sidecar_ensure(SidecarPlaces::current(), a.optional_text("explicitPath"));
     }},
    {"dl_sidecar_status", CommandMode::Sync, [](A, AppHandle&) -> Json { return dl_sidecar_status(); }},
    {"dl_sidecar_stop", CommandMode::Sync, [](A, AppHandle&) -> Json { dl_sidecar_stop(); return nullptr; }},
    {"dl_sidecar_installed", CommandMode::Sync, [](A, AppHandle&) -> Json {
       return dl_sidecar_installed(SidecarPlaces::current());
     }},
    {"dl_sidecar_download", CommandMode::Async, [](A, AppHandle& app) -> Json {
       // Blocks its own thread until the download call returns, and only then is null answered; an
       // exception becomes the rejection text.
       dl_sidecar_download(app, SidecarPlaces::current());
       return nullptr;
     }},
    // @sidecar-commands
};

// Orders by length first and compares text only between names of equal length: "put_file" (8)
// comes before "copy_file" (9), which comes before "stat_file" (9). The sort and the lookup must
// both use this order, or the binary search would miss rows.
struct ByLengthThenName {
  bool operator()(const CommandSpec* a, std::string_view b) const {
    return a->name.size() != b.size() ? a->name.size() < b.size() : a->name < b;
  }
};

// Builds the index on first use; initialisation of a local static is thread-safe, and the rows are
// not modified afterwards, so concurrent lookups need no lock.
const std::vector<const CommandSpec*>& sorted() {
  static const std::vector<const CommandSpec*> rows = [] {
    std::vector<const CommandSpec*> v;
    // Must iterate by reference: the stored address has to be that of the table row, which lives
    // as long as the program, not of a loop copy.
    for (const auto& c : kCommands) v.push_back(&c);
    std::sort(v.begin(), v.end(), [](const CommandSpec* a, const CommandSpec* b) { return ByLengthThenName{}(a, b->name); });
    return v;
  }();
  return rows;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// Binary search that returns null for an unknown name, which dispatch_command turns into false.
const CommandSpec* find_command(std::string_view name) {
  const auto& rows = sorted();
  auto it = std::lower_bound(rows.begin(), rows.end(), name, ByLengthThenName{});
  // lower_bound gives the first row not ordered before the name, which need not be a match:
  // "copy_files" (10) lands on "ensure_dir". A name longer than every row lands on end(), so that
  // test must come before the dereference.
  if (it != rows.end() && (*it)->name == name) return *it;
  return nullptr;
}

}  // namespace qv
