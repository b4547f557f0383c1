/* OpenSSL's secure random bytes, for the Windows test build; BCryptGenRandom underneath. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int RAND_bytes(unsigned char* buf, int num);
#ifdef __cplusplus
}
#endif
