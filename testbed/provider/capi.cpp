// CryptoAPI 1.0: providers, contexts and their parameters, key pairs, hashes, signatures.

#include "capi.h"
#include "standin_api.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace standin {

namespace {

// Target of a key handle. The shared pointer keeps the provider context alive for as long as the
// handle exists. slot indexes the container's two key pairs: 0 is the exchange pair and 1 is the
// signature pair, as slotForKeySpec maps them. No key material is cached here: each use reloads
// the container, so a handle sees later changes such as a certificate stored through another
// handle.
struct keyObject {
    std::shared_ptr<provContext> context;
    int slot = 0;
};

// Running digest bound to the context whose key will later sign it. Once finishHash sets finished,
// value holds the digest, and CryptHashData refuses more data with NTE_BAD_HASH_STATE. The
// destructor frees md only when the last shared pointer goes, which may be after the handle was
// dropped if a call still holds a copy.
struct hashObject {
    std::shared_ptr<provContext> context;
    ALG_ID alg = 0;
    EVP_MD_CTX* md = nullptr;
    bool finished = false;
    bytes value;
    ~hashObject() { EVP_MD_CTX_free(md); }
};

// Heap-allocated and never deleted, so it is never destroyed during static destruction at exit. It
// guards the three handle tables and the PIN map. Container storage is serialized separately by
// stateLock.
std::mutex& handleMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
// Handles are the objects' addresses; a handle is good while it is in its table.
std::map<uintptr_t, std::shared_ptr<provContext>>& contexts()
{
    static auto* m = new std::map<uintptr_t, std::shared_ptr<provContext>>;
    return *m;
}
std::map<uintptr_t, std::shared_ptr<keyObject>>& keys()
{
    static auto* m = new std::map<uintptr_t, std::shared_ptr<keyObject>>;
    return *m;
}
std::map<uintptr_t, std::shared_ptr<hashObject>>& hashes()
{
    static auto* m = new std::map<uintptr_t, std::shared_ptr<hashObject>>;
    return *m;
}
// Container id -> the PIN this process gave for it and the container accepted.
std::map<std::string, std::string>& enteredPins()
{
    // Kept per process and keyed by container id, so every context open on the same container
    // shares one entered PIN. Releasing a context leaves it in place; only deleting the container
    // or a null PIN removes it.
    static auto* m = new std::map<std::string, std::string>;
    return *m;
}

// Returns a copy of the shared pointer, so the object stays alive for the caller even if another
// thread destroys the handle meanwhile; null for an unknown handle.
std::shared_ptr<keyObject> keyFor(HCRYPTKEY h)
{
    std::lock_guard<std::mutex> lock(handleMutex());
    const auto it = keys().find(h);
    return it == keys().end() ? nullptr : it->second;
}

std::shared_ptr<hashObject> hashFor(HCRYPTHASH h)
{
    std::lock_guard<std::mutex> lock(handleMutex());
    const auto it = hashes().find(h);
    return it == hashes().end() ? nullptr : it->second;
}

// Byte-wise lowering via tolower on unsigned char. Reader names are compared through it, so they
// match in any case, while container names elsewhere are compared exactly.
std::string lowerCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Null becomes the empty string, so callers treat a null name and "" alike.
std::string str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// "\\.\<reader>[\<name>]" -> reader and name; false for a name without a reader part.
bool splitQualified(const std::string& full, std::string& reader, std::string& name)
{
    if (full.compare(0, 4, "\\\\.\\") != 0)
        return false;
    // Example: the text \\.\HDIMAGE\box gives rest "HDIMAGE\box", reader "HDIMAGE" and name "box".
    // The text \\.\HDIMAGE has no second backslash, so it gives reader "HDIMAGE" and an empty
    // name.
    const std::string rest = full.substr(4);
    const size_t slash = rest.find('\\');
    reader = rest.substr(0, slash);
    name = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    return true;
}

// Reloads the reader list on every call and ignores case.
bool readerExists(const std::string& reader)
{
    for (const readerRecord& r : loadReaders()) {
        if (lowerCase(r.name) == lowerCase(reader))
            return true;
    }
    return false;
}

// Returns the listed spelling, so stored records use the reader's own capitalization; an unlisted
// reader comes back unchanged.
std::string canonicalReader(const std::string& reader)
{
    for (const readerRecord& r : loadReaders()) {
        if (lowerCase(r.name) == lowerCase(reader))
            return r.name;
    }
    return reader;
}

// A context without a container, such as a verify-only one, has an empty containerId and fails
// here without touching storage.
bool loadContextContainer(const provContext& ctx, containerRecord& out)
{
    return !ctx.containerId.empty() && loadContainer(ctx.containerId, out);
}

// Picks the key type from the algorithm id first. When Algid is a plain key spec, as CryptGenKey
// may pass, none of those ids match, so the provider type decides; anything else falls back to
// RSA. GOST keys always use parameter set "A". Returns null on failure, otherwise a key the caller
// must free.
EVP_PKEY* generateKey(DWORD providerType, ALG_ID alg, DWORD flags)
{
    // Called before any GOST NID is used, as every function here that resolves GOST algorithms
    // does.
    ensureGostEngine();
    int nid = 0;
    const char* paramset = "A";
    if (alg == CALG_GR3410_12_512 || alg == CALG_DH_GR3410_12_512_SF || alg == CALG_DH_GR3410_12_512_EPHEM)
        nid = NID_id_GostR3410_2012_512;
    else if (alg == CALG_GR3410_12_256 || alg == CALG_DH_GR3410_12_256_SF || alg == CALG_DH_GR3410_12_256_EPHEM)
        nid = NID_id_GostR3410_2012_256;
    else if (alg == CALG_GR3410EL || alg == CALG_DH_EL_EPHEM)
        nid = NID_id_GostR3410_2001;
    else if (alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN)
        nid = EVP_PKEY_RSA;
    else if (providerType == 80)
        nid = NID_id_GostR3410_2012_256;
    else if (providerType == 81)
        nid = NID_id_GostR3410_2012_512;
    else if (providerType == 75)
        nid = NID_id_GostR3410_2001;
    else
        nid = EVP_PKEY_RSA;

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    if (nid == EVP_PKEY_RSA) {
        // The RSA size comes from the high 16 bits of the flags. Example: flags 0x04000001 give
        // 0x0400 = 1024 bits. Flags whose upper half is zero give 2048. Low flag bits such as
        // CRYPT_EXPORTABLE do not change the size.
        const unsigned bits = (flags >> 16) ? (flags >> 16) : 2048;
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    } else if (EVP_PKEY_CTX_ctrl_str(ctx, "paramset", paramset) <= 0) {
        // For GOST keys a rejected parameter set ends generation with null.
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    if (EVP_PKEY_keygen(ctx, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Writes the key as unencrypted PEM (no cipher, no passphrase) into a memory BIO; this text is
// what the container stores. A write failure yields an empty string.
std::string privateKeyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) > 0) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// Derives KP_ALGID from the key's type and its slot, not from the id passed at generation. Slot 0
// yields the exchange id and slot 1 the signature id; any non-GOST key reports an RSA id.
ALG_ID keyAlgId(EVP_PKEY* key, int slot)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2012_256: return slot == 0 ? CALG_DH_GR3410_12_256_SF : CALG_GR3410_12_256;
    case NID_id_GostR3410_2012_512: return slot == 0 ? CALG_DH_GR3410_12_512_SF : CALG_GR3410_12_512;
    case NID_id_GostR3410_2001: return slot == 0 ? CALG_DH_EL_EPHEM : CALG_GR3410EL;
    default: return slot == 0 ? CALG_RSA_KEYX : CALG_RSA_SIGN;
    }
}

// The DER length of an encoded object at `p` (tag, length, contents), or 0.
size_t derLength(const BYTE* p)
{
    if (!p)
        return 0;
    // Short form: 30 45 gives 2 + 0x45 = 71 bytes in all. Long form: 30 82 01 2A gives n = 2 and
    // len = 0x012A = 298, so 2 + 2 + 298 = 302. The indefinite form (0x80) and more than four
    // length bytes give 0, which CryptSetKeyParam treats as no certificate.
    if (p[1] < 0x80)
        return 2u + p[1];
    const unsigned n = p[1] & 0x7f;
    if (n == 0 || n > 4)
        return 0;
    size_t len = 0;
    for (unsigned i = 0; i < n; ++i)
        len = (len << 8) | p[2 + i];
    return 2 + n + len;
}

std::string traceHandle(unsigned long h)
{
    return std::to_string(h);
}

// The handle is the object's address, and the table holds the object, so that address stays unique
// while the handle exists. Each call makes a new handle, even for the same slot: two
// CryptGetUserKey calls need two CryptDestroyKey calls.
HCRYPTKEY newKeyHandle(const std::shared_ptr<provContext>& context, int slot)
{
    auto key = std::make_shared<keyObject>();
    key->context = context;
    key->slot = slot;
    const HCRYPTKEY h = reinterpret_cast<uintptr_t>(key.get());
    std::lock_guard<std::mutex> lock(handleMutex());
    keys()[h] = key;
    return h;
}

// Returns false for a handle not in the table, for example on a second destroy. Erasing drops only
// the table's reference; the object lives on while a concurrent call still holds a copy.
template <typename Object>
bool dropHandle(std::map<uintptr_t, std::shared_ptr<Object>>& handles, uintptr_t h)
{
    std::lock_guard<std::mutex> lock(handleMutex());
    return handles.erase(h) == 1;
}

// One step of a PP_ENUM* walk: without a buffer the size of the longest record, else the
// record at `position`, which moves on only once the caller has it. CRYPT_FIRST starts again.
template <typename Item, typename Record>
BOOL enumerationStep(const std::vector<Item>& items, const Record& record, size_t& position, DWORD flags,
                     BYTE* data, DWORD* length)
{
    // Example with three items: a call without a buffer reports the longest record size. Calls
    // with a buffer return items 0, 1 and 2, and a fourth fails with ERROR_NO_MORE_ITEMS. If the
    // buffer is too small, answer fails with ERROR_MORE_DATA and position stays put, so a retry
    // with a larger buffer gets the same record.
    if (flags & CRYPT_FIRST)
        position = 0;
    // A size query reports the longest record rather than the next one, so one buffer fits the
    // whole walk, and it never moves the position. An empty list fails even for a size query.
    if (!data) {
        size_t longest = 0;
        for (const Item& item : items)
            longest = std::max(longest, record(item).size());
        return items.empty() ? fail(ERROR_NO_MORE_ITEMS) : answer(nullptr, length, nullptr, longest);
    }
    if (position >= items.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const std::string next = record(items[position]);
    const BOOL ok = answer(data, length, next.data(), next.size());
    if (ok)
        ++position;
    return ok;
}

} // namespace

// Records the error for the caller's last-error lookup and returns FALSE, so call sites can write
// ok = fail(...).
BOOL fail(DWORD error)
{
    setLastError(error);
    return FALSE;
}

namespace {
// Name of the entry point running on this thread, set through setCurrentFunction; answer reads it
// to look up a "short" fault. It stays empty until set on a given thread.
thread_local const char* tCurrentFunction = "";
}

void setCurrentFunction(const char* name)
{
    tCurrentFunction = name;
}

// Follows the CryptoAPI buffer protocol. With no buffer, the call reports the full size and
// succeeds. If the buffer is too small, it sets the needed size and fails with ERROR_MORE_DATA.
// Otherwise it copies and sets the actual size. Example: size 10 with *length 4 sets *length to 10
// and fails. A null length pointer fails with ERROR_INVALID_PARAMETER.
BOOL answer(BYTE* data, DWORD* length, const void* value, size_t size)
{
    if (!length)
        return fail(ERROR_INVALID_PARAMETER);
    // A "short" fault: the call succeeds with fewer bytes than the full answer.
    const long cut = data ? shortAnswer(tCurrentFunction) : -1;
    // The cut applies only with a buffer, only when it is shorter than the full answer, and only
    // when it fits the buffer; a negative value from shortAnswer means no cut. Example: size 32,
    // cut 5, buffer 64 copies 5 bytes, sets *length to 5 and returns TRUE. A cut of 40 takes the
    // normal path.
    if (cut >= 0 && static_cast<size_t>(cut) < size && *length >= static_cast<size_t>(cut)) {
        if (cut)
            std::memcpy(data, value, static_cast<size_t>(cut));
        *length = static_cast<DWORD>(cut);
        return TRUE;
    }
    if (!data) {
        *length = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*length < size) {
        *length = static_cast<DWORD>(size);
        return fail(ERROR_MORE_DATA);
    }
    if (size)
        std::memcpy(data, value, size);
    *length = static_cast<DWORD>(size);
    return TRUE;
}

// Encodes each wchar_t value on its own as one code point; null text gives an empty string.
// Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
std::string wideToUtf8(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; p && *p; ++p) {
        const uint32_t c = static_cast<uint32_t>(*p);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The lead byte alone sets how many continuation bytes follow; their low six bits are taken
// without checking their top bits. Example: C3 A9 gives cp = 0x03, then (0x03<<6)|0x29 = 0xE9.
// ASCII bytes and stray continuation bytes pass through as their own values.
std::wstring utf8ToWide(const std::string& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t extra = 0;
        if (c >= 0xF0) { cp = c & 0x07; extra = 3; }
        else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
        else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
        // Applies only to a multibyte lead with fewer than extra bytes after it. Example: "\xC3"
        // alone has size 1, so 0 + 1 >= 1, and 0xC3 is emitted as one character.
        if (i + extra >= text.size() + (extra ? 0 : 1) && extra) { // truncated sequence: take the byte as it is
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        for (size_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += static_cast<wchar_t>(cp);
        i += extra + 1;
    }
    return out;
}

// Maps AT_KEYEXCHANGE to 0, AT_SIGNATURE to 1 and anything else to -1. Callers must check for -1
// before indexing the two-element keys array.
int slotForKeySpec(DWORD keySpec)
{
    return keySpec == AT_KEYEXCHANGE ? 0 : keySpec == AT_SIGNATURE ? 1 : -1;
}

// Qualified names match the reader in any case and the short name exactly. Plain names match
// either the short name or the full qualified name exactly. The first match in loadContainers
// order wins, so the same short name on two readers resolves to whichever is listed first. An
// empty name never matches.
bool findContainerByName(const std::string& name, containerRecord& out)
{
    if (name.empty())
        return false;
    std::string reader, shortName;
    const bool qualified = splitQualified(name, reader, shortName);
    for (const containerRecord& c : loadContainers()) {
        if (qualified) {
            if (lowerCase(c.reader) == lowerCase(reader) && c.name == shortName) {
                out = c;
                return true;
            }
        } else if (c.name == name || c.fullyQualifiedName() == name) {
            out = c;
            return true;
        }
    }
    return false;
}

// Compares the certificate byte for byte against both slots of every container; slot reports which
// pair matched. Slots whose key is absent are skipped even if a certificate is still stored there.
bool findContainerByCertificate(const bytes& der, containerRecord& out, int& slot)
{
    for (const containerRecord& c : loadContainers()) {
        for (int s = 0; s < 2; ++s) {
            if (c.keys[s].present && c.keys[s].certificate == der) {
                out = c;
                slot = s;
                return true;
            }
        }
    }
    return false;
}

// Containers without a PIN always pass. Otherwise the PIN entered in this process must still equal
// the stored one, so changing the stored PIN elsewhere invalidates an earlier entry.
bool pinSatisfied(const containerRecord& container)
{
    if (!container.hasPin)
        return true;
    std::lock_guard<std::mutex> lock(handleMutex());
    const auto it = enteredPins().find(container.id);
    return it != enteredPins().end() && it->second == container.pin;
}

// Parses the stored PEM with no passphrase callback. Returns null for an absent key or text that
// won't parse; the caller frees the result.
EVP_PKEY* loadPrivateKey(const keyRecord& key)
{
    if (!key.present)
        return nullptr;
    ensureGostEngine();
    BIO* bio = BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return pkey;
}

// Maps CryptoAPI hash ids to OpenSSL digests. Unlisted ids give null, which CryptCreateHash turns
// into NTE_BAD_ALGID.
const EVP_MD* digestForAlgId(ALG_ID alg)
{
    ensureGostEngine();
    switch (alg) {
    case CALG_GR3411_2012_256: return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    case CALG_GR3411_2012_512: return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
    case CALG_GR3411: return EVP_get_digestbynid(NID_id_GostR3411_94);
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_MD5: return EVP_md5();
    default: return nullptr;
    }
}

std::shared_ptr<provContext> contextFor(HCRYPTPROV handle)
{
    std::lock_guard<std::mutex> lock(handleMutex());
    const auto it = contexts().find(handle);
    return it == contexts().end() ? nullptr : it->second;
}

// Reports failures through *error and returns 0 for them. A successful keyset deletion also
// returns 0 but leaves *error at 0, which is how the caller tells the two apart.
HCRYPTPROV acquireContext(const char* container, const char* providerName, DWORD type, DWORD flags, DWORD* error)
{
    // An unknown flag bit fails before any provider or container is looked at.
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if (flags & ~known) {
        *error = NTE_BAD_FLAGS;
        return 0;
    }
    const std::vector<providerRecord> providers = loadProviders();
    const providerRecord* provider = nullptr;
    const std::string wanted = str(providerName);
    for (const providerRecord& p : providers) {
        // With a name, the provider is chosen by name in any case and its type must then equal
        // type. Without one, the first provider listed with that type is taken.
        if (!wanted.empty() ? lowerCase(p.name) == lowerCase(wanted) : p.type == type) {
            provider = &p;
            break;
        }
    }
    // No match: without a name, NTE_PROV_TYPE_NOT_DEF; with an unknown name, NTE_KEYSET_NOT_DEF.
    if (!provider) {
        *error = wanted.empty() ? NTE_PROV_TYPE_NOT_DEF : NTE_KEYSET_NOT_DEF;
        return 0;
    }
    if (provider->type != type) {
        *error = NTE_PROV_TYPE_NO_MATCH;
        return 0;
    }

    auto ctx = std::make_shared<provContext>();
    ctx->provider = *provider;
    ctx->silent = (flags & CRYPT_SILENT) != 0;
    const std::string name = str(container);

    // Held until the function returns, so container lookups, creation and deletion below happen
    // under it.
    stateLock lock;
    // CRYPT_VERIFYCONTEXT takes precedence over the other flags and opens no container. A
    // qualified name such as \\.\Card only restricts PP_ENUMCONTAINERS to that reader; an unknown
    // reader fails with NTE_BAD_KEYSET, and an unqualified name is ignored.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        ctx->verifyOnly = true;
        std::string reader, shortName;
        if (splitQualified(name, reader, shortName)) {
            if (!readerExists(reader)) {
                *error = NTE_BAD_KEYSET;
                return 0;
            }
            ctx->reader = canonicalReader(reader);
        }
    } else if (flags & CRYPT_DELETEKEYSET) {
        containerRecord c;
        if (!findContainerByName(name, c)) {
            *error = NTE_BAD_KEYSET;
            return 0;
        }
        deleteContainer(c.id);
        // Forgets any PIN entered for the deleted container so it is not kept under that id.
        std::lock_guard<std::mutex> pins(handleMutex());
        enteredPins().erase(c.id);
        return 0; // no handle: the caller checks the result through the error code
    } else if (flags & CRYPT_NEWKEYSET) {
        // An unqualified name goes to reader HDIMAGE. Example: "box" is checked and created as
        // \\.\HDIMAGE\box.
        std::string reader, shortName;
        if (!splitQualified(name, reader, shortName)) {
            reader = "HDIMAGE";
            shortName = name;
        }
        if (shortName.empty() || !readerExists(reader)) {
            *error = NTE_BAD_KEYSET_PARAM;
            return 0;
        }
        containerRecord existing;
        // The duplicate check uses the qualified form, so the same short name on another reader is
        // allowed.
        if (findContainerByName("\\\\.\\" + reader + "\\" + shortName, existing)) {
            *error = NTE_EXISTS;
            return 0;
        }
        containerRecord c;
        c.reader = canonicalReader(reader);
        c.name = shortName;
        c.providerType = provider->type;
        // c.id is read only after saveContainer succeeds; a failed save returns NTE_FAIL with no
        // handle.
        if (!saveContainer(c)) {
            *error = NTE_FAIL;
            return 0;
        }
        ctx->containerId = c.id;
        // Lets the first PIN set through this context become the new container's own PIN in
        // CryptSetProvParam.
        ctx->createdHere = true;
    } else {
        containerRecord c;
        if (name.empty() || !findContainerByName(name, c)) {
            *error = NTE_BAD_KEYSET;
            return 0;
        }
        ctx->containerId = c.id;
    }
    // The handle is the context's address. It is registered under handleMutex while stateLock is
    // still held.
    const HCRYPTPROV handle = reinterpret_cast<uintptr_t>(ctx.get());
    std::lock_guard<std::mutex> handles(handleMutex());
    contexts()[handle] = ctx;
    return handle;
}

// Removes only the table entry. Key and hash objects made from the context keep it alive through
// their shared pointers.
bool releaseContext(HCRYPTPROV handle)
{
    std::lock_guard<std::mutex> lock(handleMutex());
    return contexts().erase(handle) == 1;
}

namespace {

// The private key of a container's key pair, once the container's PIN allows it.
EVP_PKEY* unlockedKey(const containerRecord& c, int slot, DWORD* error)
{
    // Checks run in order: a missing slot or key gives NTE_NO_KEY, an unsatisfied PIN gives
    // SCARD_W_WRONG_CHV, and unparsable key text gives NTE_BAD_KEY. The caller frees the key
    // returned.
    if (slot < 0 || !c.keys[slot].present) {
        *error = NTE_NO_KEY;
        return nullptr;
    }
    if (!pinSatisfied(c)) {
        *error = SCARD_W_WRONG_CHV;
        return nullptr;
    }
    EVP_PKEY* key = loadPrivateKey(c.keys[slot]);
    if (!key)
        *error = NTE_BAD_KEY;
    return key;
}

} // namespace

// Resolves the handle, then the context's container, then the slot named by keySpec; a context
// without a container fails with NTE_BAD_KEYSET.
EVP_PKEY* contextPrivateKey(HCRYPTPROV handle, DWORD keySpec, DWORD* error)
{
    const auto ctx = contextFor(handle);
    if (!ctx) {
        *error = NTE_BAD_UID;
        return nullptr;
    }
    containerRecord c;
    if (!loadContextContainer(*ctx, c)) {
        *error = NTE_BAD_KEYSET;
        return nullptr;
    }
    return unlockedKey(c, slotForKeySpec(keySpec), error);
}

// Finds the key in one of two ways. If the certificate carries key provider info, the container it
// names and its key spec are used; otherwise the certificate is matched byte for byte against
// stored certificates. error may be null.
EVP_PKEY* privateKeyForCertificate(PCCERT_CONTEXT context, bool silent, DWORD* error)
{
    (void)silent; // the stand-in never asks the user: a missing PIN is an error either way
    DWORD dummy = 0;
    if (!error)
        error = &dummy;
    // A certificate that does not parse is rejected before any container search.
    X509* x = certificateX509(context);
    if (!x) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    containerRecord c;
    int slot = -1;
    extern BOOL keyProvInfoOf(PCCERT_CONTEXT, std::string&, std::string&, DWORD&, DWORD&);
    std::string containerName, providerName;
    DWORD type = 0, keySpec = 0;
    if (keyProvInfoOf(context, containerName, providerName, type, keySpec)) {
        if (!findContainerByName(containerName, c)) {
            *error = NTE_BAD_KEYSET;
            return nullptr;
        }
        // A key spec other than the two known ones gives slot -1, which unlockedKey reports as
        // NTE_NO_KEY.
        slot = slotForKeySpec(keySpec);
    } else {
        bytes der(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        if (!findContainerByCertificate(der, c, slot)) {
            *error = CRYPT_E_NO_KEY_PROPERTY;
            return nullptr;
        }
    }
    return unlockedKey(c, slot, error);
}

} // namespace standin

using namespace standin;

// Stateless, index-based enumeration. The name's size includes its terminating NUL; for example, a
// four-letter name answers 5 bytes.
STANDIN_API BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                     LPSTR szProvName, DWORD* pcbProvName)
{
    STANDIN_FAULT("CryptEnumProvidersA", FALSE);
    BOOL ok = FALSE;
    if (pdwReserved || !pcbProvName)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else {
        const auto providers = loadProviders();
        if (dwIndex >= providers.size()) {
            ok = fail(ERROR_NO_MORE_ITEMS);
        } else {
            const providerRecord& p = providers[dwIndex];
            if (pdwProvType)
                *pdwProvType = p.type;
            ok = answer(reinterpret_cast<BYTE*>(szProvName), pcbProvName, p.name.c_str(), p.name.size() + 1);
        }
    }
    if (tracing())
        trace("CryptEnumProvidersA", "{\"index\":" + std::to_string(dwIndex) + ",\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

// phProv may be null only when deleting a keyset, which yields no handle anyway.
STANDIN_API BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                      DWORD dwFlags)
{
    STANDIN_FAULT("CryptAcquireContextA", FALSE);
    BOOL ok = FALSE;
    HCRYPTPROV handle = 0;
    if (!phProv && !(dwFlags & CRYPT_DELETEKEYSET)) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else {
        DWORD error = 0;
        // *phProv receives 0 on failure and after a deletion; ok is TRUE exactly when
        // acquireContext left error at 0.
        handle = acquireContext(szContainer, szProvider, dwProvType, dwFlags, &error);
        if (phProv)
            *phProv = handle;
        ok = error == 0 ? TRUE : fail(error);
    }
    if (tracing())
        trace("CryptAcquireContextA",
              "{\"container\":" + (szContainer ? jsonString(szContainer) : std::string("null")) + ",\"provider\":"
                  + (szProvider ? jsonString(szProvider) : std::string("null")) + ",\"type\":" + std::to_string(dwProvType)
                  + ",\"flags\":" + std::to_string(dwFlags) + ",\"handle\":" + traceHandle(handle) + "}",
              ok);
    return ok;
}

// Any nonzero flag is rejected before the handle is looked up.
STANDIN_API BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    STANDIN_FAULT("CryptReleaseContext", FALSE);
    BOOL ok;
    if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (!releaseContext(hProv))
        ok = fail(NTE_BAD_UID);
    else
        ok = TRUE;
    if (tracing())
        trace("CryptReleaseContext", "{\"handle\":" + traceHandle(hProv) + "}", ok);
    return ok;
}

// The container is loaded up front for every parameter, but only the container and PIN parameters
// need it.
STANDIN_API BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    STANDIN_FAULT("CryptGetProvParam", FALSE);
    BOOL ok = FALSE;
    const auto ctx = contextFor(hProv);
    containerRecord c;
    // Is false for verify-only contexts and for contexts whose container has been deleted since
    // they were acquired.
    const bool hasContainer = ctx && loadContextContainer(*ctx, c);
    if (!ctx) {
        ok = fail(NTE_BAD_UID);
    } else if (!pdwDataLen) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else {
        switch (dwParam) {
        case PP_NAME:
            ok = answer(pbData, pdwDataLen, ctx->provider.name.c_str(), ctx->provider.name.size() + 1);
            break;
        case PP_VERSION:
            ok = answer(pbData, pdwDataLen, &ctx->provider.version, sizeof(DWORD));
            break;
        case PP_VERSION_EX: {
            // Zero-filled or cut to exactly 20 bytes, whatever length is stored.
            bytes v = ctx->provider.versionEx;
            v.resize(20);
            ok = answer(pbData, pdwDataLen, v.data(), v.size());
            break;
        }
        case PP_PROVTYPE:
            ok = answer(pbData, pdwDataLen, &ctx->provider.type, sizeof(DWORD));
            break;
        case PP_IMPTYPE: {
            // The implementation type is always answered as 2, named software here.
            const DWORD software = 2;
            ok = answer(pbData, pdwDataLen, &software, sizeof software);
            break;
        }
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
        case PP_FQCN: {
            if (!hasContainer) {
                ok = fail(NTE_BAD_KEYSET);
                break;
            }
            // PP_CONTAINER answers the short name; PP_UNIQUE_CONTAINER and PP_FQCN both answer the
            // fully qualified name.
            const std::string name = dwParam == PP_CONTAINER ? c.name : c.fullyQualifiedName();
            ok = answer(pbData, pdwDataLen, name.c_str(), name.size() + 1);
            break;
        }
        case PP_PIN_INFO: {
            if (!hasContainer) {
                ok = fail(NTE_BAD_KEYSET);
                break;
            }
            // Answers 8 bytes: the first from pinInfoByte, the rest zero.
            BYTE info[8] = {static_cast<BYTE>(c.pinInfoByte()), 0, 0, 0, 0, 0, 0, 0};
            ok = answer(pbData, pdwDataLen, info, sizeof info);
            break;
        }
        case PP_ENUMREADERS: {
            const auto readers = loadReaders();
            // Each record holds three NUL-terminated strings: display, name, media. Example:
            // "Reader A", "RA" and "M" make 9 + 3 + 2 = 14 bytes.
            auto record = [](const readerRecord& r) {
                std::string s = r.display;
                s += '\0';
                s += r.name;
                s += '\0';
                s += r.media;
                s += '\0';
                return s;
            };
            // The position is stored per context, so two contexts walk the same list
            // independently.
            ok = enumerationStep(readers, record, ctx->readerPosition, dwFlags, pbData, pdwDataLen);
            break;
        }
        case PP_ENUMCONTAINERS: {
            // The list is rebuilt on every call and filtered by the reader set on a verify-only
            // context. Containers added or removed between steps therefore shift what the stored
            // position points to.
            std::vector<containerRecord> all = loadContainers();
            std::vector<containerRecord> list;
            for (const auto& k : all) {
                if (ctx->reader.empty() || lowerCase(k.reader) == lowerCase(ctx->reader))
                    list.push_back(k);
            }
            // CRYPT_FQCN puts the full name first instead of the short name. CRYPT_UNIQUE appends
            // the full name as a second NUL-terminated string.
            auto record = [dwFlags](const containerRecord& k) {
                std::string s = (dwFlags & CRYPT_FQCN) ? k.fullyQualifiedName() : k.name;
                s += '\0';
                if (dwFlags & CRYPT_UNIQUE) {
                    s += k.fullyQualifiedName();
                    s += '\0';
                }
                return s;
            };
            ok = enumerationStep(list, record, ctx->containerPosition, dwFlags, pbData, pdwDataLen);
            break;
        }
        default:
            ok = fail(NTE_BAD_TYPE);
        }
    }
    // The traced length is whatever answer left there: the needed size, the copied size or a cut.
    if (tracing())
        trace("CryptGetProvParam",
              "{\"handle\":" + traceHandle(hProv) + ",\"param\":" + std::to_string(dwParam) + ",\"flags\":"
                  + std::to_string(dwFlags) + ",\"length\":" + std::to_string(pdwDataLen ? *pdwDataLen : 0) + "}",
              ok);
    return ok;
}

