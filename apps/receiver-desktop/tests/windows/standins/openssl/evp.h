/* OpenSSL's one-shot digest, SHA-256 only, for the Windows test build; BCrypt underneath. */
#pragma once
#include <stddef.h>
#define EVP_MAX_MD_SIZE 64
#ifdef __cplusplus
extern "C" {
#endif
typedef struct evp_md_st EVP_MD;
typedef struct engine_st ENGINE;
const EVP_MD* EVP_sha256(void);
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl);
#ifdef __cplusplus
}
#endif
