/* Stand-in for the provider's key library: acquiring a context works, releasing it is missing. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t CryptAcquireContextA(uint64_t* phProv, const char* szContainer,
                                                                    const char* szProvider, uint32_t dwProvType,
                                                                    uint32_t dwFlags)
{
    (void)szContainer;
    (void)szProvider;
    (void)dwFlags;
    *phProv = 0x1000u + dwProvType;
    return 1;
}
