// Per-thread error codes, the call trace, fault injection and the registry of memory handed
// to callers.

#include "internal.h"
#include "standin_api.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace standin {

namespace {

thread_local DWORD tLastError = 0;

struct faultRule {
    std::string function;
    long call = 0;        // 0: every call
    bool shortAnswer = false;
    DWORD error = 0;
    long length = 0;
};

struct faultState {
    std::mutex mutex;
    std::map<std::string, long> calls;
    std::vector<faultRule> rules;
    std::string loadedPath;
    struct timespec loadedTime {};
    off_t loadedSize = -1;
    // Whoever writes the table bumps the counter in "faults.gen" after it; the mapped counter
    // is read on every call, the table itself only when the counter moved.
    std::string watchedDir;
    bool watching = false;
    const uint64_t* generation = nullptr;
    uint64_t seenGeneration = 0;
};

faultState& faults()
{
    static faultState* state = new faultState;
    return *state;
}

// The fault table: one rule per line, '#' starts a comment.
//   <function> <call|*> <error>          the call fails with <error> (decimal or 0x hex)
//   <function> <call|*> short <length>   the call answers only <length> bytes
// Calls are counted per function from the moment the table was last written.
void loadFaults(faultState& state, bool written)
{
    const std::string path = stateDirectory() + "/faults";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        state.rules.clear();
        state.loadedSize = -1;
        return;
    }
    if (!written && path == state.loadedPath && st.st_size == state.loadedSize
        && st.st_mtim.tv_sec == state.loadedTime.tv_sec && st.st_mtim.tv_nsec == state.loadedTime.tv_nsec)
        return;
    // A new or changed table counts calls afresh, so "the n-th call" means the n-th call
    // after the table was written (or after the process started).
    state.calls.clear();
    state.loadedPath = path;
    state.loadedSize = st.st_size;
    state.loadedTime = st.st_mtim;
    state.rules.clear();
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (char* hash = std::strchr(line, '#'))
            *hash = 0;
        std::istringstream in(line);
        std::string function, call, what, length;
        if (!(in >> function >> call >> what))
            continue;
        faultRule rule;
        rule.function = function;
        rule.call = call == "*" ? 0 : std::strtol(call.c_str(), nullptr, 10);
        if (call != "*" && rule.call <= 0)
            continue;
        if (what == "short") {
            if (!(in >> length))
                continue;
            rule.shortAnswer = true;
            rule.length = std::strtol(length.c_str(), nullptr, 0);
        } else {
            rule.error = static_cast<DWORD>(std::strtoul(what.c_str(), nullptr, 0));
        }
        state.rules.push_back(rule);
    }
    std::fclose(f);
}

const uint64_t* mapGeneration(const std::string& dir)
{
    const std::string path = dir + "/" + kFaultGenerationFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size < off_t(sizeof(uint64_t)) && ::ftruncate(fd, sizeof(uint64_t)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<const uint64_t*>(map);
}

// Exact without a system call per provider call: the table is read again whenever a writer
// bumped the counter since, so a table written between two calls holds from the second on.
void refreshFaults(faultState& state)
{
    const char* env = std::getenv(kStateDirVariable);
    const char* dir = env && *env ? env : kStateDirDefault;
    if (state.watching && state.generation && state.watchedDir == dir) {
        const uint64_t now = __atomic_load_n(state.generation, __ATOMIC_ACQUIRE);
        if (now != state.seenGeneration) {
            state.seenGeneration = now;
            loadFaults(state, true);
        }
        return;
    }
    if (state.generation)
        ::munmap(const_cast<uint64_t*>(state.generation), sizeof(uint64_t));
    state.watchedDir = dir;
    state.watching = true;
    // Without the counter (no directory yet, read-only state) the table is looked at every time.
    state.generation = mapGeneration(state.watchedDir);
    if (state.generation)
        state.seenGeneration = __atomic_load_n(state.generation, __ATOMIC_ACQUIRE);
    loadFaults(state, false);
}

struct allocationState {
    std::mutex mutex;
    std::map<const void*, std::string> live;     // pointer -> kind
    std::map<const void*, std::string> released; // recently released, for double-free reports
};

allocationState& allocations()
{
    static allocationState* state = new allocationState;
    return *state;
}

std::mutex& traceMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

} // namespace

std::string stateDirectory()
{
    const char* dir = std::getenv(kStateDirVariable);
    return dir && *dir ? std::string(dir) : std::string(kStateDirDefault);
}

