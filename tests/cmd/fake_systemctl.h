// A stand-in for systemctl, put first on PATH by the tests of the OS
// service and of the commands that ask after it (stop, status): a shell
// script that records each call's arguments in $FAKE_SYSTEMCTL_LOG and
// keeps the unit's state in a file beside that log: enable --now and start
// make it active, disable and stop inactive. The user manager answers
// show-environment, and `show` gives LoadState "loaded" while the unit file
// exists under $HOME/.config/systemd/user (as systemd loads units on
// demand), "not-found" otherwise. $FAKE_SYSTEMCTL_FAIL names a verb that
// fails, running the shell command $FAKE_SYSTEMCTL_ON_FAIL first if set;
// $FAKE_SYSTEMCTL_NO_BUS makes every call fail as systemctl does where no
// user manager runs. Without $FAKE_SYSTEMCTL_LOG it fails and
// writes nothing. Test support only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "testutil/temp_dir.h"

namespace kelvor::cmd::testing {

inline constexpr char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "[ -n \"$FAKE_SYSTEMCTL_LOG\" ] || exit 1\n"
    "printf '%s\\n' \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
    "if [ -n \"$FAKE_SYSTEMCTL_NO_BUS\" ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi\n"
    "state=\"$FAKE_SYSTEMCTL_LOG.active\"\n"
    "for unit; do :; done\n"
    "if [ \"$2\" = \"$FAKE_SYSTEMCTL_FAIL\" ]; then\n"
    "  [ -z \"$FAKE_SYSTEMCTL_ON_FAIL\" ] || sh -c \"$FAKE_SYSTEMCTL_ON_FAIL\"\n"
    "  echo \"Failed to $2 unit: boom\" >&2; exit 1\n"
    "fi\n"
    "case \"$2\" in\n"
    "  show-environment) echo \"HOME=$HOME\" ;;\n"
    "  show) if [ -e \"$HOME/.config/systemd/user/$unit\" ]; then echo loaded; else echo not-found; fi ;;\n"
    "  enable|start) : > \"$state\" ;;\n"
    "  disable|stop) rm -f \"$state\" ;;\n"
    "  is-active) if [ -e \"$state\" ]; then echo active; else echo inactive; exit 3; fi ;;\n"
    "  status) echo \"* kelvor.service - Kelvor Zero-Trust Remote MCP Agent\"\n"
    "          if [ -e \"$state\" ]; then echo '   Active: active (running)'; else echo '   Active: inactive (dead)'; "
    "exit 3; fi ;;\n"
    "esac\n";

// Writes the stand-in as `<dir>/<bin>/systemctl` (mode 0755) and returns the
// directory to put first on PATH.
inline std::string InstallFakeSystemctl(const testutil::TempDir& dir, const std::string& bin = "fakebin") {
  const std::string fake = dir.Write(bin + "/systemctl", kFakeSystemctl);
  ::chmod(fake.c_str(), 0755);
  return dir.Sub(bin);
}

}  // namespace kelvor::cmd::testing