// Only PIN entry and PIN change are supported; any other parameter fails with NTE_BAD_TYPE.
// dwFlags is only traced.
STANDIN_API BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    STANDIN_FAULT("CryptSetProvParam", FALSE);
    BOOL ok = FALSE;
    std::string traced;
    const auto ctx = contextFor(hProv);
    if (!ctx) {
        ok = fail(NTE_BAD_UID);
    } else if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) {
        // Held across the load, modify and save of the container record.
        stateLock lock;
        containerRecord c;
        if (!loadContextContainer(*ctx, c)) {
            ok = fail(NTE_BAD_KEYSET);
        } else if (!pbData) {
            std::lock_guard<std::mutex> pins(handleMutex());
            enteredPins().erase(c.id);
            ok = TRUE;
            traced = ",\"pin\":null";
        } else {
            // The PIN is read as a NUL-terminated string.
            const std::string pin = reinterpret_cast<const char*>(pbData);
            traced = ",\"pin\":" + jsonString(pin);
            // A wrong PIN fails and leaves any earlier entered PIN in place.
            if (c.hasPin) {
                if (pin != c.pin) {
                    ok = fail(SCARD_W_WRONG_CHV);
                } else {
                    std::lock_guard<std::mutex> pins(handleMutex());
                    enteredPins()[c.id] = pin;
                    ok = TRUE;
                }
            } else {
                // A container made by this context and still without keys takes the PIN as its
                // own; an unprotected container accepts any PIN and stays unprotected.
                if (ctx->createdHere && !c.keys[0].present && !c.keys[1].present) {
                    c.hasPin = true;
                    c.pin = pin;
                    c.pinInfo = -1;
                    saveContainer(c);
                }
                std::lock_guard<std::mutex> pins(handleMutex());
                enteredPins()[c.id] = pin;
                ok = TRUE;
            }
        }
    } else if (dwParam == PP_CHANGE_PIN) {
        // Requires the current PIN to be satisfied, or no PIN at all. On success it stores the new
        // PIN and records it as entered, so this process keeps access.
        stateLock lock;
        containerRecord c;
        const auto* change = reinterpret_cast<const STANDIN_PIN_CHANGE*>(pbData);
        if (!loadContextContainer(*ctx, c)) {
            ok = fail(NTE_BAD_KEYSET);
        } else if (!change || !change->pin) {
            ok = fail(ERROR_INVALID_PARAMETER);
        } else if (change->kind != 0) {
            // Only kind 0 is accepted; any other value fails with NTE_BAD_DATA.
            ok = fail(NTE_BAD_DATA);
        } else if (!pinSatisfied(c)) {
            ok = fail(SCARD_W_WRONG_CHV);
        } else {
            c.hasPin = true;
            c.pin = change->pin;
            c.pinInfo = -1;
            ok = saveContainer(c) ? TRUE : fail(NTE_FAIL);
            if (ok) {
                std::lock_guard<std::mutex> pins(handleMutex());
                enteredPins()[c.id] = c.pin;
            }
            // The new PIN is traced only when this branch is reached, whether or not the save
            // succeeded.
            traced = ",\"newPin\":" + jsonString(change->pin);
        }
    } else {
        ok = fail(NTE_BAD_TYPE);
    }
    if (tracing())
        trace("CryptSetProvParam",
              "{\"handle\":" + traceHandle(hProv) + ",\"param\":" + std::to_string(dwParam) + ",\"flags\":"
                  + std::to_string(dwFlags) + traced + "}",
              ok);
    return ok;
}

