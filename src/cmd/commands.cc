// The command table: every command word and alias of the program, each row
// with its handler (src/cmd/<command>.cc).
#include "cmd/config.h"
#include "cmd/dispatch.h"
#include "cmd/doctor.h"
#include "cmd/help.h"
#include "cmd/local_server.h"
#include "cmd/login.h"
#include "cmd/logout.h"
#include "cmd/logs.h"
#include "cmd/offline_sync.h"
#include "cmd/remote.h"
#include "cmd/restart.h"
#include "cmd/service.h"
#include "cmd/status.h"
#include "cmd/stop.h"
#include "cmd/update.h"
#include "cmd/version.h"

namespace kelvor::cmd {

std::span<const Command> Commands() {
  // word, aliases, help topic (the page of the usage hook), handler.
  static const Command kTable[] = {
      // First: also what the program runs without a word.
      {"mcp", {"stdio"}, "mcp", RunLocalServerCmd},
      {"help", {"-h", "--help"}, "", RunHelpCmd},
      {"version", {"-v", "--version"}, "", RunVersionCmd},
      {"login", {"pair"}, "login", RunLoginCmd},
      {"logout", {}, "logout", RunLogoutCmd},
      {"stop", {}, "", RunStopCmd},
      {"status", {"whoami"}, "status", RunStatusCmd},
      {"doctor", {}, "doctor", RunDoctorCmd},
      {"logs", {}, "logs", RunLogsCmd},
      {"config", {}, "config", RunConfigCmd},
      {"remote", {"start", "connect"}, "remote", RunRemoteCmd},
      {"_offline_sync", {}, "", RunOfflineSyncCmd},
      {"restart", {}, "restart", RunRestartCmd},
      {"service", {}, "service", RunServiceCmd},
      {"update", {"upgrade", "self-update"}, "update", RunUpdateCmd},
  };
  return kTable;
}

}  // namespace kelvor::cmd
