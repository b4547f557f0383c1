// The few OpenSSL calls of the receiver's crypto helpers, on the Windows cryptography API, so that
// the helpers themselves run in the Windows test build.
#include <windows.h>
#include <bcrypt.h>

#include "openssl/crypto.h"
#include "openssl/evp.h"
#include "openssl/rand.h"

struct evp_md_st {};

namespace {
const evp_md_st kSha256{};
}

extern "C" {

void OPENSSL_cleanse(void* ptr, size_t len) { SecureZeroMemory(ptr, len); }

int RAND_bytes(unsigned char* buf, int num) {
  if (num < 0) return 0;
  return BCryptGenRandom(nullptr, buf, static_cast<ULONG>(num), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? 1 : 0;
}

const EVP_MD* EVP_sha256(void) { return &kSha256; }

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE*) {
  if (type != &kSha256) return 0;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
            BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(count), 0) == 0 &&
            BCryptFinishHash(hash, md, 32, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (ok && size) *size = 32;
  return ok ? 1 : 0;
}

}  // extern "C"