// Checks only that the pair exists. The PIN is not checked until the key is used, for example in
// CryptSignHashW.
STANDIN_API BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    STANDIN_FAULT("CryptGetUserKey", FALSE);
    BOOL ok = FALSE;
    const auto ctx = contextFor(hProv);
    containerRecord c;
    const int slot = slotForKeySpec(dwKeySpec);
    if (!ctx)
        ok = fail(NTE_BAD_UID);
    else if (!phUserKey)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (!loadContextContainer(*ctx, c))
        ok = fail(NTE_BAD_KEYSET);
    else if (slot < 0 || !c.keys[slot].present)
        ok = fail(NTE_NO_KEY);
    else {
        *phUserKey = newKeyHandle(ctx, slot);
        ok = TRUE;
    }
    if (tracing())
        trace("CryptGetUserKey", "{\"handle\":" + traceHandle(hProv) + ",\"keySpec\":" + std::to_string(dwKeySpec) + "}", ok);
    return ok;
}

// Algid may be a plain key spec or one of the listed exchange or signature algorithm ids. Example:
// AT_SIGNATURE gives slot 1 directly, and generateKey then picks the key type from the provider
// type.
STANDIN_API BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    STANDIN_FAULT("CryptGenKey", FALSE);
    BOOL ok = FALSE;
    const auto ctx = contextFor(hProv);
    int slot = slotForKeySpec(Algid);
    if (slot < 0) {
        if (Algid == CALG_GR3410_12_256 || Algid == CALG_GR3410_12_512 || Algid == CALG_GR3410EL || Algid == CALG_RSA_SIGN)
            slot = 1;
        else if (Algid == CALG_DH_GR3410_12_256_SF || Algid == CALG_DH_GR3410_12_512_SF || Algid == CALG_DH_EL_EPHEM
                 || Algid == CALG_RSA_KEYX)
            slot = 0;
    }
    // Held across the container load, key generation and save.
    stateLock lock;
    containerRecord c;
    if (!ctx) {
        ok = fail(NTE_BAD_UID);
    } else if (!phKey) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else if (slot < 0) {
        ok = fail(NTE_BAD_ALGID);
    } else if (!loadContextContainer(*ctx, c)) {
        ok = fail(NTE_BAD_KEYSET);
    } else if (!pinSatisfied(c)) {
        ok = fail(SCARD_W_WRONG_CHV);
    } else {
        // The whole of dwFlags is passed because its high half carries the RSA key size.
        EVP_PKEY* pkey = generateKey(ctx->provider.type, Algid, dwFlags);
        if (!pkey) {
            ok = fail(NTE_FAIL);
        } else {
            // Overwrites any existing pair in the slot and clears its certificate, since the old
            // certificate cannot match the new key.
            c.keys[slot].present = true;
            c.keys[slot].privateKeyPem = privateKeyPem(pkey);
            c.keys[slot].exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
            c.keys[slot].certificate.clear();
            EVP_PKEY_free(pkey);
            if (!saveContainer(c)) {
                ok = fail(NTE_FAIL);
            } else {
                *phKey = newKeyHandle(ctx, slot);
                ok = TRUE;
            }
        }
    }
    if (tracing())
        trace("CryptGenKey",
              "{\"handle\":" + traceHandle(hProv) + ",\"alg\":" + std::to_string(Algid) + ",\"flags\":" + std::to_string(dwFlags) + "}",
              ok);
    return ok;
}

