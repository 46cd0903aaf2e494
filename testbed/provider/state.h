#pragma once

// The state directory that the library and provider-tool share. Every change is written back
// at once (a file per object, replaced atomically), so another process sees it on its next
// read; the library rereads what it needs on each call that needs it.
//
//   providers                 one provider per line: type, PP_VERSION (hex), PP_VERSION_EX (40 hex
//                             digits), name; tab-separated
//   readers                   one reader per line: name, display name (Windows-1251 bytes in hex),
//                             media string; tab-separated
//   containers/<id>/info      key=value lines of one key container; <id>.key/.cert beside it
//   stores/<user|machine>/<store>/<entry>.der and <entry>.props, crls/<entry>.der
//   faults                    the fault table (see core.cpp)

#include "standin_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

using bytes = std::vector<uint8_t>;

std::string hexEncode(const void* data, size_t size);
inline std::string hexEncode(const std::string& s) { return hexEncode(s.data(), s.size()); }
inline std::string hexEncode(const bytes& b) { return hexEncode(b.data(), b.size()); }
bool hexDecode(const std::string& hex, bytes& out);
std::string hexDecodeString(const std::string& hex);

bool readFile(const std::string& path, bytes& out);
bool writeFileAtomic(const std::string& path, const void* data, size_t size);
inline bool writeFileAtomic(const std::string& path, const std::string& s) { return writeFileAtomic(path, s.data(), s.size()); }
bool makeDirectories(const std::string& path); // 0700 each
bool removeTree(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path); // names, sorted

struct providerRecord {
    std::string name;
    DWORD type = 0;
    DWORD version = 0;
    bytes versionEx; // 20 bytes
};
std::vector<providerRecord> loadProviders();
bool saveProviders(const std::vector<providerRecord>& providers);
std::vector<providerRecord> defaultProviders();

struct readerRecord {
    std::string name;
    std::string display; // Windows-1251 bytes
    std::string media;
};
std::vector<readerRecord> loadReaders();
bool saveReaders(const std::vector<readerRecord>& readers);

struct keyRecord {
    bool present = false;
    std::string privateKeyPem; // PKCS#8
    bytes certificate;         // KP_CERTIFICATE, DER
    bool hasExpiry = false;
    uint64_t expiry = 0;       // FILETIME value
    bool exportable = false;
};

struct containerRecord {
    std::string id;      // directory name
    std::string reader;
    std::string name;    // bytes as the provider returns them
    DWORD providerType = 0;
    bool hasPin = false;
    std::string pin;
    int pinInfo = -1;    // first byte of PP_PIN_INFO; -1: derived from hasPin (0 or 5)
    keyRecord keys[2];   // [0] AT_KEYEXCHANGE, [1] AT_SIGNATURE

    std::string fullyQualifiedName() const { return "\\\\.\\" + reader + "\\" + name; }
    int pinInfoByte() const { return pinInfo >= 0 ? pinInfo : (hasPin ? 0 : 5); }
};
std::vector<containerRecord> loadContainers();
bool loadContainer(const std::string& id, containerRecord& out);
bool saveContainer(containerRecord& container); // assigns id when empty
bool deleteContainer(const std::string& id);
std::string containerIdFor(const std::string& reader, const std::string& name);

// System stores. location: "user" or "machine". Names compare case-insensitively.
struct storeEntry {
    std::string id; // file stem
    bytes der;
    // CERT_KEY_PROV_INFO, when set
    bool hasKeyProvInfo = false;
    std::string kpContainer; // UTF-8 of the wide name
    std::string kpProvider;
    DWORD kpType = 0;
    DWORD kpFlags = 0;
    DWORD kpKeyPair = 0;
    std::vector<std::pair<DWORD, bytes>> kpParams;
    std::vector<std::pair<DWORD, bytes>> properties; // other properties, raw bytes
};
struct crlEntry {
    std::string id;
    bytes der;
};
std::string storeDirectory(const std::string& location, const std::string& storeName, bool create);
std::vector<std::string> listStores(const std::string& location);
std::vector<storeEntry> loadStoreCertificates(const std::string& dir);
std::vector<crlEntry> loadStoreCrls(const std::string& dir);
bool saveStoreEntry(const std::string& dir, storeEntry& entry); // assigns id when empty
bool removeStoreEntry(const std::string& dir, const std::string& id);
bool saveStoreCrl(const std::string& dir, crlEntry& entry);
bool removeStoreCrl(const std::string& dir, const std::string& id);

bytes sha1(const void* data, size_t size);
inline bytes sha1(const bytes& b) { return sha1(b.data(), b.size()); }

// Windows-1251 <-> UTF-8, for readers' display names and container names.
std::string utf8ToCp1251(const std::string& utf8);
std::string cp1251ToUtf8(const std::string& cp);

// Serialises writers of the state directory across processes (flock on <dir>/.lock).
class stateLock {
public:
    stateLock();
    ~stateLock();
    stateLock(const stateLock&) = delete;
    stateLock& operator=(const stateLock&) = delete;

private:
    int mFd = -1;
};

} // namespace standin
