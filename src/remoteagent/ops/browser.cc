#include "remoteagent/ops/browser.h"

#include <string>

#include "base/ascii.h"
#include "base/spawn.h"
#include "base/task.h"
#include "http/url.h"

namespace kelvor::remoteagent::ops {

namespace internal {

bool IsBrowsableURL(std::string_view url) {
  const std::string scheme = base::LowerASCII(http::RawScheme(url));
  if (scheme != "http" && scheme != "https") return false;
  std::string host;
  if (!http::RawAuthorityHost(url, &host) || host.empty()) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace internal

void tryOpenBrowser(std::string_view url) {
  if (!internal::IsBrowsableURL(url)) return;
  // The one task of the program without an owner: the opener may stay in
  // the foreground as long as the browser it runs, and neither pairing nor
  // the process's exit may wait for that. The task holds nothing but its
  // copy of the link and only reaps the opener. Never inline: without a
  // thread the browser is simply not opened.
  (void)base::TryGo([link = std::string(url)] {
    base::SpawnOptions so;
    so.argv = {"xdg-open", link};
    so.stdin_mode = base::StdioMode::kNull;
    so.stdout_mode = base::StdioMode::kNull;
    so.stderr_mode = base::StdioMode::kNull;
    // The browser it starts is the user's, whatever becomes of the agent's
    // child server.
    so.spare_orphans = true;
    auto opener = base::Process::Spawn(so);
    if (opener.ok()) (*opener)->Wait();
  });
}

}  // namespace kelvor::remoteagent::ops
