// The updater program: one self-update pass outside the agent process, with its own daily log
// files in the updater folder, over the agent's configuration database.
#ifndef ORVEL_PKG_AGENT_UPDATER_H_
#define ORVEL_PKG_AGENT_UPDATER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/agent/update.h"
#include "pkg/base/status.h"

namespace agent {

struct UpdaterOptions {
  std::string base_folder = std::string(data::kBaseFolder);
  // CA certificates (PEM) trusted for the services and the download.
  std::string ca_file = std::string(kSystemCABundle);
};

// The program: data folder, updater folder, the daily log file there (which also receives crash
// reports), the configuration database, the certificate-check setting, one RunUpdate. Every
// failure is logged once and ends the run; there is no error to return (the exit status is 0).
void RunUpdaterProgram(const UpdaterOptions& options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_UPDATER_H_