bool faultTableWritten(const std::string& dir)
{
    const std::string path = dir + "/" + kFaultGenerationFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && (st.st_size >= off_t(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0);
    void* map = ok ? ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    __atomic_add_fetch(static_cast<uint64_t*>(map), 1, __ATOMIC_RELEASE);
    ::munmap(map, sizeof(uint64_t));
    return true;
}

void setLastError(DWORD error)
{
    tLastError = error;
}

DWORD lastError()
{
    return tLastError;
}

bool injectedFault(const char* function, DWORD* error)
{
    faultState& state = faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    refreshFaults(state);
    const long call = ++state.calls[function];
    for (const faultRule& rule : state.rules) {
        if (rule.shortAnswer || rule.function != function || (rule.call != 0 && rule.call != call))
            continue;
        if (error)
            *error = rule.error;
        return true;
    }
    return false;
}

long shortAnswer(const char* function)
{
    faultState& state = faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    refreshFaults(state);
    const auto it = state.calls.find(function);
    const long call = it == state.calls.end() ? 0 : it->second;
    for (const faultRule& rule : state.rules) {
        if (rule.shortAnswer && rule.function == function && (rule.call == 0 || rule.call == call))
            return rule.length;
    }
    return -1;
}

bool tracing()
{
    const char* file = std::getenv(kTraceVariable);
    return file && *file;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string jsonHex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; p && i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out + "\"";
}

void trace(const char* function, const std::string& argumentsJson, long long result)
{
    const char* file = std::getenv(kTraceVariable);
    if (!file || !*file)
        return;
    std::ostringstream line;
    line << "{\"function\":" << jsonString(function) << ",\"arguments\":"
         << (argumentsJson.empty() ? std::string("{}") : argumentsJson) << ",\"result\":" << result
         << ",\"lastError\":" << tLastError << ",\"pid\":" << ::getpid() << "}\n";
    const std::string text = line.str();
    std::lock_guard<std::mutex> lock(traceMutex());
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line keeps lines of concurrent processes whole (O_APPEND).
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

void* allocateForCaller(size_t size, const char* kind)
{
    void* p = std::calloc(1, size ? size : 1);
    if (!p)
        return nullptr;
    allocationState& state = allocations();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.released.erase(p);
    state.live[p] = kind;
    return p;
}

bool releaseFromCaller(void* p, const char* kind)
{
    allocationState& state = allocations();
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.live.find(p);
        if (it != state.live.end() && it->second == kind) {
            state.live.erase(it);
            state.released[p] = kind;
            std::free(p);
            return true;
        }
        if (it != state.live.end())
            problem = "wrong kind: allocated as " + it->second;
        else if (state.released.count(p))
            problem = "double free";
        else
            problem = "foreign pointer";
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", p);
    trace("standin.misuse",
          "{\"kind\":" + jsonString(kind) + ",\"pointer\":" + jsonString(address) + ",\"problem\":"
              + jsonString(problem) + "}",
          0);
    std::fprintf(stderr, "testbed provider: %s of %s %s refused\n", problem.c_str(), kind, address);
    return false;
}

bool isCallerAllocation(const void* p, const char* kind)
{
    allocationState& state = allocations();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.live.find(p);
    return it != state.live.end() && it->second == kind;
}

void ensureGostEngine()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The process's OpenSSL configuration may name the engine itself (the TLS layer loads it
        // on its first context). Read it first, so that the engine every key and context is
        // made with is the one that stays the default.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        if (ENGINE* configured = ENGINE_get_pkey_meth_engine(NID_id_GostR3410_2012_256)) {
            ENGINE_finish(configured);
            return;
        }
        ENGINE_load_builtin_engines();
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) {
            std::fprintf(stderr, "testbed provider: the OpenSSL GOST engine is not available\n");
            return;
        }
        if (ENGINE_init(e))
            ENGINE_set_default(e, ENGINE_METHOD_ALL);
        // Kept for the life of the process: the provider's keys and digests refer to it.
        ENGINE_free(e);
    });
}

namespace {
// Before the first call of any part: a key parsed before the engine is the default has no GOST
// methods and cannot sign later.
__attribute__((constructor)) void loadGostEngineWithLibrary()
{
    ensureGostEngine();
}
} // namespace

} // namespace standin

STANDIN_API DWORD GetLastError(void)
{
    return standin::lastError();
}

STANDIN_API void SetLastError(DWORD dwErrCode)
{
    standin::setLastError(dwErrCode);
}
