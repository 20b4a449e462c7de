#include "localtools/guard/filehash.h"

#include <openssl/evp.h>

namespace kelvor::localtools::guard {

std::string sha256FullHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest of memory: cannot fail short of allocation failure.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string sha256ShortHex(std::string_view data) { return sha256FullHex(data).substr(0, 16); }

}  // namespace kelvor::localtools::guard
