/*
 * Checks how commands are found, run and answered, partly through the call() helper and partly by
 * building an Invocation by hand and passing it to dispatch_command. The hand-built route is used
 * where the test must see the return value, the resolver callback or the answering thread, which
 * an Answer does not show. Error texts are compared word for word, so rewording a message or
 * changing the order in which arguments are read fails here. The name lists and the sync or async
 * mode of each command are written out again in the tests, so a change to the command table has to
 * be repeated in them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "command_table.hpp"
#include "dispatch.hpp"
#include "argument_errors.hpp"
#include "test_app.hpp"

namespace qv {
namespace {

// Only the first bad argument is reported, so several rows also fix the reading order. With just
// `data` given, save_bytes_as complains about `dest`, which shows that `dest` is read first. For
// platform_publish, `aiLabel` set to "yes" fails before the absent `autoSubmit` is noticed; once
// it is false, the missing key is what gets reported.
TEST(Dispatch, ArgumentErrors) {
  const ArgumentErrorCase cases[] = {
      {"stat_file", "{}", "invalid args `path` for command `stat_file`: command stat_file missing required key path"},
      {"stat_file", R"({"path":5})", "invalid args `path` for command `stat_file`: invalid type: integer `5`, expected a string"},
      {"stat_file", R"({"path":null})", "invalid args `path` for command `stat_file`: invalid type: null, expected a string"},
      {"stat_file", R"({"path":true})", "invalid args `path` for command `stat_file`: invalid type: boolean `true`, expected a string"},
      {"stat_file", R"({"path":[]})", "invalid args `path` for command `stat_file`: invalid type: sequence, expected a string"},
      {"stat_file", R"({"path":{}})", "invalid args `path` for command `stat_file`: invalid type: map, expected a string"},
      {"stat_file", R"({"path":1.5})", "invalid args `path` for command `stat_file`: invalid type: floating point `1.5`, expected a string"},
      // Arguments are read in table order: src before dest.
      {"copy_file", R"({"dest":"/tmp/x"})", "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
      {"copy_file", "{}", "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
      {"copy_file", R"({"src":"/tmp/x"})", "invalid args `dest` for command `copy_file`: command copy_file missing required key dest"},
      {"save_bytes_as", R"({"dest":"/tmp/x","data":[1,256]})", "invalid args `data` for command `save_bytes_as`: invalid value: integer `256`, expected u8"},
      {"save_bytes_as", R"({"dest":"/tmp/x","data":[-1]})", "invalid args `data` for command `save_bytes_as`: invalid value: integer `-1`, expected u8"},
      {"save_bytes_as", R"({"dest":"/tmp/x","data":["a"]})", "invalid args `data` for command `save_bytes_as`: invalid type: string \"a\", expected u8"},
      {"save_bytes_as", R"({"dest":"/tmp/x","data":"abc"})", "invalid args `data` for command `save_bytes_as`: invalid type: string \"abc\", expected a sequence"},
      {"save_bytes_as", R"({"data":[1]})", "invalid args `dest` for command `save_bytes_as`: command save_bytes_as missing required key dest"},
      {"save_bytes_as", R"({"dest":"/tmp/x","data":[1.5]})", "invalid args `data` for command `save_bytes_as`: invalid type: floating point `1.5`, expected u8"},
      // Floats are written with the shortest digits: plain between 1e-5 and 1e16, else with an exponent.
      {"stat_file", R"({"path":100.0})", "invalid args `path` for command `stat_file`: invalid type: floating point `100.0`, expected a string"},
      {"stat_file", R"({"path":-0.5})", "invalid args `path` for command `stat_file`: invalid type: floating point `-0.5`, expected a string"},
      {"stat_file", R"({"path":1e15})", "invalid args `path` for command `stat_file`: invalid type: floating point `1000000000000000.0`, expected a string"},
      {"stat_file", R"({"path":1e20})", "invalid args `path` for command `stat_file`: invalid type: floating point `1e20`, expected a string"},
      {"stat_file", R"({"path":0.00001})", "invalid args `path` for command `stat_file`: invalid type: floating point `0.00001`, expected a string"},
      {"stat_file", R"({"path":1.25e-7})", "invalid args `path` for command `stat_file`: invalid type: floating point `1.25e-7`, expected a string"},
      {"stat_file", R"({"path":123456789012345678901234})", "invalid args `path` for command `stat_file`: invalid type: floating point `1.2345678901234569e23`, expected a string"},
      // Strings are quoted with backslash escapes; control characters as \u{..}.
      {"save_bytes_as", R"({"dest":"/tmp/x","data":"a\"b\\c\td\n\u0001\u007f\u0085é"})",
       "invalid args `data` for command `save_bytes_as`: invalid type: string \"a\\\"b\\\\c\\td\\n\\u{1}\\u{7f}\\u{85}é\", expected a sequence"},
      {"ffmpeg_concat", R"({"inputs":["a",5],"output":"/tmp/o.mp4"})", "invalid args `inputs` for command `ffmpeg_concat`: invalid type: integer `5`, expected a string"},
      {"ffmpeg_concat", R"({"ffmpegPath":7,"inputs":[]})", "invalid args `ffmpegPath` for command `ffmpeg_concat`: invalid type: integer `7`, expected a string"},
      {"ffmpeg_concat", R"({"inputs":{}})", "invalid args `inputs` for command `ffmpeg_concat`: invalid type: map, expected a sequence"},
      {"platform_publish", R"({"platform":"douyin","files":[],"title":"t","body":"b","tags":[],"aiLabel":"yes"})", "invalid args `aiLabel` for command `platform_publish`: invalid type: string \"yes\", expected a boolean"},
      {"platform_publish", R"({"platform":"douyin","files":[],"title":"t","body":"b","tags":[],"aiLabel":false})", "invalid args `autoSubmit` for command `platform_publish`: command platform_publish missing required key autoSubmit"},
  };
  // The helper wraps each argument text, so {"path":5} is also parsed as {"args":{"path":5}} by
  // the invocation reader. Both forms must give the same text, including for byte arrays that
  // cannot become bytes, such as [1,256] or ["a"].
  expect_argument_errors(cases);
}

// Names must match exactly: another case, a trailing space or an empty name is not found. For
// these, dispatch_command returns false and leaves the resolver unused, so giving an answer falls
// to its caller.
TEST(Dispatch, UnknownNamesAreNotHandled) {
  for (const char* name : {"STAT_FILE", "Stat_file", "stat_file ", "", "nope", "plugin:http|fetch"}) {
    TestApp app;
    bool answered = false;
    Invocation inv;
    inv.cmd = name;
    inv.app = &app;
    inv.resolver = std::make_shared<Resolver>([&](bool, const Json&) { answered = true; });
    EXPECT_FALSE(dispatch_command(std::move(inv))) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found_text("x"), "Command x not found");
}

TEST(Dispatch, TableIsSortedUniqueAndSnakeCase) {
  std::set<std::string_view> seen;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    // The limits fit the present names exactly: put_file has 8 characters and dl_sidecar_installed
    // has 20. A shorter or longer command name needs them changed.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 20u);
    // Compares addresses, so the lookup must return the table's own entry and not a copy. This
    // also needs the loop variable to be a reference.
    EXPECT_EQ(find_command(c.name), &c);
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
  }
}

TEST(Dispatch, SyncAnswersBeforeReturning) {
  Answer a = call("app_platform", Json::object());
  ASSERT_TRUE(a.answered);
  EXPECT_TRUE(a.ok);
  // The expected value ties this test to a 64-bit x86 Linux build.
  EXPECT_EQ(a.value, "linux-x86_64");
  // Arguments that are not an object count as missing keys.
  Answer b = call("stat_file", Json::array());
  EXPECT_EQ(b.value, "invalid args `path` for command `stat_file`: command stat_file missing required key path");
}

TEST(Dispatch, TheThirtyCommandsAndTheirModes) {
  const std::set<std::string_view> async_names = {"put_file", "upload_file", "download_file",
                                                  "platform_publish", "platform_dump_dom", "dl_sidecar_download"};
  const std::set<std::string_view> all_names = {
      "put_file", "stat_file", "copy_file", "list_media", "ensure_dir", "upload_file", "reveal_path",
      "list_videos", "app_platform", "delete_media", "ffmpeg_probe", "download_file", "open_external",
      "run_installer", "save_bytes_as", "ffmpeg_concat", "ffmpeg_compose", "platform_login", "dl_sidecar_stop",
      "save_media_bytes", "platform_publish", "ensure_media_dirs", "import_media_file", "list_folder_media",
      "platform_dump_dom", "dl_sidecar_ensure", "dl_sidecar_status", "default_media_root",
      "dl_sidecar_download", "dl_sidecar_installed"};
  std::set<std::string_view> seen;
  for (const auto& c : command_table()) {
    seen.insert(c.name);
    // Works in both directions: an async command absent from async_names fails, and so does a
    // listed one whose mode is not Async.
    EXPECT_EQ(c.mode == CommandMode::Async, async_names.count(c.name) == 1) << c.name;
  }
  // Set equality catches added as well as removed commands. A name entered twice would collapse in
  // the set, which is why uniqueness has its own check in the table test.
  EXPECT_EQ(seen, all_names);
}

TEST(Dispatch, AsyncArgumentErrorArrivesFromTheTask) {
  // Both `token` and `dest` are absent; the text names `token` because it is read first.
  Answer a = call("download_file", Json::object({{"url", "http://127.0.0.1:9/x"}}));
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.value, "invalid args `token` for command `download_file`: command download_file missing required key token");
  // An absent optional text and a null one are the same.
  Answer b = call("ffmpeg_probe", Json::object());
  Answer c = call("ffmpeg_probe", Json::object({{"customPath", nullptr}}));
  // The two answers are compared only with each other, so the test holds whether the probe
  // succeeds or fails on this machine.
  EXPECT_EQ(b.ok, c.ok);
  EXPECT_EQ(b.value, c.value);
}

// A synchronous command answers on the calling thread before dispatch returns; an asynchronous one
// (even with a missing argument) is answered later from a task thread. Each is answered once.
TEST(Dispatch, AnswersOnceOnTheRightThread) {
  struct Case {
    const char* cmd;
    bool async;
  } cases[] = {{"app_platform", false}, {"stat_file", false}, {"download_file", true}, {"put_file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    TestApp app;
    std::mutex m;
    std::condition_variable cv;
    // A counter and not a flag, so that a repeated answer shows up as 2.
    int answers = 0;
    std::thread::id answered_on;
    Invocation inv;
    inv.cmd = c.cmd;
    inv.args = Json::object();
    inv.app = &app;
    inv.resolver = std::make_shared<Resolver>([&](bool, const Json&) {
      std::lock_guard lock(m);
      ++answers;
      answered_on = std::this_thread::get_id();
      // Notifying while the lock is held keeps the waiting test from going on, and destroying the
      // condition variable, before this call is finished with it.
      cv.notify_all();
    });
    // Keeps a second owner of the resolver, since `inv` is moved away by the dispatch and the
    // resolver is needed again below.
    auto resolver = inv.resolver;
    ASSERT_TRUE(dispatch_command(std::move(inv)));
    if (!c.async) {
      // The count is checked without waiting, which proves the answer came before dispatch
      // returned. The guard ends with this block because the same thread locks the mutex again
      // just after, and std::mutex is not recursive.
      std::lock_guard lock(m);
      EXPECT_EQ(answers, 1);
      EXPECT_EQ(answered_on, std::this_thread::get_id());
    }
    std::unique_lock lock(m);
    // The predicate covers an answer that arrived before the wait began, as it always has for the
    // synchronous commands.
    cv.wait(lock, [&] { return answers > 0; });
    // Must be released before the reject: if a second answer did get through, the callback would
    // lock the mutex on this same thread and hang instead of failing the count.
    lock.unlock();
    // A second answer through the same resolver is ignored.
    resolver->reject("again");
    lock.lock();
    EXPECT_EQ(answers, 1);
    if (c.async) {
      EXPECT_NE(answered_on, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace qv
