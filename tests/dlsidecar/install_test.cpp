/*
 * Tests the companion download from manifest to installed version folder, with archives built here
 * and served by a local ArchiveServer. Most tests write a manifest, call the download in this
 * process through run(), then compare its error text, the recorded progress events and what is
 * left on disk. Others start a copy of the command driver, because they need a separate process
 * with its own environment, a second process at the same time, or a small disk of its own. The
 * manifest entries are for linux-x86_64, so the tests expect to run there.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <set>

#include "http_fixture.hpp"
#include "own_mounts.hpp"
#include "sidecar_test_util.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Gives lower-case hex, two digits a byte, so 64 characters for SHA-256. The manifest tests vary
// this form in case, length and alphabet.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
  return s;
}

// The same length and seed give the same text on every run. Drawing from seven short words keeps
// it compressible, and the final resize cuts the last word so that the length is exactly n.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char words[][8] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "omega ", "kappa "};
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Keeps the low eight bits of each draw. Such data hardly compresses, so an archive holding it is
// about as large as its content, which the tests of transfers and disk space count on.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A Deflate64 entry made by 7z, for the entry table of our own writer.
ZipItem deflate64_item(const std::string& name, const std::string& data) {
  // The folder goes when this function returns, so the compressed bytes are read into the item
  // before that. 7z must be on the path; if it is absent or fails, the exception fails the test.
  TempDir t;
  write_file(t.path() / "in.txt", data);
  std::string cmd = "cd '" + t.path().string() + "' && 7z a -tzip -mm=Deflate64 out.zip in.txt >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("7z failed");
  ZipItem it{name, data, kDeflate64, 0100644};
  it.precompressed = first_entry_data(read_file(t.path() / "out.zip"));
  it.use_precompressed = true;
  return it;
}

// One progress event in comparable form. The equality and stream operators let a failed
// expectation print both sides, for example download(0,1000).
struct Progress {
  std::string phase;
  std::uint64_t downloaded, total;
  bool operator==(const Progress& o) const {
    return phase == o.phase && downloaded == o.downloaded && total == o.total;
  }
};
std::ostream& operator<<(std::ostream& os, const Progress& p) {
  return os << p.phase << "(" << p.downloaded << "," << p.total << ")";
}

class SidecarDownload : public ::testing::Test {
 protected:
  SidecarPlaces places() const { return {t_.path() / "res", t_.path() / "data"}; }
  // Where versions land for calls made in this process. The driver puts an application folder
  // between the data folder and kst-sidecar, so tests that use it spell out their own path.
  fs::path root() const { return t_.path() / "data" / "kst-sidecar"; }

  // The outer version differs from the entry's on purpose: the installed folder must be named
  // after the platform entry. A size of 0 means that the manifest states none.
  void manifest(const std::string& url, const std::string& version, const std::string& sha, std::uint64_t size = 0) {
    Json entry = {{"version", version}, {"url", url}, {"sha256", sha}, {"size", size}};
    Json m = {{"version", "ignored"}, {"platforms", {{"linux-x86_64", entry}}}};
    write_manifest(places().resource_dir, m.dump());
  }
  // Serves `zip` under `name` and names it in the manifest with its checksum.
  void offer(const std::string& name, const std::string& zip, const std::string& version, const char* route = "/len/") {
    server_.put(name, zip);
    manifest(server_.url(route + name), version, sha256_hex(zip), 0);
  }
  // Copies the matching events in the order they were sent, under the recorder's lock because a
  // run may be sending from another thread. Events with other names are left out.
  std::vector<Progress> progress() {
    std::lock_guard lock(app_.mutex);
    std::vector<Progress> out;
    for (const auto& [name, p] : app_.events) {
      if (name == "kst-sidecar-progress") {
        out.push_back({p["phase"].get<std::string>(), p["downloaded"].get<std::uint64_t>(), p["total"].get<std::uint64_t>()});
      }
    }
    return out;
  }
  // Called between two runs of one test, so that the next progress() holds the second run's events
  // alone and its first and last entries can be checked.
  void clear_events() {
    std::lock_guard lock(app_.mutex);
    app_.events.clear();
  }
  // Turns the outcome into text: the error's message, or "<no error>" when the call succeeds. The
  // default limits are built at the time of the call, so they see a time hook set just before.
  std::string run(const DownloadLimits& limits = {}) {
    return error_of([&] { dl_sidecar_download(app_, places(), limits); });
  }
  // A copy of the command driver as the app ships it, its resource folder beside it (answered):
  // the manifest written there is the one the driver's download reads.
  fs::path install_driver() {
    // Must come before drive_download(), which starts this copy. Call it once per test, since
    // copy_file throws when the target already exists.
    const fs::path bin = t_.path() / "app" / "bin";
    fs::create_directories(bin);
    fs::copy_file(QV_INVOKE_PATH, bin / "invoke");
    return t_.path() / "app" / "share" / "qovra-vantle";
  }
  // Runs the download command through the driver copy, the user's folders under the test's own
  // and `env` ("NAME=value …") added, bounded to a minute; answers its last answer line (or what
  // it printed, as a text, when it printed none).
  Json drive_download(const std::string& env = "") {
    // Feeds one JSON request line to the driver's standard input. The caller's settings stand
    // before HOME and XDG_DATA_HOME, so they cannot redirect those two. The paths are in single
    // quotes and therefore must not contain one.
    std::string cmd = "printf '%s\\n' '{\"id\":1,\"cmd\":\"dl_sidecar_download\"}' | env " + env + " HOME='" +
                      t_.path().string() + "' XDG_DATA_HOME='" + (t_.path() / "data").string() + "' timeout 60 '" +
                      (t_.path() / "app" / "bin" / "invoke").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    // Searching from the end skips anything printed before the last answer. Without an answer the
    // raw output is returned as a JSON string, so the failed comparison shows what the driver
    // said.
    auto answer = out.rfind("{\"id\"");
    return answer == std::string::npos ? Json(out) : Json::parse(out.substr(answer));
  }
  // Lists the top level only, dot names included, and shows a link as a name without following it.
  // It throws when the root does not exist.
  std::set<std::string> root_names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename().string());
    return names;
  }

  // Members are destroyed in reverse order, so the server has stopped its threads before the
  // folder is removed.
  TempDir t_;
  ArchiveServer server_;
  TestApp app_;
};

TEST_F(SidecarDownload, InstallsEveryMethodAndCleansTheRoot) {
  std::string program = "#!/bin/sh\necho companion-ready\n";
  std::string text = random_text(300000, 1);
  std::string bin = random_bytes(70000, 2);
  // Long runs and a repeat 50 000 bytes back exercise Deflate64's long lengths and far distances.
  std::string chunk = random_bytes(20000, 10);
  // The second chunk starts 20000 + 30000 = 50000 bytes after the first, beyond the 32768 bytes
  // that plain Deflate can reach back but within Deflate64's 65536. The run of 200000 equal bytes
  // is likewise far longer than plain Deflate's 258-byte match.
  std::string far = chunk + std::string(30000, '\0') + chunk + std::string(200000, 'z') + text;
  // The last number is the Unix mode, whose high bits tell the kind: 040000 is a folder, and
  // 0120000 a link whose data is its target. 0104755 carries the setuid bit, and 0 stands for an
  // entry without a mode.
  std::vector<ZipItem> items = {
      {"kst-sidecar", program, kDeflate, 0100755},
      {"lib/", "", kStored, 040755},
      {"lib/stored.bin", bin, kStored, 0100644},
      {"lib/deflate.txt", text, kDeflate, 0100644},
      {"lib/bzip2.txt", text, kBzip2, 0100644},
      {"lib/lzma.txt", text, kLzma, 0100644},
      {"lib/xz.txt", text, kXz, 0100644},
      {"lib/zstd.txt", text, kZstd, 0100644},
      deflate64_item("lib/deflate64.txt", far),
      {"中文目录/说明.txt", "你好", kDeflate, 0100644},
      {"no-mode.txt", "plain", kDeflate, 0},
      {"read-only.txt", "ro", kStored, 0100444},
      {"setuid-tool", program, kStored, 0104755},
      {"lib/current", "deflate.txt", kStored, 0120777},
  };
  std::string zip = make_zip(items);
  server_.put("a.zip", zip);
  // Upper case and spaces around the checksum still match; the stated length wins over size.
  std::string sha = sha256_hex(zip);
  std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
  manifest(server_.url("/len/a.zip"), "1.0.0", "  " + sha + " ", 12345);

  // The root before: another version, the older layout's files, a staging folder left by a
  // failed install, a file of another name, and a link to a folder outside.
  make_program(root() / "0.9" / "kst-sidecar");
  write_file(root() / ".version", "0.9");
  make_program(root() / "kst-sidecar");
  fs::create_directories(root() / "_internal" / "x");
  fs::create_directories(root() / ".staging-0.5" / "y");
  write_file(root() / "notes.txt", "keep");
  fs::create_directories(t_.path() / "outside");
  write_file(t_.path() / "outside" / "precious", "keep");
  fs::create_directory_symlink(t_.path() / "outside", root() / "linked-folder");

  ASSERT_EQ(run(), "<no error>");

  // The old version, the .version file, the older layout's program and _internal, and the link are
  // gone. The leftover staging folder and the unrelated file stay, so the cleanup does not simply
  // empty the root.
  EXPECT_EQ(root_names(), (std::set<std::string>{"1.0.0", ".staging-0.5", "notes.txt"}));
  // Removing the link must not descend into the folder it points to.
  EXPECT_EQ(read_file(t_.path() / "outside" / "precious"), "keep");
  fs::path v = root() / "1.0.0";
  for (const char* f : {"lib/deflate.txt", "lib/bzip2.txt", "lib/lzma.txt", "lib/xz.txt", "lib/zstd.txt"}) {
    EXPECT_EQ(read_file(v / f), text) << f;
  }
  EXPECT_EQ(read_file(v / "lib/deflate64.txt"), far);
  EXPECT_EQ(read_file(v / "lib/stored.bin"), bin);
  EXPECT_EQ(read_file(v / "中文目录" / "说明.txt"), "你好");
  EXPECT_EQ(fs::read_symlink(v / "lib/current"), "deflate.txt");
  EXPECT_EQ(read_file(v / "lib/current"), text);
  // The mask keeps the setuid, setgid and sticky bits as well, so a setuid bit that was applied
  // would show as 04755 and fail the comparison below.
  auto perms = [&](const char* f) { return static_cast<unsigned>(fs::status(v / f).permissions()) & 07777; };
  EXPECT_EQ(perms("kst-sidecar"), 0755u);
  EXPECT_EQ(perms("read-only.txt"), 0444u);
  EXPECT_EQ(perms("setuid-tool"), 0755u);  // only permission bits are applied
  // Only read and write for the owner are required here; the remaining bits are left open.
  EXPECT_EQ(perms("no-mode.txt") & 0600u, 0600u);
  EXPECT_FALSE(fs::exists(root() / "kst-sidecar.download.zip"));

  // The program runs, and the version counts as installed.
  FILE* p = ::popen((v / "kst-sidecar").c_str(), "r");
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_STREQ(line, "companion-ready\n");
  EXPECT_EQ(dl_sidecar_installed(places())["installed"], true);
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).program, v / "kst-sidecar");

  // Events: download start, (throttled) progress, the final count, verify, extract, done.
  auto ev = progress();
  // Expected total: the server's Content-Length, which is the archive's real size and not the
  // 12345 in the manifest.
  std::uint64_t T = zip.size();
  // Guards the indexing from the end below, which would wrap around on a shorter list.
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev.front(), (Progress{"download", 0, T}));
  // Throttling makes the number of middle events vary, so the four closing events are found by
  // counting from the back.
  EXPECT_EQ(ev[ev.size() - 4], (Progress{"download", T, T}));
  EXPECT_EQ(ev[ev.size() - 3], (Progress{"verify", 0, 0}));
  EXPECT_EQ(ev[ev.size() - 2], (Progress{"extract", 0, 0}));
  EXPECT_EQ(ev.back(), (Progress{"done", T, T}));
  // Covers what lies between the first event and the closing four. With exactly five events the
  // range is empty and the loop does not run.
  for (std::size_t i = 1; i + 4 < ev.size(); ++i) EXPECT_EQ(ev[i].phase, "download");

  // Installed already: one "done" (1, 1), no request, nothing touched.
  clear_events();
  // Taken before the second run, so an unchanged count proves that it did not contact the server.
  int requests = server_.requests();
  ASSERT_EQ(run(), "<no error>");
  EXPECT_EQ(progress(), (std::vector<Progress>{{"done", 1, 1}}));
  EXPECT_EQ(server_.requests(), requests);
}

TEST_F(SidecarDownload, HostileArchivesLeaveEverythingIntact) {
  std::string ok = "fine";
  struct Case {
    const char* label;
    std::vector<ZipItem> items;
    const char* error;
  };
  // The absolute name points into the test's own folder, so a file written there by mistake would
  // be noticed below and removed with the folder.
  std::string abs_name = (t_.path() / "evil-abs").string();
  // Where a link leads can depend on later entries. In "link made to escape later", A points to
  // B/.. before B exists; once B points to ".", A means the parent of the target folder, and
  // writing A/evil must be refused. The next case has the same links without a write, so the
  // finished tree itself has to be checked. The deep chain runs from l0 through l6 to d and is
  // listed backwards. The NUL name passes its length of 9, as the literal would otherwise end at
  // the NUL.
  const Case cases[] = {
      {"climbs out", {{"kst-sidecar", ok}, {"../evil", "x"}}, "解压失败：Invalid file path"},
      {"climbs out deeper", {{"a/b/../../../evil", "x"}}, "解压失败：Invalid file path"},
      {"absolute name", {{abs_name, "x"}}, "解压失败：Invalid file path"},
      {"NUL in name", {{std::string("evil\0.txt", 9), "x"}}, "解压失败：Invalid file path"},
      {"backslash climb", {{"..\\evil", "x"}}, "解压失败：Invalid file path"},
      {"link pointing up", {{"out", "../../evil-dir", kStored, 0120777}}, "解压失败：Invalid symlink target path"},
      {"link absolute", {{"out", t_.path().string(), kStored, 0120777}}, "解压失败：Invalid symlink target path"},
      {"write through a link to the root",
       {{"L", ".", kStored, 0120777}, {"M", "L/..", kStored, 0120777}, {"M/evil", "x"}},
       "解压失败：Invalid symlink target path"},
      {"link made to escape later",
       {{"A", "B/..", kStored, 0120777}, {"B", ".", kStored, 0120777}, {"A/evil", "x"}},
       "解压失败：Invalid base path"},
      {"link escapes only in the final tree",
       {{"A", "B/..", kStored, 0120777}, {"B", ".", kStored, 0120777}},
       "解压失败：Invalid symlink target path"},
      {"links too deep",
       {{"l6", "d", kStored, 0120777}, {"l5", "l6", kStored, 0120777}, {"l4", "l5", kStored, 0120777},
        {"l3", "l4", kStored, 0120777}, {"l2", "l3", kStored, 0120777}, {"l1", "l2", kStored, 0120777},
        {"l0", "l1", kStored, 0120777}},
       "解压失败：Extraction followed a symlink too deep"},
      {"link target not UTF-8", {{"bad-link", "\xff\xfe", kStored, 0120777}}, "解压失败：Invalid UTF-8 as symlink target"},
      {"bad CRC stored", {{"kst-sidecar", ok}, {"f", "data", kStored, 0100644, true}}, "解压失败：Invalid checksum"},
      {"bad CRC deflate", {{"f", random_text(5000, 3), kDeflate, 0100644, true}}, "解压失败：Invalid checksum"},
      {"encrypted flag", {{"f", "data", kStored, 0100644, false, true}}, "解压失败：Password required to decrypt file"},
      {"unknown method", {{"f", "data", 1}}, "解压失败：Compression method not supported"},
  };
  std::vector<ZipItem> d64_bad{deflate64_item("f", random_text(4000, 4))};
  d64_bad[0].bad_crc = true;

  // This list and errors below are matched by index: the table's cases first, then the three
  // archives added by hand. A new archive needs its error at the same position.
  std::vector<std::pair<std::string, std::string>> archives;  // label, bytes
  for (const auto& c : cases) archives.emplace_back(c.label, make_zip(c.items));
  archives.emplace_back("bad CRC deflate64", make_zip(d64_bad));
  archives.emplace_back("not a zip", random_bytes(3000, 5));
  std::string good = make_zip({{"kst-sidecar", ok}, {"lib/x", random_text(4000, 6), kDeflate}});
  // A zip's closing directory record takes 22 bytes when it has no comment, so dropping 30 removes
  // it together with the end of the directory before it.
  archives.emplace_back("cut short", good.substr(0, good.size() - 30));
  std::vector<std::string> errors;
  for (const auto& c : cases) errors.push_back(c.error);
  errors.push_back("解压失败：Invalid checksum");
  errors.push_back("解压失败（压缩包损坏）：");
  errors.push_back("解压失败（压缩包损坏）：");

  // An older version installed, and a same-named folder of the new version without its program.
  make_program(root() / "0.9" / "kst-sidecar");
  // Without its program this 2.0 does not count as installed, so each run really downloads.
  // keep.txt then shows that a failed run leaves the existing folder alone instead of clearing it
  // first.
  fs::create_directories(root() / "2.0");
  write_file(root() / "2.0" / "keep.txt", "keep");
  write_file(t_.path() / "data" / "sentinel", "keep");
  for (std::size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(archives[i].first);
    offer("case" + std::to_string(i) + ".zip", archives[i].second, "2.0");
    std::string err = run();
    // A prefix test: rfind with position 0 can match only at the start. The texts for a damaged
    // archive end in a colon followed by details that are not compared.
    EXPECT_EQ(err.rfind(errors[i], 0), 0u) << err;
    EXPECT_TRUE(fs::is_regular_file(root() / "0.9" / "kst-sidecar"));
    EXPECT_EQ(read_file(root() / "2.0" / "keep.txt"), "keep");
    EXPECT_EQ(read_file(t_.path() / "data" / "sentinel"), "keep");
    EXPECT_FALSE(fs::exists(root() / "kst-sidecar.download.zip"));
    // These are the places the archives above aim at, inside and outside the root. symlink_status
    // looks at the name itself, so even a dangling link left there would be found.
    for (const fs::path& evil : {t_.path() / "evil", t_.path() / "evil-abs", t_.path() / "data" / "evil",
                                 root() / "evil", t_.path() / "evil-dir"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(evil))) << evil;
    }
    // The manifest asks for 2.0, so the complete 0.9 beside it does not count.
    EXPECT_EQ(dl_sidecar_installed(places())["installed"], false);
    EXPECT_EQ(root_names(), (std::set<std::string>{"0.9", "2.0"}));  // what was unpacked went too
  }
}

TEST_F(SidecarDownload, ChecksumMismatchInstallsNothing) {
  make_program(root() / "0.9" / "kst-sidecar");
  std::string zip = make_zip({{"kst-sidecar", "#!/bin/sh\n", kStored, 0100755}});
  server_.put("a.zip", zip);
  // The checksum is well formed but belongs to other bytes, so it passes the manifest checks and
  // fails only after the whole transfer.
  manifest(server_.url("/len/a.zip"), "1.0", sha256_hex(zip + "x"));
  EXPECT_EQ(run(), "校验失败：下载文件已损坏（sha256 不匹配），请重试。");
  // Both the downloaded archive and any folder for 1.0 must be gone, while the older version
  // stays.
  EXPECT_EQ(root_names(), (std::set<std::string>{"0.9"}));
  auto ev = progress();
  ASSERT_FALSE(ev.empty());
  // Ending on "verify" shows that unpacking was not begun.
  EXPECT_EQ(ev.back(), (Progress{"verify", 0, 0}));
}

TEST_F(SidecarDownload, ManifestRefusals) {
  struct Case {
    const char* url;
    const char* version;
    std::string sha;
    const char* error;
  };
  std::string sha(64, 'a');
  // Each row has one fault and is otherwise valid, so the message identifies the check that
  // refused it. The checksum rows cover a missing value, non-hex digits at the right length, and
  // lengths of 66 and 63 around the valid 64.
  const Case cases[] = {
      {"  ", "1.0", sha, "组件清单未配置下载地址（url 为空）。"},
      {"http://127.0.0.1:1/a.zip", " \t", sha, "组件清单缺少版本号，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "../1.0", sha, "组件清单的版本号（../1.0）不能用作目录名，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0/x", sha, "组件清单的版本号（1.0/x）不能用作目录名，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", "", "组件清单缺少校验值，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", "   ", "组件清单缺少校验值，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", "abc", "组件清单的校验值格式不对，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", std::string(64, 'g'), "组件清单的校验值格式不对，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", std::string(66, 'a'), "组件清单的校验值格式不对，无法安装。"},
      {"http://127.0.0.1:1/a.zip", "1.0", std::string(63, 'a'), "组件清单的校验值格式不对，无法安装。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    manifest(c.url, c.version, c.sha);
    EXPECT_EQ(run(), c.error);
  }
  // The refusals come before any side effect: no event was sent, and not even the root folder was
  // created.
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(root()));
  // Comes last because each manifest() call above writes the file again.
  fs::remove(places().resource_dir / "kst-manifest.json");
  EXPECT_EQ(run(), "未找到组件清单 kst-manifest.json，无法确定下载地址。");
}

TEST_F(SidecarDownload, TransferFailures) {
  std::string zip = make_zip({{"kst-sidecar", random_bytes(200000, 7), kStored, 0100755}});
  server_.put("a.zip", zip);
  std::string sha = sha256_hex(zip);

  manifest(server_.url("/len/missing.zip"), "1.0", sha);
  // An error status is reported before anything is stored: no archive file is created and no
  // progress event is sent, unlike in the interrupted transfer below.
  EXPECT_EQ(run(), "下载失败：HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(root() / "kst-sidecar.download.zip"));
  EXPECT_TRUE(progress().empty());

  manifest(server_.url("/cut/a.zip"), "1.0", sha);
  // The route states the full length but closes after half the body. The wording after the colon
  // is not fixed, so only the beginning is compared.
  std::string err = run();
  EXPECT_EQ(err.rfind("下载中断：", 0), 0u) << err;
  EXPECT_TRUE(fs::exists(root() / "kst-sidecar.download.zip"));  // the next run truncates it

  // A stalled transfer ends instead of hanging (1 s here, 60 s in production).
  manifest(server_.url("/trickle/a.zip"), "1.0", sha);
  DownloadLimits quick;
  // The limit appears in the message, so the expected text says 1 second. The 20 seconds allowed
  // below are a generous bound that only catches a hang.
  quick.low_speed_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  err = run(quick);
  EXPECT_EQ(err, "下载中断：传输停滞：1 秒内少于 1024 字节/秒，已中止");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A head past the client's limit is told as such, not as the client's "out of memory".
  manifest(server_.url("/bighead/a.zip"), "1.0", sha);
  EXPECT_EQ(run(), "下载失败：服务器返回的响应头过大");

  // Nothing listening.
  manifest("http://127.0.0.1:1/a.zip", "1.0", sha);
  err = run();
  EXPECT_EQ(err.rfind("下载失败：", 0), 0u) << err;

  manifest("ftp://127.0.0.1/a.zip", "1.0", sha);
  err = run();
  EXPECT_EQ(err.rfind("下载失败：", 0), 0u) << err;
}

// The stall window is 60 s at 1024 bytes a second, scaled by the time factor of the test hook (in
// whole seconds, at least 1); the companion download's default limits follow the hook too.
TEST_F(SidecarDownload, StallWindowAndItsTestHook) {
  {
    // Clears a value the surrounding environment may hold, so that the unscaled defaults are what
    // gets checked.
    EnvVar unset(kTestTimeScaleHook, std::nullopt);
    DownloadLimits shipped;
    EXPECT_EQ(shipped.low_speed_seconds, 60);
    EXPECT_EQ(shipped.low_speed_bytes, 1024);
    EXPECT_EQ(stall_text(stall_seconds()), "传输停滞：60 秒内少于 1024 字节/秒，已中止");
  }
  // 60 * 0.05 gives 3 seconds, and 60 * 0.001 gives 0.06, which is raised to 1. Zero, a negative
  // number, an empty value, trailing letters and plain text are all ignored and leave 60.
  const std::pair<const char*, long> hooks[] = {{"0.05", 3}, {"0.001", 1}, {"0", 60}, {"-3", 60}, {"", 60}, {"5s", 60}, {"x", 60}};
  for (const auto& [value, seconds] : hooks) {
    EnvVar hook(kTestTimeScaleHook, value);
    EXPECT_EQ(stall_seconds(), seconds) << value;
    // A new object is built for each value because the default is taken from the hook at
    // construction.
    EXPECT_EQ(DownloadLimits{}.low_speed_seconds, seconds) << value;
  }

  std::string zip = make_zip({{"kst-sidecar", random_bytes(5000, 11), kStored, 0100755}});
  server_.put("a.zip", zip);
  manifest(server_.url("/trickle/a.zip"), "1.0", sha256_hex(zip));
  EnvVar hook(kTestTimeScaleHook, "0.01");  // 1 s
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), "下载中断：传输停滞：1 秒内少于 1024 字节/秒，已中止");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The command through the driver, as the app runs it: a copy of the driver whose resource folder
// holds a manifest for this platform, the stall window shortened by the hook in its environment.
TEST_F(SidecarDownload, DriverTellsAStallAndAMalformedChecksum) {
  const fs::path resources = install_driver();
  std::string zip = make_zip({{"kst-sidecar", random_bytes(5000, 12), kStored, 0100755}});
  server_.put("a.zip", zip);
  // Writes a new manifest before each run. The time factor travels in the driver's environment,
  // since the stall window has to shrink in that process and not in this one.
  auto drive = [&](const std::string& sha) {
    Json entry = {{"version", "1.0"}, {"url", server_.url("/trickle/a.zip")}, {"sha256", sha}, {"size", 0}};
    write_manifest(resources, Json{{"platforms", {{"linux-x86_64", entry}}}}.dump());
    return drive_download("QV_TEST_HOOK_TIME_SCALE=0.01");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(drive(sha256_hex(zip)), (Json{{"id", 1}, {"err", "下载中断：传输停滞：1 秒内少于 1024 字节/秒，已中止"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Two extra hex digits make 66 characters, a wrong length. This run and the next are refused on
  // the manifest alone, so they do not wait for the stalled route.
  EXPECT_EQ(drive(sha256_hex(zip) + "00"), (Json{{"id", 1}, {"err", "组件清单的校验值格式不对，无法安装。"}}));
  EXPECT_EQ(drive(""), (Json{{"id", 1}, {"err", "组件清单缺少校验值，无法安装。"}}));
}

// An install that fills the disk (a 1 MiB tmpfs as the root, in a mount namespace of the driver's
// own) fails with the system's text and takes what it unpacked with it: the installed versions stay,
// and the space is there for the next install.
TEST_F(SidecarDownload, FullDiskLeavesNothingUnpacked) {
  const fs::path bin = t_.path() / "app" / "bin", resources = t_.path() / "app" / "share" / "qovra-vantle";
  const fs::path data = t_.path() / "xdg", root = data / "com.qovra.vantle" / "kst-sidecar";
  fs::create_directories(bin);
  fs::create_directories(root);
  fs::copy_file(QV_INVOKE_PATH, bin / "invoke");
  // 4 MiB of zeros fit the disk compressed, not unpacked; 400 KB of noise, downloaded and unpacked, fit
  // only once that is gone.
  const std::string big = make_zip({{"kst-sidecar", "#!/bin/sh\n", kStored, 0100755},
                                    {"lib/big.bin", std::string(4 << 20, '\0'), kDeflate, 0100644}});
  const std::string small = make_zip({{"kst-sidecar", "#!/bin/sh\n", kStored, 0100755},
                                      {"lib/noise.bin", random_bytes(400000, 13), kStored, 0100644}});
  // Makes sure the first archive fits the small disk, so that the failure arises while unpacking
  // and not during the download.
  ASSERT_LT(big.size(), 100000u);
  server_.put("big.zip", big);
  server_.put("small.zip", small);
  // Writes each manifest to a file of its own outside the resource folder; the script copies the
  // right one into place before each run.
  auto manifest_for = [&](const std::string& name, const std::string& zip, const std::string& version) {
    Json entry = {{"version", version}, {"url", server_.url("/len/" + name)}, {"sha256", sha256_hex(zip)}, {"size", 0}};
    write_file(t_.path() / (name + ".json"), Json{{"platforms", {{"linux-x86_64", entry}}}}.dump());
    return t_.path() / (name + ".json");
  };
  const fs::path big_manifest = manifest_for("big.zip", big, "1.0"), small_manifest = manifest_for("small.zip", small, "2.0");
  write_file(t_.path() / "call.jsonl", "{\"id\":1,\"cmd\":\"dl_sidecar_download\"}\n");
  fs::create_directories(resources);
  // Builds the shell lines for one install: put the manifest in place, run the driver, list the
  // root. The listing has to happen in the script because the tmpfs exists only in its mount
  // namespace, while the answer and the listing go to the test folder, where they can be read
  // afterwards. Status 98 marks a driver failure and 99, below, a failed mount.
  auto install = [&](const fs::path& manifest, const std::string& tag) {
    return "cp '" + manifest.string() + "' '" + (resources / "kst-manifest.json").string() + "'\n" +
           "env HOME='" + t_.path().string() + "' XDG_DATA_HOME='" + data.string() + "' timeout 120 '" +
           (bin / "invoke").string() + "' < '" + (t_.path() / "call.jsonl").string() + "' > '" +
           (t_.path() / ("answer-" + tag)).string() + "' || exit 98\n" + "ls -A '" + root.string() + "' > '" +
           (t_.path() / ("left-" + tag)).string() + "'\n";
  };
  // The older version is created after the mount, since the tmpfs hides whatever the folder held
  // before. Both installs then run on the same disk, so anything the first leaves behind reduces
  // the space for the second.
  const std::string script = "mount -t tmpfs -o size=1m,mode=0700 tmpfs '" + root.string() + "' || exit 99\n" +
                             "mkdir '" + root.string() + "/0.9' && printf '#!/bin/sh\\n' > '" + root.string() +
                             "/0.9/kst-sidecar' && chmod 755 '" + root.string() + "/0.9/kst-sidecar'\n" +
                             install(big_manifest, "big") + install(small_manifest, "small");
  OwnMountsRun run = run_with_own_mounts(script);
  // Mounting needs rights that not every machine grants, so the test is skipped there instead of
  // failing.
  if (!run.skip.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own: " << run.skip;
  ASSERT_TRUE(run.result.success()) << run.result.status_text() << " " << run.result.err;
  auto answer = [&](const std::string& tag) {
    std::string out = read_file(t_.path() / ("answer-" + tag));
    auto at = out.rfind("{\"id\"");
    return at == std::string::npos ? Json(out) : Json::parse(out.substr(at));
  };
  EXPECT_EQ(answer("big"), (Json{{"id", 1}, {"err", "解压失败：No space left on device (os error 28)"}}));
  EXPECT_EQ(read_file(t_.path() / "left-big"), "0.9\n");
  EXPECT_EQ(answer("small"), (Json{{"id", 1}, {"ok", nullptr}}));
  // The second archive needs about 400 KB for the download and as much again unpacked, which fits
  // 1 MiB only if the failed install gave its space back. Its success also removes 0.9.
  EXPECT_EQ(read_file(t_.path() / "left-small"), "2.0\n");
}

TEST_F(SidecarDownload, TotalsWithoutAStatedLength) {
  std::string zip = make_zip({{"kst-sidecar", random_text(100000, 8), kDeflate, 0100755}});
  server_.put("a.zip", zip);
  std::uint64_t n = zip.size();

  // No stated length, manifest size 0: totals 0 during the transfer, n at its end, done (1, 1).
  manifest(server_.url("/chunked/a.zip"), "1.0", sha256_hex(zip), 0);
  // An interval of 0 turns the throttling off, so at least one event from the middle of the
  // transfer is certain to be there for the checks on ev[1].
  DownloadLimits every_chunk;
  every_chunk.progress_interval = 0ms;
  ASSERT_EQ(run(every_chunk), "<no error>");
  auto ev = progress();
  // The opening event, at least one during the transfer, and the four closing ones.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev.front(), (Progress{"download", 0, 0}));
  EXPECT_EQ(ev[1].phase, "download");
  EXPECT_EQ(ev[1].total, 0u);
  EXPECT_GT(ev[1].downloaded, 0u);
  EXPECT_EQ(ev[ev.size() - 4], (Progress{"download", n, n}));
  EXPECT_EQ(ev.back(), (Progress{"done", 1, 1}));

  // A manifest size smaller than what arrives: the size during, n at the end, the size at done.
  fs::remove_all(root());
  clear_events();
  // The stated size only feeds the totals shown: a wrong value neither cuts the transfer short nor
  // fails the install.
  manifest(server_.url("/chunked/a.zip"), "1.1", sha256_hex(zip), 1000);
  ASSERT_EQ(run(), "<no error>");
  ev = progress();
  EXPECT_EQ(ev.front(), (Progress{"download", 0, 1000}));
  EXPECT_EQ(ev[ev.size() - 4], (Progress{"download", n, n}));
  EXPECT_EQ(ev.back(), (Progress{"done", 1000, 1000}));
}

TEST_F(SidecarDownload, SecondRunWhileOneRunsIsRefused) {
  std::string zip = make_zip({{"kst-sidecar", random_bytes(5000, 9), kStored, 0100755}});
  server_.put("a.zip", zip);
  manifest(server_.url("/trickle/a.zip"), "1.0", sha256_hex(zip));
  DownloadLimits quick;
  // The stalled first run lasts about two seconds, which leaves time to start the second one while
  // it is still busy.
  quick.low_speed_seconds = 2;
  std::string first;
  std::thread t([&] { first = run(quick); });
  // The archive file appearing shows that the first run is past its checks and in its transfer, so
  // the next call is sure to meet it.
  ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "kst-sidecar.download.zip"); }));
  EXPECT_EQ(run(), "组件正在下载安装中，请等待当前任务完成后再试。");
  t.join();
  // The first run ends with its own stall error, unaffected by the refused call. Its text is read
  // only after the join, when the thread has finished writing it.
  EXPECT_EQ(first.rfind("下载中断：", 0), 0u) << first;
}

// Two processes of the user install at once (two copies of the program, or the command driver
// beside the program): the one that came second is told that an install runs and touches nothing;
// the first, held halfway through its transfer meanwhile, installs whole. A driver run after it
// finds the version installed.
TEST_F(SidecarDownload, SecondProcessIsRefusedWhileTheFirstInstalls) {
  const fs::path resources = install_driver();
  const std::string program = random_bytes(200000, 21);
  const std::string zip = make_zip({{"kst-sidecar", program, kStored, 0100755}});
  server_.put("a.zip", zip);
  Json entry = {{"version", "1.0"}, {"url", server_.url("/gate/a.zip")}, {"sha256", sha256_hex(zip)}, {"size", 0}};
  write_manifest(resources, Json{{"platforms", {{"linux-x86_64", entry}}}}.dump());
  const fs::path installed = t_.path() / "data" / "com.qovra.vantle" / "kst-sidecar" / "1.0" / "kst-sidecar";
  Json first;
  std::thread a([&] { first = drive_download(); });
  // The result is kept and asserted only after the join: an early return would destroy a running
  // thread object, which terminates the program.
  const bool held = wait_until([&] { return server_.gate_held(); }, 30s);
  Json second = held ? drive_download() : Json();
  // Opened even when the wait failed, so that the first driver is not left waiting at the gate.
  server_.open_gate();
  a.join();
  ASSERT_TRUE(held) << first;
  EXPECT_EQ(second, (Json{{"id", 1}, {"err", "组件正在下载安装中，请等待当前任务完成后再试。"}}));
  EXPECT_EQ(first, (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(read_file(installed), program);
  // One request in total: the refused process did not reach the server.
  EXPECT_EQ(server_.requests(), 1);
  // The version is installed now, so this run succeeds without another request, as the unchanged
  // count shows.
  EXPECT_EQ(drive_download(), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(SidecarDownload, ReplacingAnIncompleteFolderOfTheSameVersion) {
  fs::create_directories(root() / "1.0" / "old-stuff");
  std::string zip = make_zip({{"kst-sidecar", "#!/bin/sh\n", kStored, 0100755}});
  offer("a.zip", zip, "1.0");
  ASSERT_EQ(run(), "<no error>");
  // The folder is replaced as a whole, not merged: nothing from the incomplete one may remain.
  EXPECT_FALSE(fs::exists(root() / "1.0" / "old-stuff"));
  EXPECT_TRUE(fs::is_regular_file(root() / "1.0" / "kst-sidecar"));
  EXPECT_EQ(root_names(), (std::set<std::string>{"1.0"}));
}

TEST_F(SidecarDownload, FollowsARedirect) {
  std::string zip = make_zip({{"kst-sidecar", "#!/bin/sh\n", kStored, 0100755}});
  offer("a.zip", zip, "1.0", "/redirect/");
  ASSERT_EQ(run(), "<no error>");
  EXPECT_TRUE(fs::is_regular_file(root() / "1.0" / "kst-sidecar"));
  // The total comes from the final response; the redirect itself states a length of 0.
  EXPECT_EQ(progress().front(), (Progress{"download", 0, zip.size()}));
}

TEST_F(SidecarDownload, ArchiveWithoutTheProgramInstallsButDoesNotCount) {
  // The program lies one level too deep. The archive is still unpacked as it is, but the installed
  // check looks for kst-sidecar directly in the version folder.
  offer("a.zip", make_zip({{"other/kst-sidecar", "x", kStored, 0100755}}), "1.0");
  ASSERT_EQ(run(), "<no error>");
  EXPECT_TRUE(fs::is_regular_file(root() / "1.0" / "other" / "kst-sidecar"));
  EXPECT_EQ(dl_sidecar_installed(places())["installed"], false);
}

TEST_F(SidecarDownload, CommandThroughTheTable) {
  // The shipped manifest names no archive for this platform.
  EnvVar data("XDG_DATA_HOME", (t_.path() / "xdg").string());
  Answer a = call("dl_sidecar_download", Json::object(), &app_);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "组件清单里没有当前平台（linux-x86_64）的下载配置。");
}

}  // namespace
}  // namespace qv::test
