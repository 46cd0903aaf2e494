/* Stand-in for the provider's support library: a per-process error code. */
#include <stdint.h>

static uint32_t lastError = STUB_LAST_ERROR;

__attribute__((visibility("default"))) uint32_t GetLastError(void)
{
    return lastError;
}

__attribute__((visibility("default"))) void SetLastError(uint32_t dwErrCode)
{
    lastError = dwErrCode;
}
