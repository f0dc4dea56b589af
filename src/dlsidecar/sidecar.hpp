#pragma once
// Companion service: the process record, starting and stopping the service.

namespace qv {

// Stops the companion service recorded in the process-wide slot, if any: kills its whole
// process group and reaps it. An empty slot is no error. Throws qv::CommandError
// ("sidecar 状态锁异常") when the slot's lock is broken.
void stop_sidecar();

}  // namespace qv
