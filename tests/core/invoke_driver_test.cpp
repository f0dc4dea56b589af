#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/json.hpp"
#include "temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct DriverRun {
  int exit_code = -1;
  std::vector<Json> lines;
};

DriverRun run_driver(const std::string& input, const std::string& extra_args = "") {
  TempDir dir;
  fs::path in = dir.path() / "in.jsonl";
  std::ofstream(in) << input;
  std::string cmd = std::string(QV_INVOKE_PATH) + " " + extra_args + " < '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  DriverRun run;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) run.lines.push_back(Json::parse(line));
  return run;
}

TEST(InvokeDriver, AnswersEachLine) {
  // Valid JSON nested far deeper than any invocation needs, in the id and in the arguments.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  DriverRun run = run_driver(
      "{\"id\": 1, \"cmd\": \"app_platform\"}\n"
      "\n"
      "{\"id\": \"b\", \"cmd\": \"App_platform\", \"args\": {}}\n"
      "{\"cmd\": \"stat_file\", \"args\": {}}\n"
      "not json\n"
      "{\"id\": " + deep + ", \"cmd\": \"app_platform\"}\n"
      "{\"id\": 5, \"cmd\": \"stat_file\", \"args\": {\"path\": " + deep + "}}\n"
      "{\"id\": 6, \"cmd\": \"app_platform\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 7u);
  EXPECT_EQ(run.lines[4].dump(), R"({"id":null,"err":"malformed invocation line"})");
  EXPECT_EQ(run.lines[5].dump(), R"({"id":null,"err":"malformed invocation line"})");
  EXPECT_EQ(run.lines[6].dump(), R"({"id":6,"ok":"linux-x86_64"})");
  EXPECT_EQ(run.lines[0].dump(), R"({"id":1,"ok":"linux-x86_64"})");
  EXPECT_EQ(run.lines[1].dump(), R"({"id":"b","err":"Command App_platform not found"})");
  EXPECT_EQ(run.lines[2].dump(),
            R"({"id":null,"err":"invalid args `path` for command `stat_file`: command stat_file missing required key path"})");
  EXPECT_EQ(run.lines[3]["err"], "malformed invocation line");
}

TEST(InvokeDriver, InstallerHandOffEndsTheDriver) {
  TempDir dir;
  fs::path pkg = dir.path() / "setup.deb";
  std::ofstream(pkg) << "x";
  // /bin/true stands in for the system opener; the line after the hand-off is never read.
  DriverRun run = run_driver("{\"id\":1,\"cmd\":\"run_installer\",\"args\":{\"path\":\"" + pkg.string() +
                                 "\"}}\n{\"id\":2,\"cmd\":\"app_platform\"}\n",
                             "--opener /bin/true");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].dump(), R"({"id":1,"ok":null})");
}

}  // namespace
}  // namespace qv
