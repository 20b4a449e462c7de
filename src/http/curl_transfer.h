// The libcurl handles of one transfer: a multi handle that drives one easy
// handle, and the connection that the multi handle keeps once a transfer has
// ended (at most one). Owned by one exchange at a time, or idle in a
// ConnectionPool; not safe for concurrent use.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace kelvor::http {

class CurlTransfer {
 public:
  // Fresh handles, or null when libcurl cannot make them (no memory, or the
  // library is not loaded).
  static std::unique_ptr<CurlTransfer> New();
  // Closes the connection kept, if any.
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }

  // Attaches the easy handle to the multi handle for a transfer; false when
  // libcurl refuses.
  bool Attach();
  // Ends the attachment; a connection that outlives the transfer stays.
  void Detach();

 private:
  CurlTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}

  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

}  // namespace kelvor::http