// Drops only the handle; the key pair stays in the container.
STANDIN_API BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    STANDIN_FAULT("CryptDestroyKey", FALSE);
    const BOOL ok = dropHandle(keys(), hKey) ? TRUE : fail(NTE_BAD_KEY);
    if (tracing())
        trace("CryptDestroyKey", "{\"key\":" + traceHandle(hKey) + "}", ok);
    return ok;
}

// Reloads the container on each call, so a slot emptied since the handle was made fails with
// NTE_BAD_KEY.
STANDIN_API BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    STANDIN_FAULT("CryptGetKeyParam", FALSE);
    BOOL ok = FALSE;
    const auto key = keyFor(hKey);
    containerRecord c;
    if (!key)
        ok = fail(NTE_BAD_KEY);
    else if (!pdwDataLen)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (!loadContextContainer(*key->context, c) || !c.keys[key->slot].present)
        ok = fail(NTE_BAD_KEY);
    else {
        const keyRecord& k = c.keys[key->slot];
        switch (dwParam) {
        case KP_CERTIFICATE:
            // A pair without a stored certificate fails with SCARD_E_NO_SUCH_CERTIFICATE rather
            // than answering zero bytes.
            ok = k.certificate.empty() ? fail(SCARD_E_NO_SUCH_CERTIFICATE)
                                       : answer(pbData, pdwDataLen, k.certificate.data(), k.certificate.size());
            break;
        case KP_KEY_EXPIRY:
            // Answers the stored 8 bytes as they are; an expiry that was never set fails with
            // NTE_NOT_FOUND.
            ok = !k.hasExpiry ? fail(NTE_NOT_FOUND) : answer(pbData, pdwDataLen, &k.expiry, sizeof k.expiry);
            break;
        case KP_ALGID:
        case KP_KEYLEN: {
            EVP_PKEY* pkey = loadPrivateKey(k);
            if (!pkey) {
                ok = fail(NTE_BAD_KEY);
                break;
            }
            // KP_ALGID comes from keyAlgId. KP_KEYLEN is the bit size OpenSSL reports, for example
            // 2048 for a default RSA key.
            const DWORD value = dwParam == KP_ALGID ? keyAlgId(pkey, key->slot) : static_cast<DWORD>(EVP_PKEY_get_bits(pkey));
            EVP_PKEY_free(pkey);
            ok = answer(pbData, pdwDataLen, &value, sizeof value);
            break;
        }
        case KP_PERMISSIONS: {
            const DWORD value = 0x1 | 0x2 | 0x8 | 0x10 | 0x20 | (k.exportable ? 0x4 : 0); // encrypt, decrypt, read, write, MAC (+export)
            ok = answer(pbData, pdwDataLen, &value, sizeof value);
            break;
        }
        default:
            ok = fail(NTE_BAD_TYPE);
        }
    }
    if (tracing())
        trace("CryptGetKeyParam", "{\"key\":" + traceHandle(hKey) + ",\"param\":" + std::to_string(dwParam) + "}", ok);
    return ok;
}

