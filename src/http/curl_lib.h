// libcurl, loaded when first used. The library and the tree of libraries it
// depends on (TLS, compression, directory and Kerberos clients) cost every
// start of the program their loading and initialisation, while only URL
// fetches, the gateway's HTTP calls and URL parsing need them; loading the
// library on first use keeps that cost off a start that never fetches.
//
// Curl() loads the library once (thread-safe: a function-local static) and returns its functions.
// When it cannot be loaded, every function fails as if out of memory
// (handles come back null, calls return an error code) and CurlLoadError
// says why, so callers report that error instead.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace kelvor::http {

// The libcurl functions the transport calls, under their names without the
// "curl_" prefix.
#define KELVOR_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(easy_init)                   \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_cleanup)                \
  X(easy_reset)                  \
  X(easy_strerror)               \
  X(multi_init)                  \
  X(multi_setopt)                \
  X(multi_add_handle)            \
  X(multi_remove_handle)         \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_wakeup)                \
  X(multi_info_read)             \
  X(multi_strerror)              \
  X(multi_cleanup)               \
  X(slist_append)                \
  X(slist_free_all)              \
  X(url)                         \
  X(url_dup)                     \
  X(url_set)                     \
  X(url_get)                     \
  X(url_strerror)                \
  X(url_cleanup)                 \
  X(free)

struct CurlApi {
#define KELVOR_CURL_MEMBER(name) decltype(&::curl_##name) name;
  KELVOR_CURL_FUNCTIONS(KELVOR_CURL_MEMBER)
#undef KELVOR_CURL_MEMBER
};

// The library's functions, after loading it and curl_global_init on the
// first call.
const CurlApi& Curl();

// None when the library is loaded, else why it could not be ("load libcurl:
// ..."). Loads it like Curl().
base::Error CurlLoadError();

namespace internal {

// A library loaded from `soname`: its functions, or the failing stand-ins
// and the load error. Exposed for tests; the program loads it once.
struct CurlLibrary {
  CurlApi api;
  std::string error;  // empty when loaded
};
CurlLibrary LoadCurlLibrary(const char* soname);

}  // namespace internal

}  // namespace kelvor::http
