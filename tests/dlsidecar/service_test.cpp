/*
 * Starts real child processes that play the sidecar and checks the commands that start, query and
 * stop them. The fake service writes its process ids, host, port and working folder to a notes
 * file, which the tests compare with the JSON answers and with the state of the processes. All
 * tests in a process share one sidecar slot, so each one has to leave it empty for the next. The
 * environment that steers the fake service must be set before ensure is called, because the child
 * gets it at launch.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "dlsidecar/slot.hpp"
#include "exit_path.hpp"
#include "sidecar_test_util.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The fake service behind KST_SIDECAR, with its notes file; the slot is emptied afterwards.
class SidecarService : public ::testing::Test {
 protected:
  // The blank in the folder name would expose a launch that splits the path at spaces.
  void SetUp() override {
    program_ = t_.path() / "svc dir" / "fake-service";
    make_program(program_, fake_sidecar_source());
  }
  // Stops the service while its files still exist. A failure here is swallowed, as it is only
  // cleanup and not what the test checks.
  void TearDown() override {
    try {
      stop_sidecar();
    } catch (...) {
    }
  }
  SidecarPlaces places() const { return {t_.path() / "res", t_.path() / "data"}; }
  fs::path notes_file() const { return t_.path() / "notes"; }
  FakeNotes notes() const { return read_notes(notes_file()); }
  // Drops notes of earlier launches, so that the first process id read afterwards belongs to the
  // next one.
  void use_mode(const char* mode) {
    fs::remove(notes_file());
    mode_.emplace("FAKE_SIDECAR_MODE", mode);
  }

  TempDir t_;
  fs::path program_;
  // The path is spelled out because program_ is still empty here: members are initialised before
  // SetUp assigns it. t_ must stay declared above.
  EnvVar env_{"KST_SIDECAR", (t_.path() / "svc dir" / "fake-service").string()};
  EnvVar dir_{"KST_SIDECAR_DIR", std::nullopt};
  EnvVar delay_{"FAKE_SIDECAR_DELAY", "0.5"};
  EnvVar pids_{"FAKE_SIDECAR_PIDS", (t_.path() / "notes").string()};
  std::optional<EnvVar> mode_;
};

TEST_F(SidecarService, EnsureLifecycle) {
  use_mode("ready");
  EXPECT_EQ(dl_sidecar_status().dump(), R"({"running":false,"port":0,"url":"","mode":""})");
  Json first = dl_sidecar_ensure(places(), std::nullopt);
  ASSERT_EQ(first["running"], true) << first.dump();
  // The port is not known beforehand, so it is taken from the answer and then checked against the
  // service's own notes.
  auto port = first["port"].get<std::uint16_t>();
  EXPECT_EQ(first.dump(), Json({{"running", true}, {"port", port}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                {"mode", "环境变量 KST_SIDECAR"}})
                              .dump());
  FakeNotes n = notes();
  ASSERT_EQ(n.pids.size(), 1u);
  EXPECT_EQ(n.host, "127.0.0.1");
  EXPECT_EQ(n.port, port);
  EXPECT_EQ(n.cwd, program_.parent_path().string());

  // While it answers, a second ensure gives the same service and ignores the given path.
  Json again = dl_sidecar_ensure(places(), "/no/such/program");
  EXPECT_EQ(again, first);
  EXPECT_EQ(notes().pids.size(), 1u);
  EXPECT_EQ(dl_sidecar_status(), first);

  // The service dies: status says so and keeps the record; the next ensure starts a new one.
  pid_t old_pid = n.pids[0];
  ::kill(old_pid, SIGKILL);
  // A killed child remains a zombie, state Z, until its parent waits for it. This process is the
  // parent.
  ASSERT_TRUE(wait_until([&] { return process_state(old_pid) == "Z"; }));
  EXPECT_EQ(dl_sidecar_status()["running"], false);
  EXPECT_EQ(process_state(old_pid), "Z");  // the record still holds it
  fs::remove(notes_file());
  Json second = dl_sidecar_ensure(places(), std::nullopt);
  ASSERT_EQ(second["running"], true);
  EXPECT_NE(second["port"], first["port"]);
  EXPECT_EQ(process_state(old_pid), "");  // reaped, no zombie left

  // Stop: killed and reaped, port closed; a second stop is no error.
  pid_t pid = notes().pids.at(0);
  dl_sidecar_stop();
  // An empty state means the process no longer exists, not even as a zombie.
  EXPECT_EQ(process_state(pid), "");
  EXPECT_FALSE(port_ready(second["port"].get<std::uint16_t>()));
  EXPECT_EQ(dl_sidecar_status()["running"], false);
  EXPECT_NO_THROW(dl_sidecar_stop());
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(SidecarService, StopEndsTheWholeProcessGroup) {
  use_mode("fork");
  Json s = dl_sidecar_ensure(places(), std::nullopt);
  ASSERT_EQ(s["running"], true) << s.dump();
  // The second process may write its id after the port is ready, so the notes are polled until
  // both are there.
  ASSERT_TRUE(wait_until([&] { return notes().pids.size() == 2; }));
  FakeNotes n = notes();
  stop_sidecar();
  // The direct child is gone as soon as stop returns, because stop also reaps it.
  EXPECT_EQ(process_state(n.pids[0]), "");
  // The grandchild belongs to the service's group: it dies too and frees the port.
  EXPECT_TRUE(wait_until([&] { return process_state(n.pids[1]) == ""; }));
  EXPECT_FALSE(port_ready(s["port"].get<std::uint16_t>()));
}

TEST_F(SidecarService, ServiceThatExitsEndsTheWaitAtOnce) {
  use_mode("exit");
  auto start = std::chrono::steady_clock::now();
  std::string err = error_of([&] { dl_sidecar_ensure(places(), std::nullopt); });
  // The wait watches the child as well as the port, so the error can carry the exit status, here
  // 3.
  EXPECT_EQ(err, "启动后端失败（" + program_.string() + "）：exit status: 3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 60 s deadline
  pid_t pid = notes().pids.at(0);
  EXPECT_EQ(process_state(pid), "");
  EXPECT_EQ(dl_sidecar_status()["running"], false);
}

TEST_F(SidecarService, ServiceThatNeverListensIsKilledAtTheDeadline) {
  // Replaces the program that SetUp installed at the same path.
  make_program(program_, kSilentService);
  EnsureLimits limits;
  // Shortens the wait for the test. The expected message still says 60 seconds, as that number is
  // fixed text and does not follow the limit.
  limits.ready_deadline = 3s;
  std::string err = error_of([&] { dl_sidecar_ensure(places(), std::nullopt, limits); });
  FakeNotes n = notes();
  // A port in the notes shows that the service did start. Without this check the expected text
  // would be built with port 0.
  ASSERT_NE(n.port, 0) << err;
  EXPECT_EQ(err, "后端已拉起但 " + std::to_string(n.port) + " 端口在 60 秒内未就绪，请重试或检查后端日志。");
  EXPECT_EQ(process_state(n.pids.at(0)), "");
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(dl_sidecar_status()["running"], false);
}

TEST_F(SidecarService, StartFailuresAndExplicitPath) {
  // A program that cannot be executed.
  fs::path not_exec = t_.path() / "plain";
  // A regular file passes the locator, so the failure comes from launching it: error 13,
  // permission denied.
  write_file(not_exec, "data");
  EXPECT_EQ(error_of([&] { dl_sidecar_ensure(places(), not_exec.string()); }),
            "启动后端失败（" + not_exec.string() + "）：Permission denied (os error 13)");
  EXPECT_EQ(error_of([&] { dl_sidecar_ensure(places(), " /no/such "); }), "指定的 sidecar 不存在：/no/such");
  EXPECT_EQ(dl_sidecar_status()["running"], false);

  // An explicit path wins over the environment variable.
  use_mode("ready");
  fs::path other = t_.path() / "other" / "svc";
  make_program(other, fake_sidecar_source());
  Json s = dl_sidecar_ensure(places(), other.string());
  EXPECT_EQ(s["mode"], "显式路径");
  EXPECT_EQ(notes().cwd, other.parent_path().string());
}

// One thread waits in ensure while this one stops the service.
TEST_F(SidecarService, StopDuringTheReadinessWait) {
  make_program(program_, kSilentService);
  EnsureLimits limits;
  limits.ready_deadline = 3s;
  std::string err;
  std::thread ensure([&] { err = error_of([&] { dl_sidecar_ensure(places(), std::nullopt, limits); }); });
  // Stopping before the child exists would leave nothing to kill. The result is only asserted
  // after the join, because returning early with a joinable thread would end the whole process.
  bool started = wait_until([&] { return !child_pids().empty(); });
  stop_sidecar();
  EXPECT_TRUE(child_pids().empty());
  ensure.join();
  ASSERT_TRUE(started);
  // Ensure reports the port as not ready here, not an exit status as it does for a service that
  // exits by itself. err may be read because the thread has been joined.
  EXPECT_NE(err.find("端口在 60 秒内未就绪"), std::string::npos) << err;
}

TEST_F(SidecarService, ExitPathStopsTheService) {
  use_mode("ready");
  Json s = dl_sidecar_ensure(places(), std::nullopt);
  ASSERT_EQ(s["running"], true);
  pid_t pid = notes().pids.at(0);
  run_exit_path();
  EXPECT_EQ(process_state(pid), "");
  EXPECT_FALSE(port_ready(s["port"].get<std::uint16_t>()));
}

TEST_F(SidecarService, QuittingTheDriverStopsTheService) {
  use_mode("ready");
  // The command-line driver runs the same exit path as the app when its input ends.
  std::string cmd = std::string("printf '%s\\n' '{\"id\":1,\"cmd\":\"dl_sidecar_ensure\",\"args\":{\"explicitPath\":null}}' | ") +
                    QV_INVOKE_PATH;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for the driver and returns its status, so 0 means it also ended cleanly after
  // stopping the service.
  EXPECT_EQ(::pclose(p), 0);
  Json answer = Json::parse(out);
  ASSERT_EQ(answer["ok"]["running"], true) << out;
  EXPECT_EQ(answer["ok"]["mode"], "环境变量 KST_SIDECAR");
  pid_t pid = notes().pids.at(0);
  // The service was the driver's child, not this process's, so its disappearance is polled.
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == ""; }, 5s));
  EXPECT_FALSE(port_ready(answer["ok"]["port"].get<std::uint16_t>()));
}

TEST_F(SidecarService, BrokenLockAnswers) {
  // Run in a child process: the broken mark lasts for the rest of the process.
  auto scenario = [&] {
    bool ok = true;
    try {
      // An unexpected exception leaving the locked section marks the slot broken. Every later use
      // that needs the lock then fails, while status answers as if nothing were running.
      sidecar::sidecar_slot().with_lock([](sidecar::SlotState&) -> int { throw std::runtime_error("unexpected"); });
    } catch (const std::runtime_error&) {
    }
    ok &= error_of([&] { dl_sidecar_ensure(places(), std::nullopt); }) == "sidecar 状态锁异常";
    ok &= error_of([] { stop_sidecar(); }) == "sidecar 状态锁异常";
    ok &= dl_sidecar_status() == not_running_status();
    run_exit_path();  // ignores the stop's failure
    return ok;
  };
  // The scenario runs in a forked child, and _Exit ends that child without static destructors, so
  // the exit code reflects the scenario alone.
  EXPECT_EXIT(std::_Exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // In this process a command error inside the lock leaves it usable.
  EXPECT_EQ(error_of([&] { dl_sidecar_ensure(places(), "/no/such"); }), "指定的 sidecar 不存在：/no/such");
  EXPECT_NO_THROW(stop_sidecar());
}

TEST_F(SidecarService, CommandsThroughTheTable) {
  use_mode("ready");
  // Keeps the command's data folder inside the temporary tree.
  EnvVar data("XDG_DATA_HOME", (t_.path() / "xdg").string());
  // Leaving out explicitPath counts as giving none, so the environment variable decides.
  Answer a = call("dl_sidecar_ensure", Json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["running"], true);
  // A number is refused as a path, even though a service is already running and a string would
  // have been ignored. The status call below shows that the service is untouched.
  a = call("dl_sidecar_ensure", {{"explicitPath", 5}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(call("dl_sidecar_status", Json::object()).value["running"], true);
  a = call("dl_sidecar_stop", Json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(call("dl_sidecar_status", Json::object()).value["running"], false);
  a = call("dl_sidecar_installed", Json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value["need_version"], "");
}

}  // namespace
}  // namespace qv::test
