/* The one OpenSSL memory function the receiver's crypto helpers use, for the Windows test build
   (Debian has no MinGW OpenSSL); implemented with the Windows API in openssl_bcrypt.cpp. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void OPENSSL_cleanse(void* ptr, size_t len);
#ifdef __cplusplus
}
#endif
