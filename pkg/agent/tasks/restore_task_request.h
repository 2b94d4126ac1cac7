// The restore request a commander's restore task describes.
#pragma once

#include <string>

#include "pkg/agent/tasks/restore_state.h"
#include "pkg/base/status.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/security/rsa.h"

namespace agent::tasks {

// Fills a restore request from `task`'s restore payload: storage, backup, location, filters, the
// purge flag and the version range. The backup's data key is unwrapped with `privateKey` when the
// task carries one, else `encryptionKey` (this agent's own) is used. The caller decides what
// depends on the agent itself (RestoreOwnership, DisableRequesting). Fails when the task has no
// restore payload or its key does not unwrap.
base::Result<RestoreRequest> RestoreRequestFromTask(const controlrpc::Task& task,
                                                    const std::string& commanderHost,
                                                    const security::RsaPrivateKey& privateKey,
                                                    const std::string& encryptionKey);

}  // namespace agent::tasks
