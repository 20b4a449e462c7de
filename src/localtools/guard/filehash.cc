/*
 * Computes SHA-256 digests of content as hexadecimal text, either in full or cut short.
 */
#include "localtools/guard/filehash.h"

#include "base/sha256.h"

namespace kelvor::localtools::guard {

std::string sha256FullHex(std::string_view data) { return base::Sha256Hex(data); }

// Keeps the first 16 hexadecimal digits, which is 64 bits of the digest.
std::string sha256ShortHex(std::string_view data) { return base::Sha256Hex(data).substr(0, 16); }

}  // namespace kelvor::localtools::guard
