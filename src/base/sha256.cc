/*
 * Computes SHA-256 through OpenSSL's EVP interface: the free functions digest a buffer in one
 * call, while the hasher keeps an EVP context behind Impl, initialised in its constructor, fed by
 * Update, and finalised then reinitialised by Sum.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "base/encoding.h"

namespace kelvor::base {

// Keeps the OpenSSL type out of the header.
struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest of memory: cannot fail short of allocation failure.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  // For SHA-256, `len` comes back as 32.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Hasher::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Hasher::Sum() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  // Reinitialising here is what lets the next Update start a fresh digest.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace kelvor::base
