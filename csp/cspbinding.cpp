#include "cryptoapi.h"

#include <atomic>
#include <dlfcn.h>

namespace {

// A library handle before the first load attempt; null afterwards means "not available",
// for good: a provider that was missing at the first call is not looked for again.
void* const kNotTried = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));

struct providerLibrary {
    const char* fullPath;
    const char* bareName;
    std::atomic<void*> handle;
};

providerLibrary gVornic{"/opt/tslkcsp/lib/amd64/libvornic.so", "libvornic.so", {kNotTried}};
providerLibrary gVorlet{"/opt/tslkcsp/lib/amd64/libvorlet.so", "libvorlet.so", {kNotTried}};
providerLibrary gQuarel{"/opt/tslkcsp/lib/amd64/libquarel.so", "libquarel.so", {kNotTried}};

// No lock: two threads racing on the first load both open the library, which the dynamic
// loader reference-counts, and both store a handle to the same object.
void* lookUp(providerLibrary& aLibrary, const char* aName)
{
    void* handle = aLibrary.handle.load(std::memory_order_acquire);
    if (handle == kNotTried) {
        handle = dlopen(aLibrary.fullPath, RTLD_LAZY);
        if (!handle)
            handle = dlopen(aLibrary.bareName, RTLD_LAZY);
        aLibrary.handle.store(handle, std::memory_order_release);
    }
    if (!handle)
        return nullptr;
    return dlsym(handle, aName);
}

} // namespace

extern "C" {

void* get_vornicx(const char* aName) { return lookUp(gVornic, aName); }
void* get_vorletx(const char* aName) { return lookUp(gVorlet, aName); }
void* get_quarelx(const char* aName) { return lookUp(gQuarel, aName); }

// A missing symbol leaves the cache null, so it is looked up again on the next call.
#define CSP_RESOLVE(lib, name)                                            \
    static std::atomic<void*> cached{nullptr};                            \
    void* entry = cached.load(std::memory_order_acquire);                 \
    if (!entry) {                                                         \
        entry = get_##lib##x(#name);                                      \
        cached.store(entry, std::memory_order_release);                   \
    }

#define CSP_FORWARDER(lib, ret, failure, name, params, args)              \
    ret name params                                                       \
    {                                                                     \
        using entry_t = ret(*) params;                                    \
        CSP_RESOLVE(lib, name)                                            \
        if (!entry)                                                       \
            return failure;                                               \
        return reinterpret_cast<entry_t>(entry) args;                     \
    }

#define CSP_FORWARDER_VOID(lib, name, params, args)                       \
    void name params                                                      \
    {                                                                     \
        using entry_t = void(*) params;                                   \
        CSP_RESOLVE(lib, name)                                            \
        if (entry)                                                        \
            reinterpret_cast<entry_t>(entry) args;                        \
    }

#include "cspforwarders.h"

} // extern "C"
