/*
 * Plants sidecar programs, scripts and manifests in a throwaway directory tree and checks which of
 * them the locator picks, with what arguments, working folder and mode text. The fixture puts the
 * process into a nested working folder and unsets both environment variables, so the planted files
 * decide the result. Within a test the steps build on each other: a candidate is removed or added,
 * locate_sidecar is called again, and the next winner is compared. One test drives the
 * command-line program in a subprocess to see the choice in a running service, and the last sets
 * the installed-state query beside the locator.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <tuple>

#include "sidecar_test_util.hpp"

namespace qv::test {
namespace {

// Member order matters: t_ is declared first, so it outlives the environment and working-folder
// guards that depend on its path.
class SidecarLocate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(cwd());
    work_.emplace(cwd());
  }
  // Ends the working-folder guard before t_ goes away, so the process is not left inside a
  // directory that is being deleted.
  void TearDown() override { work_.reset(); }

  // Two levels deep on purpose: both "../sidecar" (w/sidecar) and "../../kestro-tools" then still
  // fall inside the temporary tree.
  fs::path cwd() const { return t_.path() / "w" / "cwd"; }
  SidecarPlaces places() const { return {t_.path() / "res", t_.path() / "data"}; }
  // Holds both download layouts: root()/<version>/kst-sidecar and the older root()/kst-sidecar.
  fs::path root() const { return t_.path() / "data" / "kst-sidecar"; }

  TempDir t_;
  // nullopt unsets the variable, so a value in the caller's shell cannot win a search. Tests that
  // need a value declare a local EnvVar on top of this one.
  EnvVar env_{"KST_SIDECAR", std::nullopt};
  EnvVar dir_{"KST_SIDECAR_DIR", std::nullopt};
  // Optional because the folder can only be entered after SetUp has created it.
  std::optional<WorkingDir> work_;
};

// Every candidate from the explicit path down to the first two packaged forms exists at the start.
// Winners are deleted from the top down, so each call shows which one is next in line.
TEST_F(SidecarLocate, CandidatesInOrder) {
  // Version 1.0 here is what makes root()/1.0/kst-sidecar the installed candidate.
  write_manifest(places().resource_dir, R"({"version":"1.0"})");
  fs::path explicit_prog = t_.path() / "explicit" / "prog";
  fs::path env_prog = t_.path() / "env" / "prog";
  fs::path installed = root() / "1.0" / "kst-sidecar";
  fs::path old = root() / "kst-sidecar";
  const fs::path res = places().resource_dir;
  // The third packaged form, a file at res/kst/kst-sidecar, cannot be planted yet, since that path
  // is a directory in the first form.
  fs::path packaged[] = {res / "kst" / "kst-sidecar" / "kst-sidecar", res / "resources" / "kst" / "kst-sidecar" / "kst-sidecar"};
  fs::path dev = t_.path() / "dev";
  for (const auto& p : {explicit_prog, env_prog, installed, old, packaged[0], packaged[1]}) make_program(p);
  make_program(dev / "sidecar.py");
  make_program(venv_python(dev, "venv"));
  EnvVar env("KST_SIDECAR", env_prog.string());
  EnvVar dir("KST_SIDECAR_DIR", dev.string());

  // The blanks and the newline around the path must be trimmed, or no such file would be found.
  auto l = locate_sidecar(places(), "  " + explicit_prog.string() + " \n");
  EXPECT_EQ(l.mode, "显式路径");
  EXPECT_EQ(l.program, explicit_prog);
  EXPECT_EQ(l.working_dir, explicit_prog.parent_path());
  EXPECT_TRUE(l.arguments.empty());

  // A blank or absent explicit path starts at the environment variable.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("  \t ")}) {
    l = locate_sidecar(places(), blank);
    EXPECT_EQ(l.mode, "环境变量 KST_SIDECAR");
    EXPECT_EQ(l.program, env_prog);
  }
  // A given path that is missing or a folder ends the search with its trimmed text.
  EXPECT_EQ(error_of([&] { locate_sidecar(places(), "  /no/such/prog  "); }), "指定的 sidecar 不存在：/no/such/prog");
  // dev exists but is a directory, so the check needs a file and not just an existing path.
  EXPECT_EQ(error_of([&] { locate_sidecar(places(), dev.string()); }), "指定的 sidecar 不存在：" + dev.string());

  fs::remove(env_prog);  // a variable naming a missing file is skipped silently
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "已下载 sidecar");
  EXPECT_EQ(l.program, installed);
  EXPECT_EQ(l.working_dir, root() / "1.0");

  // Removes the program only. The empty folder 1.0 stays and must not count as an installation.
  fs::remove(installed);
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "已下载 sidecar");
  EXPECT_EQ(l.program, old);
  EXPECT_EQ(l.working_dir, root());

  fs::remove(old);
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "打包 sidecar");
  EXPECT_EQ(l.program, packaged[0]);
  fs::remove(packaged[0]);
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).program, packaged[1]);
  // Both trees have to go: packaged[1] would still win, and the leftover directory
  // res/kst/kst-sidecar would block the file planted next.
  fs::remove_all(res / "resources");
  fs::remove_all(res / "kst");
  make_program(res / "kst" / "kst-sidecar");  // only the third packaged form
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "打包 sidecar");
  EXPECT_EQ(l.program, res / "kst" / "kst-sidecar");
  EXPECT_EQ(l.working_dir, res / "kst");
  fs::remove_all(res / "kst");

  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "开发 python");
  EXPECT_EQ(l.program, venv_python(dev, "venv"));
  // The interpreter is the program here, and the script travels as its single argument.
  EXPECT_EQ(l.arguments, std::vector<std::string>{(dev / "sidecar.py").string()});
  EXPECT_EQ(l.working_dir, dev);
  // With both environments present, venv312 is preferred to venv.
  make_program(venv_python(dev, "venv312"));
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).program, venv_python(dev, "venv312"));
  fs::remove_all(dev / "venv312");
  fs::remove_all(dev / "venv");
  // With no environment left, the result is the bare name python3, not a path under dev.
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).program, fs::path("python3"));

  // Without the variable: folders beside the working folder, "../sidecar" first.
  fs::remove_all(dev);
  // KST_SIDECAR_DIR still names dev, but dev is deleted, so it offers no script and the search
  // goes on to the neighbouring folders.
  make_program(cwd() / "sidecar" / "sidecar.py");
  make_program(t_.path() / "kestro-tools" / "sidecar.py");
  l = locate_sidecar(places(), std::nullopt);
  // Paths are normalised because a candidate may be spelled with "..": w/cwd/../sidecar and
  // w/sidecar have to compare equal.
  EXPECT_EQ(l.working_dir.lexically_normal(), (cwd() / "sidecar").lexically_normal());
  // Resolves to w/sidecar. Planted last, it still beats the two folders already there, so the
  // order is fixed and does not depend on creation time.
  make_program(cwd() / ".." / "sidecar" / "sidecar.py");
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).working_dir.lexically_normal(),
            (t_.path() / "w" / "sidecar").lexically_normal());
  fs::remove_all(t_.path() / "w" / "sidecar");
  fs::remove_all(cwd() / "sidecar");
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).working_dir.lexically_normal(),
            (t_.path() / "kestro-tools").lexically_normal());

  fs::remove_all(t_.path() / "kestro-tools");
  // With every candidate gone the locator throws, and error_of hands back the message for
  // comparison.
  EXPECT_EQ(error_of([&] { locate_sidecar(places(), std::nullopt); }),
            "未找到Kestro后端（sidecar）。正式版请先执行 build-sidecar，开发态请确认同级目录存在 kestro-tools/sidecar.py（或设置环境变"
            "量 KST_SIDECAR）。");
}

TEST_F(SidecarLocate, RelativePathsBecomeAbsolute) {
  make_program(cwd() / "bin" / "svc");
  // Relative paths are resolved against the process's working folder, which the fixture has set to
  // cwd().
  auto l = locate_sidecar(places(), "bin/svc");
  EXPECT_EQ(l.program, cwd() / "bin" / "svc");
  EXPECT_TRUE(l.program.is_absolute());
  EXPECT_EQ(l.working_dir, cwd() / "bin");

  EnvVar env("KST_SIDECAR", "bin/svc");
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "环境变量 KST_SIDECAR");
  EXPECT_EQ(l.program, cwd() / "bin" / "svc");

  // A relative development folder: the script path must still name the script from the
  // service's own working folder.
  make_program(cwd() / "devdir" / "sidecar.py");
  // Needed because env above is still in scope: its bin/svc would win before the development
  // folder is looked at.
  EnvVar unset("KST_SIDECAR", std::nullopt);
  EnvVar dir("KST_SIDECAR_DIR", "devdir");
  l = locate_sidecar(places(), std::nullopt);
  EXPECT_EQ(l.mode, "开发 python");
  // Left relative, devdir/sidecar.py would be looked up from inside devdir, as
  // devdir/devdir/sidecar.py, and not be found.
  EXPECT_TRUE(fs::path(l.arguments.at(0)).is_absolute());
  EXPECT_TRUE(fs::is_regular_file(l.arguments.at(0)));
}

// A folder beside the working folder is used only when no other user can have written its
// script or interpreter; a later candidate is taken instead.
TEST_F(SidecarLocate, DevelopmentFolderOthersCanWriteIsSkipped) {
  // near is searched before fallback, so a result of fallback means that near was refused.
  const fs::path near = t_.path() / "w" / "sidecar", fallback = t_.path() / "kestro-tools";
  const fs::path elsewhere = t_.path() / "elsewhere";
  make_program(fallback / "sidecar.py");
  // replace sets exactly the given bits, whatever the umask left on the file.
  auto perms = [](const fs::path& p, fs::perms m) { fs::permissions(p, m, fs::perm_options::replace); };
  constexpr auto k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  // plant changes a freshly made, acceptable near folder, and used says whether near should still
  // be chosen afterwards.
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool used;
  };
  const fs::path python = venv_python(near, "venv");
  const Case cases[] = {
      {"an owned 0755 folder", [] {}, true},
      {"a venv interpreter linked to the system's", [&] {
         fs::create_directories(python.parent_path());
         // On Linux a symbolic link itself shows mode 0777, so this case passes only if the link's
         // target is what gets judged.
         fs::create_symlink("/usr/bin/python3", python);
       }, true},
      {"a world-writable folder", [&] { perms(near, fs::perms::all); }, false},
      {"a group-writable folder", [&] { perms(near, k755 | fs::perms::group_write); }, false},
      {"a script others can write", [&] { perms(near / "sidecar.py", fs::perms::all); }, false},
      {"a script linked to a file others can write", [&] {
         make_program(elsewhere / "s.py");
         perms(elsewhere / "s.py", fs::perms::all);
         // create_symlink fails when the name is already taken, so the plain script has to go
         // first.
         fs::remove(near / "sidecar.py");
         fs::create_symlink(elsewhere / "s.py", near / "sidecar.py");
       }, false},
      {"a venv interpreter others can write", [&] {
         make_program(python);
         perms(python, k755 | fs::perms::others_write);
       }, false},
      {"a venv interpreter linked into a folder others can write", [&] {
         make_program(elsewhere / "python");
         // The interpreter file keeps the mode it was made with. Only its folder is opened up,
         // since anyone who can write there can swap the file.
         perms(elsewhere, fs::perms::all);
         fs::create_directories(python.parent_path());
         fs::create_symlink(elsewhere / "python", python);
       }, false},
      {"a venv bin folder others can write", [&] {
         make_program(python);
         perms(python.parent_path(), fs::perms::all);
       }, false},
      // The environment's own folder: whoever can write it can replace its bin folder.
      {"a venv folder others can write", [&] {
         make_program(python);
         perms(near / "venv", fs::perms::all);
       }, false},
      {"a venv folder its group can write", [&] {
         make_program(python);
         perms(near / "venv", k755 | fs::perms::group_write);
       }, false},
      {"a venv312 folder others can write, beside a sound venv", [&] {
         make_program(python);
         make_program(venv_python(near, "venv312"));
         // venv312 is the preferred environment. When it is writable by others the whole of near
         // is refused, with no retreat to the sound venv inside it.
         perms(near / "venv312", fs::perms::all);
       }, false},
      {"an owned 0755 venv", [&] {
         make_program(python);
         // Set explicitly because a umask of 002 would create these folders as 0775, which is
         // group-writable and would be refused.
         perms(near / "venv", k755);
         perms(python.parent_path(), k755);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing, so modes and links planted by the previous one cannot leak
    // into it.
    fs::remove_all(near);
    fs::remove_all(elsewhere);
    make_program(near / "sidecar.py");
    perms(near, k755);
    c.plant();
    auto l = locate_sidecar(places(), std::nullopt);
    // The mode text is the same for both folders, so the working folder is what tells them apart.
    EXPECT_EQ(l.mode, "开发 python");
    EXPECT_EQ(l.working_dir.lexically_normal(), (c.used ? near : fallback).lexically_normal());
  }
  if (::geteuid() == 0) {  // a file of another user can only be made by root
    fs::remove_all(near);
    make_program(near / "sidecar.py");
    // Any id other than the caller's would do: the script then belongs to a different user
    // whatever its mode bits say.
    ASSERT_EQ(::chown((near / "sidecar.py").c_str(), 65534, 65534), 0);
    EXPECT_EQ(locate_sidecar(places(), std::nullopt).working_dir.lexically_normal(), fallback.lexically_normal());
  }
  // A folder the user names is taken as it is.
  fs::remove_all(near);
  make_program(near / "sidecar.py");
  // The same mode that got this folder refused in the table. It is accepted now because
  // KST_SIDECAR_DIR names it.
  perms(near, fs::perms::all);
  EnvVar dir("KST_SIDECAR_DIR", near.string());
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).working_dir, near);
}

// Through the command driver: the planted script never runs, the answer names the folder used.
TEST_F(SidecarLocate, DriverRunsNoScriptOthersCouldPlant) {
  const fs::path planted = t_.path() / "w" / "sidecar", trusted = t_.path() / "kestro-tools";
  const fs::path marker = t_.path() / "planted-ran", notes = t_.path() / "notes";
  make_program(trusted / "sidecar.py", fake_sidecar_source());
  // The script writes the marker before it starts serving, so the marker shows that it ran at all.
  // Dumping the path as JSON yields a quoted, escaped string that Python can read too.
  make_program(planted / "sidecar.py", "open(" + Json(marker.string()).dump() + ", 'w').write('ran')\n" + fake_sidecar_source());
  auto drive = [&] {
    // Old notes would otherwise mix with those of the service started by this run.
    fs::remove(notes);
    const fs::path err = t_.path() / "stderr";
    // Starts the driver inside cwd() with one request on its input. Both variables are unset, and
    // HOME and XDG_DATA_HOME point into the temporary tree, so a sidecar really installed on the
    // machine is not picked up.
    std::string cmd = "cd '" + cwd().string() + "' && printf '%s\\n' '{\"id\":1,\"cmd\":\"dl_sidecar_ensure\",\"args\":{}}' | env -u KST_SIDECAR -u KST_SIDECAR_DIR "
                      "FAKE_SIDECAR_MODE=ready FAKE_SIDECAR_DELAY=0.2 FAKE_SIDECAR_PIDS='" + notes.string() + "' HOME='" +
                      t_.path().string() + "' XDG_DATA_HOME='" + (t_.path() / "data").string() + "' " + QV_INVOKE_PATH +
                      " 2>'" + err.string() + "'";
    // The pipe carries standard output only. Standard error goes to a file, which keeps the answer
    // parseable as JSON.
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    // The log is read after pclose has waited for the command, so the driver has finished writing
    // it.
    return std::make_pair(Json::parse(out), read_file(err));
  };
  fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
  auto [answer, log] = drive();
  ASSERT_EQ(answer["ok"]["running"], true) << answer.dump() << log;
  EXPECT_EQ(answer["ok"]["mode"], "开发 python");
  // The folder comes from the service's own notes, so this checks what actually ran and not just
  // what was answered.
  EXPECT_EQ(read_notes(notes).cwd, trusted.string());
  EXPECT_FALSE(fs::exists(marker));
  // The path appears twice: first the candidate folder, then the item found writable, which here
  // is that same folder.
  EXPECT_NE(log.find("companion: not using " + planted.string() + ": " + planted.string() + " is writable by other users"),
            std::string::npos) << log;

  // The same folder, 0755 and the user's own, is used.
  fs::permissions(planted, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec, fs::perm_options::replace);
  std::tie(answer, log) = drive();
  ASSERT_EQ(answer["ok"]["running"], true) << answer.dump() << log;
  EXPECT_EQ(read_notes(notes).cwd, planted.string());
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SidecarLocate, InstalledStateQuery) {
  // Queries afresh on each call, so every check sees the files as they are at that moment.
  auto info = [&] { return dl_sidecar_installed(places()); };
  // No manifest: nothing installed, both versions empty.
  Json j = info();
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(j.dump(), R"({"installed":false,"version":"","need_version":"","has_local_source":false})");

  write_manifest(places().resource_dir, R"({"version":"2.1"})");
  // need_version comes from the manifest alone, while version stays empty until that version's
  // program exists.
  EXPECT_EQ(info().dump(), R"({"installed":false,"version":"","need_version":"2.1","has_local_source":false})");

  // Only the older layout's program: not installed and no local source, yet ensure would use it.
  make_program(root() / "kst-sidecar");
  EXPECT_EQ(info()["installed"], false);
  EXPECT_EQ(info()["has_local_source"], false);
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).mode, "已下载 sidecar");
  fs::remove(root() / "kst-sidecar");

  make_program(places().resource_dir / "kst" / "kst-sidecar");
  EXPECT_EQ(info()["has_local_source"], true);

  // An installed version hides the packaged copy.
  make_program(root() / "2.1" / "kst-sidecar");
  EXPECT_EQ(info().dump(), R"({"installed":true,"version":"2.1","need_version":"2.1","has_local_source":false})");

  // A version that cannot be a folder name counts as none, for the query and the locator.
  write_manifest(places().resource_dir, R"({"version":"../2.1"})");
  // This is where root() joined with "../2.1" leads, so the query would report an installation if
  // it used the version unchecked.
  make_program(root() / ".." / "2.1" / "kst-sidecar");
  EXPECT_EQ(info().dump(), R"({"installed":false,"version":"","need_version":"","has_local_source":true})");
  EXPECT_EQ(locate_sidecar(places(), std::nullopt).mode, "打包 sidecar");
}

}  // namespace
}  // namespace qv::test
