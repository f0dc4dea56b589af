#pragma once
#include <string>

#include "base/process.hpp"

namespace qv::test {

// A shell script run in a mount namespace of its own (`unshare --mount`), where it may mount a
// small file system that goes away with it. The script exits 99 when this machine cannot give it
// what it needs (no namespace, no mount); `skip` then says why, from its error output.
struct OwnMountsRun {
  std::string skip;
  ProcessResult result;
};

inline OwnMountsRun run_with_own_mounts(const std::string& script) {
  OwnMountsRun run;
  try {
    run.result = run_process({"unshare", "--mount", "/bin/sh", "-c", script});
  } catch (const std::system_error& e) {
    run.skip = std::string("unshare: ") + e.what();
    return run;
  }
  const ProcessResult& r = run.result;
  // unshare itself says what it could not do on its error output, before the script ran.
  if (r.exited && (r.exit_code == 99 || (r.exit_code == 1 && r.err.starts_with("unshare:")))) run.skip = r.err;
  return run;
}

}  // namespace qv::test
