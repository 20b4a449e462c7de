/*
 * Loads libcurl with dlopen on first use and publishes its functions through one table of
 * pointers, built from the KELVOR_CURL_FUNCTIONS list so that each name is declared, stubbed and
 * looked up alike. load() runs LoadCurlLibrary once, in a function-local static. Curl() and
 * CurlLoadError() both read that one result, so the table and its error always match.
 */
#include "http/curl_lib.h"

#include <dlfcn.h>

#include <string>

namespace kelvor::http {

namespace {

// The library's run-time name; its headers are the ones this build uses.
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kNotLoaded = "libcurl is not loaded";

// What stands in for the library when it cannot be loaded: failures that the
// callers already handle, as for a lack of memory.
namespace stub {
CURLcode global_init(long) { return CURLE_FAILED_INIT; }
CURL* easy_init() { return nullptr; }
CURLcode easy_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
void easy_cleanup(CURL*) {}
void easy_reset(CURL*) {}
const char* easy_strerror(CURLcode) { return kNotLoaded; }
CURLM* multi_init() { return nullptr; }
CURLMcode multi_setopt(CURLM*, CURLMoption, ...) { return CURLM_BAD_HANDLE; }
CURLMcode multi_add_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode multi_remove_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode multi_perform(CURLM*, int*) { return CURLM_BAD_HANDLE; }
CURLMcode multi_poll(CURLM*, curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMcode multi_wakeup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMsg* multi_info_read(CURLM*, int*) { return nullptr; }
const char* multi_strerror(CURLMcode) { return kNotLoaded; }
CURLMcode multi_cleanup(CURLM*) { return CURLM_OK; }
curl_slist* slist_append(curl_slist*, const char*) { return nullptr; }
void slist_free_all(curl_slist*) {}
CURLU* url() { return nullptr; }
CURLU* url_dup(CURLU*) { return nullptr; }
CURLUcode url_set(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
CURLUcode url_get(CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
const char* url_strerror(CURLUcode) { return kNotLoaded; }
void url_cleanup(CURLU*) {}
void free(void*) {}
}  // namespace stub

}  // namespace

namespace internal {

CurlLibrary LoadCurlLibrary(const char* soname) {
  CurlLibrary loaded;
#define KELVOR_CURL_STUB(name) loaded.api.name = &stub::name;
  KELVOR_CURL_FUNCTIONS(KELVOR_CURL_STUB)
#undef KELVOR_CURL_STUB
  // Never closed: handles and callbacks of the library live to the end.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null; the soname then takes the place of its text.
    const char* why = ::dlerror();
    loaded.error = std::string("load libcurl: ") + (why ? why : soname);
    return loaded;
  }
  // Symbols go into a separate table, so a library that lacks one function never leaves a
  // half-filled table in `loaded`.
  CurlApi api;
  bool complete = true;
// "curl_" #name builds the exported name, so easy_init is looked up as "curl_easy_init". Every
// symbol is looked up first, and any single one missing rejects the whole library.
#define KELVOR_CURL_SYMBOL(name)                                                \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, "curl_" #name)); \
  if (api.name == nullptr) complete = false;
  KELVOR_CURL_FUNCTIONS(KELVOR_CURL_SYMBOL)
#undef KELVOR_CURL_SYMBOL
  if (!complete) {
    loaded.error = std::string("load libcurl: ") + soname + " lacks a function this build needs";
    return loaded;
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.error = "load libcurl: global initialisation failed";
    return loaded;
  }
  loaded.api = api;
  return loaded;
}

}  // namespace internal

namespace {

const internal::CurlLibrary& load() {
  static const internal::CurlLibrary loaded = internal::LoadCurlLibrary(kCurlLibrary);
  return loaded;
}

}  // namespace

const CurlApi& Curl() { return load().api; }

base::Error CurlLoadError() {
  const internal::CurlLibrary& l = load();
  // An empty error text means the library loaded; any other text becomes the error.
  return l.error.empty() ? base::Error() : base::Error::New(l.error);
}

}  // namespace kelvor::http
