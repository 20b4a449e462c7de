// Opening a link in the user's browser, the one desktop-specific step of
// pairing: the desktop's opener (xdg-open) is started with the link as its
// only argument, never through a shell, and reaped by a task of its own.
// Only http and https links with a host are opened. Safe from any thread.
#pragma once

#include <string_view>

namespace kelvor::remoteagent::ops {

// Opens `url` in the background and forgets it: a link that is not http or
// https, a missing opener and its exit status are all ignored.
void tryOpenBrowser(std::string_view url);

namespace internal {

// Whether `url` is a link tryOpenBrowser hands to the opener: an http or
// https scheme (any case), a non-empty host, and no blank or control byte.
bool IsBrowsableURL(std::string_view url);

}  // namespace internal

}  // namespace kelvor::remoteagent::ops
