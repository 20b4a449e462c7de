#include "http/curl_transfer.h"

#include "http/curl_lib.h"

namespace kelvor::http {

std::unique_ptr<CurlTransfer> CurlTransfer::New() {
  CURLM* multi = Curl().multi_init();
  CURL* easy = Curl().easy_init();
  if (multi == nullptr || easy == nullptr) {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
    return nullptr;
  }
  // One easy handle runs here at a time, so one connection is all that can
  // be reused; a second one would only be kept open for nothing.
  Curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  return std::unique_ptr<CurlTransfer>(new CurlTransfer(multi, easy));
}

CurlTransfer::~CurlTransfer() {
  Detach();
  Curl().easy_cleanup(easy_);
  Curl().multi_cleanup(multi_);
}

bool CurlTransfer::Attach() {
  attached_ = Curl().multi_add_handle(multi_, easy_) == CURLM_OK;
  return attached_;
}

void CurlTransfer::Detach() {
  if (attached_) Curl().multi_remove_handle(multi_, easy_);
  attached_ = false;
}

}  // namespace kelvor::http
