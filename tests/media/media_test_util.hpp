#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "env_var.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

using TempDir = qv::TempDir;

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// n bytes of a repeating pattern (values 0 to 250).
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The names in a folder, sorted (to see left-over temporary files).
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A shell script stand-in for a program, made executable.
inline fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

// Runs a program and expects it to succeed (for making clips and reading them back).
inline std::string run_ok(const std::vector<std::string>& argv) {
  ProcessResult r = run_process(argv);
  if (!r.success()) throw std::runtime_error(argv[0] + " failed: " + r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0));
  return r.out;
}

// The loopback HTTP server of tests/media/fake_http.py, stopped at the end of the test.
class FakeHttp {
 public:
  // `tls`: certificate and key files for an HTTPS server.
  explicit FakeHttp(const std::vector<std::string>& tls = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string script = QV_FAKE_HTTP;
    std::vector<std::string> args{"python3", script};
    if (!tls.empty()) args.insert(args.end(), {"--tls", tls.at(0), tls.at(1)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    port_ = std::stoi(line);
  }
  ~FakeHttp() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // The requests recorded so far (see fake_http.py).
  Json requests() const { return control("/_requests"); }

  // The JSON answer of one of the server's control paths (a POST when `post`; its empty answer is null).
  Json control(const std::string& path, bool post = false) const {
    std::string body;
    CurlHandle c = make_curl();
    std::string u = url(path);
    curl_easy_setopt(c.get(), CURLOPT_URL, u.c_str());
    if (post) curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c.get()) != CURLE_OK) throw std::runtime_error("cannot reach the server's " + path);
    return body.empty() ? Json() : Json::parse(body);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The values of a header in a recorded request, exactly as sent.
inline std::vector<std::string> header_values(const Json& request, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) {
    std::string n = h[0].get<std::string>();
    if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) out.push_back(h[1].get<std::string>());
  }
  return out;
}

inline std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

inline std::string body_of(const Json& request) { return base64_decode(request["body_b64"].get<std::string>()); }

}  // namespace qv::test
