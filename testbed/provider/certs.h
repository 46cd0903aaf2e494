#pragma once

// Certificate contexts, CRL contexts and stores, shared by the store API, chains and PFX import.

#include "capi.h"

#include <openssl/x509.h>

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

std::recursive_mutex& certMutex();

struct keyProvInfo {
    std::string container; // UTF-8 of the wide text
    std::string provider;
    DWORD type = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
    std::vector<std::pair<DWORD, bytes>> params;
};

struct storeObject;

struct certObject {
    CERT_CONTEXT ctx {}; // first member: the caller's pointer is the object's address
    int refs = 0;        // references held by callers
    storeObject* store = nullptr;
    std::string entryId; // file stem in a system store
    X509* x509 = nullptr;
    bytes der;
    CERT_INFO info {};
    std::list<std::string> strings;
    std::list<bytes> blobs;
    std::vector<CERT_EXTENSION> extensions;
    bool hasKeyProvInfo = false;
    keyProvInfo kp;
    std::map<DWORD, bytes> properties;
    HCRYPTPROV cachedProvider = 0;
};

struct crlObject {
    CRL_CONTEXT ctx {};
    int refs = 0;
    storeObject* store = nullptr;
    std::string entryId;
    X509_CRL* crl = nullptr;
    bytes der;
    CRL_INFO info {};
    std::list<std::string> strings;
    std::list<bytes> blobs;
    std::vector<CRL_ENTRY> entries;
    std::list<std::vector<CERT_EXTENSION>> extensionLists;
};

struct storeObject {
    int openRefs = 0;
    bool system = false;
    bool readOnly = false;
    std::string location; // "user" / "machine"
    std::string name;
    std::string dir;
    std::vector<certObject*> certs;
    std::vector<crlObject*> crls;
};

// All of these expect certMutex() held.
certObject* liveCertificate(PCCERT_CONTEXT context); // null (and no report) when not ours or freed
storeObject* liveStore(HCERTSTORE store);
certObject* createCertificate(const bytes& der, storeObject* store); // refs 0; null when the DER is bad
void releaseCertificateRef(certObject* cert);
storeObject* openSystemStore(const std::string& location, const std::string& name, bool create, DWORD* error);
void closeStoreRef(storeObject* store);
bytes serializeKeyProvInfo(const keyProvInfo& kp); // CRYPT_KEY_PROV_INFO with its strings after it

std::string oidText(const ASN1_OBJECT* obj);      // dotted form
bytes algorithmParameters(const X509_ALGOR* alg); // DER of the parameters; empty when there are none

// The system stores' certificates and CRLs as OpenSSL objects (new references).
std::vector<X509*> systemStoreX509(const std::string& name); // user and machine
std::vector<X509_CRL*> systemStoreCrls();                      // every store of user and machine

uint64_t fileTimeFromAsn1(const ASN1_TIME* t);
FILETIME toFileTime(uint64_t value);
uint64_t fromFileTime(const FILETIME& ft);
uint64_t fileTimeNow();

void reportMisuse(const char* function, const void* pointer, const char* problem);

} // namespace standin
