// The kelvor executable: one program for the local MCP server and the
// command line around it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "cmd/local_server.h"
#include "cmd/signals.h"
#include "cmd/update_cleanup.h"

int main(int argc, char** argv) {
  // First, for every word: the local server and the agent's child included.
  kelvor::cmd::cleanupOldUpdatedExecutable();
  kelvor::cmd::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kelvor::cmd::Dispatch(args, {std::cout, std::cerr, kelvor::cmd::RunLocalStdioServer});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // After a signal, request tasks may still be running (the serving loop does
  // not wait for them); end the process without running destructors under
  // them.
  _exit(status);
}