// Takes the state lock before validating, so the container reload and save below are serialized
// with other writers.
STANDIN_API BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    STANDIN_FAULT("CryptSetKeyParam", FALSE);
    BOOL ok = FALSE;
    const auto key = keyFor(hKey);
    stateLock lock;
    containerRecord c;
    if (!key)
        ok = fail(NTE_BAD_KEY);
    else if (!pbData)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (!loadContextContainer(*key->context, c) || !c.keys[key->slot].present)
        ok = fail(NTE_BAD_KEY);
    else if (dwParam == KP_CERTIFICATE) {
        // The call has no length argument, so the length comes from the DER header. Bytes after
        // the encoded object are ignored, and exactly len bytes are stored.
        const size_t len = derLength(pbData);
        const unsigned char* p = pbData;
        X509* x = len ? d2i_X509(nullptr, &p, static_cast<long>(len)) : nullptr;
        EVP_PKEY* pkey = loadPrivateKey(c.keys[key->slot]);
        if (!x) {
            // A zero DER length or an X509 parse failure both give CRYPT_E_ASN1_BADTAG.
            ok = fail(CRYPT_E_ASN1_BADTAG);
        } else if (!pkey || X509_check_private_key(x, pkey) != 1) {
            // The certificate must belong to this key pair.
            ok = fail(NTE_BAD_PUBLIC_KEY);
        } else {
            c.keys[key->slot].certificate.assign(pbData, pbData + len);
            ok = saveContainer(c) ? TRUE : fail(NTE_FAIL);
        }
        // Empties the OpenSSL error queue left by a failed parse or key check, so later OpenSSL
        // calls in the process do not see those errors.
        ERR_clear_error();
        X509_free(x);
        EVP_PKEY_free(pkey);
    } else if (dwParam == KP_KEY_EXPIRY) {
        // Copies 8 raw bytes from pbData as the expiry, with no check of their content.
        std::memcpy(&c.keys[key->slot].expiry, pbData, 8);
        c.keys[key->slot].hasExpiry = true;
        ok = saveContainer(c) ? TRUE : fail(NTE_FAIL);
    } else {
        ok = fail(NTE_BAD_TYPE);
    }
    if (tracing())
        trace("CryptSetKeyParam", "{\"key\":" + traceHandle(hKey) + ",\"param\":" + std::to_string(dwParam) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY, DWORD dwBlobType, DWORD, BYTE*, DWORD* pdwDataLen)
{
    STANDIN_FAULT("CryptExportKey", FALSE);
    // No path of the client exports key blobs; the entry point exists for the binding.
    const BOOL ok = !keyFor(hKey) ? fail(NTE_BAD_KEY) : !pdwDataLen ? fail(ERROR_INVALID_PARAMETER) : fail(NTE_BAD_TYPE);
    if (tracing())
        trace("CryptExportKey", "{\"key\":" + traceHandle(hKey) + ",\"blobType\":" + std::to_string(dwBlobType) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY* phKey)
{
    STANDIN_FAULT("CryptImportKey", FALSE);
    const BOOL ok = !contextFor(hProv) ? fail(NTE_BAD_UID) : !phKey ? fail(ERROR_INVALID_PARAMETER) : fail(NTE_BAD_TYPE);
    if (tracing())
        trace("CryptImportKey", "{\"handle\":" + traceHandle(hProv) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD* pdwDataLen, DWORD)
{
    STANDIN_FAULT("CryptEncrypt", FALSE);
    const BOOL ok = !keyFor(hKey) ? fail(NTE_BAD_KEY) : !pdwDataLen ? fail(ERROR_INVALID_PARAMETER) : fail(NTE_BAD_ALGID);
    if (tracing())
        trace("CryptEncrypt", "{\"key\":" + traceHandle(hKey) + "}", ok);
    return ok;
}

// Keyed hashes are refused: hKey must be 0 and dwFlags 0. The digest is initialized at once, and
// the handle is the object's address.
STANDIN_API BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    STANDIN_FAULT("CryptCreateHash", FALSE);
    BOOL ok = FALSE;
    const auto ctx = contextFor(hProv);
    const EVP_MD* md = digestForAlgId(Algid);
    if (!ctx)
        ok = fail(NTE_BAD_UID);
    else if (!phHash)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (hKey)
        ok = fail(NTE_BAD_KEY);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (!md)
        ok = fail(NTE_BAD_ALGID);
    else {
        auto hash = std::make_shared<hashObject>();
        hash->context = ctx;
        hash->alg = Algid;
        hash->md = EVP_MD_CTX_new();
        // On failure the object is discarded here, and its destructor frees md.
        if (!hash->md || EVP_DigestInit_ex(hash->md, md, nullptr) != 1) {
            ok = fail(NTE_FAIL);
        } else {
            const HCRYPTHASH h = reinterpret_cast<uintptr_t>(hash.get());
            std::lock_guard<std::mutex> lock(handleMutex());
            hashes()[h] = hash;
            *phHash = h;
            ok = TRUE;
        }
    }
    if (tracing())
        trace("CryptCreateHash", "{\"handle\":" + traceHandle(hProv) + ",\"alg\":" + std::to_string(Algid) + "}", ok);
    return ok;
}

// A null pointer with zero length is accepted as an empty update. Once the value has been read or
// signed, more data fails with NTE_BAD_HASH_STATE.
STANDIN_API BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
{
    STANDIN_FAULT("CryptHashData", FALSE);
    BOOL ok = FALSE;
    const auto hash = hashFor(hHash);
    if (!hash)
        ok = fail(NTE_BAD_HASH);
    else if (!pbData && dwDataLen)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (hash->finished)
        ok = fail(NTE_BAD_HASH_STATE);
    else
        ok = EVP_DigestUpdate(hash->md, pbData, dwDataLen) == 1 ? TRUE : fail(NTE_FAIL);
    if (tracing())
        trace("CryptHashData", "{\"hash\":" + traceHandle(hHash) + ",\"length\":" + std::to_string(dwDataLen) + "}", ok);
    return ok;
}

namespace {
// Idempotent: the first call finalizes the digest and caches it in value, and later calls reuse
// that value. The hash can therefore be read and then signed, or the other way round, but not
// extended.
bool finishHash(hashObject& hash)
{
    if (hash.finished)
        return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(hash.md, out, &n) != 1)
        return false;
    hash.value.assign(out, out + n);
    hash.finished = true;
    return true;
}
}

