// One running copy per data folder: the lock, the request to present the window, and what a copy
// that ended (or was killed) leaves for the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "single_instance.hpp"
#include "temp_dir.hpp"

namespace qv {
namespace {

using State = InstanceClaim::State;

TEST(E2E_SingleInstance, FirstHoldsLaterStartsAskForTheWindow) {
  TempDir t;
  const std::filesystem::path data = t.path() / "share" / "app";
  std::optional<InstanceClaim> first = InstanceClaim::take(data);
  ASSERT_EQ(first->state(), State::First) << first->error();
  EXPECT_GE(first->present_requests(), 0);
  EXPECT_FALSE(first->drain_requests());

  // Each later start finds the lock held and its request reaches the first, once.
  for (int round = 0; round < 2; ++round) {
    InstanceClaim later = InstanceClaim::take(data);
    EXPECT_EQ(later.state(), State::Running) << round;
    EXPECT_LT(later.present_requests(), 0);
    EXPECT_TRUE(ask_running_copy_to_present(data)) << round;
    EXPECT_TRUE(first->drain_requests()) << round;
    EXPECT_FALSE(first->drain_requests()) << round;
  }
  // Another data folder is another copy.
  EXPECT_EQ(InstanceClaim::take(t.path() / "other").state(), State::First);

  // Once the first has ended the next start is the first again; a request sent in between reaches
  // nobody and does not wait.
  first.reset();
  EXPECT_FALSE(ask_running_copy_to_present(data));
  InstanceClaim next = InstanceClaim::take(data);
  EXPECT_EQ(next.state(), State::First) << next.error();
  EXPECT_FALSE(next.drain_requests());
  EXPECT_TRUE(ask_running_copy_to_present(data));
  EXPECT_TRUE(next.drain_requests());
}

// The lock goes with the process that holds it: a copy killed outright blocks no later start.
TEST(E2E_SingleInstance, AKilledHolderReleasesTheLock) {
  TempDir t;
  const std::filesystem::path data = t.path() / "data";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceClaim claim = InstanceClaim::take(data);
    char c = claim.state() == State::First ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(InstanceClaim::take(data).state(), State::Running);
  EXPECT_TRUE(ask_running_copy_to_present(data));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  InstanceClaim after = InstanceClaim::take(data);
  EXPECT_EQ(after.state(), State::First) << after.error();
  // What the killed copy left unread is not taken for a new request.
  EXPECT_FALSE(after.drain_requests());
}

// A data folder that cannot be made: no copy can be decided, and the reason is told.
TEST(E2E_SingleInstance, DataFolderThatCannotBeMade) {
  TempDir t;
  std::filesystem::path file = t.path() / "file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  InstanceClaim claim = InstanceClaim::take(file / "data");
  EXPECT_EQ(claim.state(), State::Failed);
  EXPECT_NE(claim.error().find("创建数据目录失败"), std::string::npos) << claim.error();
}

}  // namespace
}  // namespace qv
