/* Stand-in for the provider's hash functions, enough for the session id. STUB_HASH_FAIL names the
 * one function that fails (its error code is then 0x80090008); the digest is the bytes 0..31
 * plus the input length. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Bytes hashed since the last CryptCreateHash. Every hash handle shares this one counter. */
static uint32_t gLength;

/* A function fails only when STUB_HASH_FAIL equals its exact name. When the variable is unset,
   nothing fails. */
static int fails(const char* aName)
{
    const char* which = getenv("STUB_HASH_FAIL");
    return which && strcmp(which, aName) == 0;
}

#define EXPORT __attribute__((visibility("default")))

/* The call succeeds only with a null container and provider and exactly this type and these flags.
   The handle it writes out is always 7. */
EXPORT int32_t CryptAcquireContextA(uint64_t* phProv, const char* szContainer, const char* szProvider,
                                    uint32_t dwProvType, uint32_t dwFlags)
{
    if (fails("CryptAcquireContextA") || szContainer || szProvider || dwProvType != 80 || dwFlags != 0xF0000000u)
        return 0;
    *phProv = 7;
    return 1;
}

EXPORT int32_t CryptReleaseContext(uint64_t hProv, uint32_t dwFlags)
{
    return hProv == 7 && dwFlags == 0;
}

EXPORT int32_t CryptCreateHash(uint64_t hProv, uint32_t Algid, uint64_t hKey, uint32_t dwFlags, uint64_t* phHash)
{
    /* Creating a hash resets the shared byte count and hands out handle 9. */
    if (fails("CryptCreateHash") || hProv != 7 || Algid != 0x8021 || hKey || dwFlags)
        return 0;
    gLength = 0;
    *phHash = 9;
    return 1;
}

EXPORT int32_t CryptHashData(uint64_t hHash, const uint8_t* pbData, uint32_t dwDataLen, uint32_t dwFlags)
{
    (void)pbData;
    /* The data is ignored; only its length is added to the count. */
    if (fails("CryptHashData") || hHash != 9 || dwFlags)
        return 0;
    gLength += dwDataLen;
    return 1;
}

EXPORT int32_t CryptGetHashParam(uint64_t hHash, uint32_t dwParam, uint8_t* pbData, uint32_t* pdwDataLen, uint32_t dwFlags)
{
    /* The caller's buffer length must be exactly 32, and it is left unchanged. */
    if (fails("CryptGetHashParam") || hHash != 9 || dwParam != 2 || *pdwDataLen != 32 || dwFlags)
        return 0;
    for (uint32_t i = 0; i < 32; ++i)
        pbData[i] = (uint8_t)(i + gLength);
    return 1;
}

EXPORT int32_t CryptDestroyHash(uint64_t hHash)
{
    return hHash == 9;
}

EXPORT uint32_t GetLastError(void)
{
    /* The same code is returned whether or not anything has failed. */
    return 0x80090008u;
}