STANDIN_API BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    STANDIN_FAULT("CryptGetHashParam", FALSE);
    BOOL ok = FALSE;
    const auto hash = hashFor(hHash);
    if (!hash)
        ok = fail(NTE_BAD_HASH);
    else if (!pdwDataLen)
        ok = fail(ERROR_INVALID_PARAMETER);
    else if (dwFlags)
        ok = fail(NTE_BAD_FLAGS);
    else if (dwParam == HP_ALGID)
        ok = answer(pbData, pdwDataLen, &hash->alg, sizeof(DWORD));
    else if (dwParam == HP_HASHSIZE) {
        // Reads the size from the digest context without finalizing it.
        const DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(hash->md));
        ok = answer(pbData, pdwDataLen, &size, sizeof size);
    } else if (dwParam == HP_HASHVAL) {
        // The size query and the too-small-buffer case report the digest size without finalizing,
        // so data can still be added afterwards. Example: SHA-256 with *pdwDataLen 16 reports 32.
        if (!pbData) {
            ok = answer(nullptr, pdwDataLen, nullptr, static_cast<size_t>(EVP_MD_CTX_get_size(hash->md)));
        } else if (*pdwDataLen < static_cast<DWORD>(EVP_MD_CTX_get_size(hash->md))) {
            ok = answer(pbData, pdwDataLen, nullptr, static_cast<size_t>(EVP_MD_CTX_get_size(hash->md)));
        } else {
            ok = finishHash(*hash) ? answer(pbData, pdwDataLen, hash->value.data(), hash->value.size()) : fail(NTE_FAIL);
        }
    } else
        ok = fail(NTE_BAD_TYPE);
    if (tracing())
        trace("CryptGetHashParam", "{\"hash\":" + traceHandle(hHash) + ",\"param\":" + std::to_string(dwParam) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    STANDIN_FAULT("CryptDestroyHash", FALSE);
    const BOOL ok = dropHandle(hashes(), hHash) ? TRUE : fail(NTE_BAD_HASH);
    if (tracing())
        trace("CryptDestroyHash", "{\"hash\":" + traceHandle(hHash) + "}", ok);
    return ok;
}

// Signs with the private key, chosen by dwKeySpec, of the context the hash was created on.
// szDescription is ignored, and flags must be 0.
STANDIN_API BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                                DWORD* pdwSigLen)
{
    STANDIN_FAULT("CryptSignHashW", FALSE);
    BOOL ok = FALSE;
    const auto hash = hashFor(hHash);
    (void)szDescription;
    if (!hash) {
        ok = fail(NTE_BAD_HASH);
    } else if (!pdwSigLen) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else if (dwFlags) {
        ok = fail(NTE_BAD_FLAGS);
    } else {
        DWORD error = 0;
        // The context is looked up by its handle, so signing fails with NTE_BAD_UID once it has
        // been released, even though the hash still holds it. PIN and missing-key errors pass
        // through unchanged.
        EVP_PKEY* pkey = contextPrivateKey(reinterpret_cast<uintptr_t>(hash->context.get()), dwKeySpec, &error);
        if (!pkey) {
            ok = fail(error);
        } else {
            // The maximum signature size for the key, for example 256 bytes for a 2048-bit RSA
            // key.
            const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey));
            // Checked before finishHash, so asking for the size does not close the hash.
            if (!pbSignature || *pdwSigLen < size) {
                ok = answer(pbSignature, pdwSigLen, nullptr, size);
            } else if (!finishHash(*hash)) {
                ok = fail(NTE_FAIL);
            } else {
                EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
                bytes sig(size);
                size_t sigLen = sig.size();
                bool signedOk = pctx && EVP_PKEY_sign_init(pctx) > 0;
                // RSA signs with PKCS#1 v1.5 padding and the hash's own digest set on the context;
                // GOST keys sign the digest bytes directly.
                if (signedOk && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
                    signedOk = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0
                        && EVP_PKEY_CTX_set_signature_md(pctx, digestForAlgId(hash->alg)) > 0;
                }
                signedOk = signedOk && EVP_PKEY_sign(pctx, sig.data(), &sigLen, hash->value.data(), hash->value.size()) > 0;
                EVP_PKEY_CTX_free(pctx);
                if (!signedOk) {
                    ERR_clear_error();
                    // Every signing failure is reported as NTE_BAD_HASH.
                    ok = fail(NTE_BAD_HASH);
                } else {
                    // CryptoAPI hands signatures out least significant byte first.
                    sig.resize(sigLen);
                    std::reverse(sig.begin(), sig.end());
                    ok = answer(pbSignature, pdwSigLen, sig.data(), sig.size());
                }
            }
            EVP_PKEY_free(pkey);
        }
    }
    if (tracing())
        trace("CryptSignHashW", "{\"hash\":" + traceHandle(hHash) + ",\"keySpec\":" + std::to_string(dwKeySpec) + "}", ok);
    return ok;
}
