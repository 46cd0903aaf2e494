// provider-tool: sets up and reads the stand-in provider's state directory.
// Run without arguments for the command list (see also ../README.md).

#include "capi.h"
#include "certs.h"
#include "state.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>

using namespace standin;

namespace {

// Printed alone for "help" (exit 0) and with no command (exit 1), and appended to the
// unknown-command error; main treats only --json, --machine, --no-pin and --force as flags, so
// every other option listed here consumes the next argument as its value.
const char* kUsage =
    "usage: provider-tool [--dir DIR] COMMAND [options]\n"
    "  init                                     providers and readers by default (HDIMAGE and an empty FLASH reader)\n"
    "  add-provider --name N --type T [--version HEX] [--build N]\n"
    "  add-reader --name N [--display UTF8] [--media M]\n"
    "  create-container --name NAME [--reader R] [--type T] [--key gost256|gost512|gost2001|rsa|none]\n"
    "                   [--key-pair exchange|signature] [--key-file PEM] [--cert FILE] [--pin PIN]\n"
    "                   [--pin-info N] [--expiry UNIX|never|all-ones]\n"
    "  set-key --container NAME [--key-pair P] (--key gost256|... | --key-file PEM) [--cert FILE]\n"
    "  set-certificate --container NAME [--key-pair P] --cert FILE     (KP_CERTIFICATE; empty FILE removes)\n"
    "  set-pin --container NAME (--pin PIN | --no-pin) [--pin-info N]\n"
    "  set-expiry --container NAME [--key-pair P] --expiry UNIX|never|all-ones\n"
    "  export-key --container NAME [--key-pair P]                       private key PEM on stdout\n"
    "  delete-container --container NAME\n"
    "  add-cert --store S [--machine] --cert FILE [--container NAME [--provider-name N] [--provider-type T] [--link-key-pair N]]\n"
    "  remove-cert --store S [--machine] --sha1 HEX\n"
    "  add-crl --store S [--machine] --crl FILE\n"
    "  create-store --store S [--machine]\n"
    "  fault --function F --call N|* (--error CODE | --short LENGTH)\n"
    "  clear-faults\n"
    "  list [--json]\n"
    "  setup --pki DIR                          a whole directory for the demo and the tests (README)\n";

// Parsed command line: the single non-option word and each option keyed by its full spelling with
// the leading dashes; main assigns into the map, so a repeated option keeps its last value and
// flags are stored as "1".
struct args {
    std::string command;
    std::map<std::string, std::string> options;
    bool has(const std::string& k) const { return options.count(k) > 0; }
    // Falls back to d only when the option is absent; an option given with an empty value returns
    // the empty string, which applyKeyOptions uses to mean "remove the certificate".
    std::string get(const std::string& k, const std::string& d = std::string()) const
    {
        const auto it = options.find(k);
        return it == options.end() ? d : it->second;
    }
};

// Every failure path ends here with exit status 1; nothing returns to the caller, so any file
// already written earlier in the command stays written.
[[noreturn]] void die(const std::string& message)
{
    std::cerr << "provider-tool: " << message << "\n";
    std::exit(1);
}

// Returns DER bytes: a file longer than 10 bytes that starts with five dashes is parsed as PEM and
// only its first certificate (or CRL when crl is set) is re-encoded; any other content is returned
// unchanged and unchecked.
bytes readPemOrDer(const std::string& path, bool crl)
{
    bytes data;
    if (!readFile(path, data))
        die("cannot read " + path);
    if (data.size() > 10 && std::memcmp(data.data(), "-----", 5) == 0) {
        BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        unsigned char* out = nullptr;
        int n = -1;
        if (crl) {
            if (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
                n = i2d_X509_CRL(c, &out);
                X509_CRL_free(c);
            }
        } else if (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            n = i2d_X509(x, &out);
            X509_free(x);
        }
        BIO_free(bio);
        // n stays -1 when the PEM held no object of the wanted kind; on success out is a buffer
        // allocated by the i2d call, so it must be released with OPENSSL_free after copying.
        if (n <= 0)
            die("no " + std::string(crl ? "CRL" : "certificate") + " in " + path);
        data.assign(out, out + n);
        OPENSSL_free(out);
    }
    return data;
}

// Maps --key-pair to the index into containerRecord::keys: "exchange" or "1" gives 0, "signature"
// or "2" gives 1, and the option defaults to exchange; any other spelling exits.
int slotOf(const args& a)
{
    const std::string s = a.get("--key-pair", "exchange");
    if (s == "exchange" || s == "1")
        return 0;
    if (s == "signature" || s == "2")
        return 1;
    die("unknown key pair " + s);
}

// Looks the container up by the --container text; an absent option searches for the empty name,
// and a miss exits with an error.
containerRecord needContainer(const args& a)
{
    containerRecord c;
    if (!findContainerByName(a.get("--container"), c))
        die("no container " + a.get("--container"));
    return c;
}

// Generates a new key of the named kind and returns it as unencrypted PEM; the GOST engine is
// loaded first because the GOST NIDs need it to create a key context.
std::string keyPem(const std::string& kind)
{
    ensureGostEngine();
    int nid = 0;
    if (kind == "gost256") nid = NID_id_GostR3410_2012_256;
    else if (kind == "gost512") nid = NID_id_GostR3410_2012_512;
    else if (kind == "gost2001") nid = NID_id_GostR3410_2001;
    else if (kind == "rsa") nid = EVP_PKEY_RSA;
    else die("unknown key kind " + kind);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
    EVP_PKEY* key = nullptr;
    // The middle step is the one setting each algorithm needs: RSA gets 2048 bits, every GOST kind
    // gets paramset "A"; any step returning zero or less exits.
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0
        || (nid == EVP_PKEY_RSA ? EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) : EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A")) <= 0
        || EVP_PKEY_keygen(ctx, &key) <= 0)
        die("key generation failed");
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Reads an existing private key and writes it out again with the same call keyPem uses, so
// containers store one PEM form whatever form the input file had.
std::string keyPemFromFile(const std::string& path)
{
    ensureGostEngine();
    bytes data;
    if (!readFile(path, data))
        die("cannot read " + path);
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        die("no private key in " + path);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* out = nullptr;
    const long n = BIO_get_mem_data(bio, &out);
    std::string pem(out, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Turns --expiry into the stored 64-bit value: "all-ones" sets every bit; otherwise decimal
// seconds are multiplied by 10,000,000 and a fixed offset is added, so "1" gives
// 116444736010000000 and text strtoll cannot parse counts as 0.
uint64_t expiryValue(const std::string& text)
{
    if (text == "all-ones")
        return ~0ull;
    return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10)) * 10000000ull + 116444736000000000ull;
}

// Shared by create-container and every set-* command: only settings whose options are present
// change, so a call carrying just --pin leaves both key slots untouched.
void applyKeyOptions(containerRecord& c, const args& a)
{
    const int slot = slotOf(a);
    // --key-file takes precedence over --key, and "--key none" leaves the slot as it was.
    if (a.has("--key-file")) {
        c.keys[slot].present = true;
        c.keys[slot].privateKeyPem = keyPemFromFile(a.get("--key-file"));
    } else if (a.has("--key") && a.get("--key") != "none") {
        c.keys[slot].present = true;
        c.keys[slot].privateKeyPem = keyPem(a.get("--key"));
    }
    // Runs after the key options so a key and certificate given together are checked against each
    // other; a failed parse of either side counts as a mismatch and exits before anything is
    // saved.
    if (a.has("--cert")) {
        c.keys[slot].certificate = a.get("--cert").empty() ? bytes() : readPemOrDer(a.get("--cert"), false);
        if (!c.keys[slot].certificate.empty()) {
            const unsigned char* p = c.keys[slot].certificate.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.keys[slot].certificate.size()));
            EVP_PKEY* k = loadPrivateKey(c.keys[slot]);
            const bool match = x && k && X509_check_private_key(x, k) == 1;
            X509_free(x);
            EVP_PKEY_free(k);
            if (!match)
                die("the certificate does not belong to the container's key");
        }
    }
    // "never" clears the expiry; any other text is converted by expiryValue.
    if (a.has("--expiry")) {
        if (a.get("--expiry") == "never") {
            c.keys[slot].hasExpiry = false;
        } else {
            c.keys[slot].hasExpiry = true;
            c.keys[slot].expiry = expiryValue(a.get("--expiry"));
        }
    }
    // With both --pin and --no-pin, the --no-pin step runs second and wins.
    if (a.has("--pin")) {
        c.hasPin = true;
        c.pin = a.get("--pin");
    }
    if (a.has("--no-pin")) {
        c.hasPin = false;
        c.pin.clear();
    }
    // Non-numeric text gives 0 through atoi.
    if (a.has("--pin-info"))
        c.pinInfo = std::atoi(a.get("--pin-info").c_str());
}

// Store location segment: "machine" with --machine, otherwise "user".
std::string location(const args& a)
{
    return a.has("--machine") ? "machine" : "user";
}

// Returns the one-line subject, cut to fit the 512-byte buffer; bytes that do not parse as a
// certificate give a placeholder, so listing a store never fails on an odd entry.
std::string certSubject(const bytes& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x)
        return "(not a certificate)";
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    X509_free(x);
    return buf;
}

// Loads providers, readers and containers once and builds the whole report in memory before
// printing, so a die() partway prints nothing; both formats walk the same data, with user stores
// before machine stores.
void list(bool json)
{
    std::ostringstream out;
    const auto providers = loadProviders();
    const auto readers = loadReaders();
    const auto containers = loadContainers();
    if (json) {
        // Hand-built JSON: each element is prefixed by a comma except the first, using the loop
        // index or a first-flag.
        out << "{\"directory\":" << jsonString(stateDirectory()) << ",\"providers\":[";
        for (size_t i = 0; i < providers.size(); ++i)
            out << (i ? "," : "") << "{\"name\":" << jsonString(providers[i].name) << ",\"type\":" << providers[i].type
                << ",\"version\":" << providers[i].version << ",\"versionEx\":" << jsonHex(providers[i].versionEx.data(), providers[i].versionEx.size()) << "}";
        out << "],\"readers\":[";
        for (size_t i = 0; i < readers.size(); ++i)
            out << (i ? "," : "") << "{\"name\":" << jsonString(readers[i].name) << ",\"display\":"
                << jsonString(cp1251ToUtf8(readers[i].display)) << ",\"displayCp1251\":"
                << jsonHex(readers[i].display.data(), readers[i].display.size()) << ",\"media\":" << jsonString(readers[i].media) << "}";
        out << "],\"containers\":[";
        for (size_t i = 0; i < containers.size(); ++i) {
            const auto& c = containers[i];
            out << (i ? "," : "") << "{\"name\":" << jsonString(c.name) << ",\"reader\":" << jsonString(c.reader)
                << ",\"fullyQualifiedName\":" << jsonString(c.fullyQualifiedName()) << ",\"providerType\":" << c.providerType
                << ",\"hasPin\":" << (c.hasPin ? "true" : "false") << ",\"pin\":" << (c.hasPin ? jsonString(c.pin) : "null")
                << ",\"pinInfo\":" << c.pinInfoByte() << ",\"keys\":{";
            // Tracks comma placement separately because absent key slots are skipped.
            bool first = true;
            for (int s = 0; s < 2; ++s) {
                if (!c.keys[s].present)
                    continue;
                out << (first ? "" : ",") << (s == 0 ? "\"exchange\"" : "\"signature\"") << ":{\"certificate\":"
                    << (c.keys[s].certificate.empty() ? "null" : jsonHex(c.keys[s].certificate.data(), c.keys[s].certificate.size()))
                    << ",\"expiry\":" << (c.keys[s].hasExpiry ? std::to_string(c.keys[s].expiry) : "null") << "}";
                first = false;
            }
            out << "}}";
        }
        out << "],\"stores\":{";
        bool firstLocation = true;
        for (const char* where : {"user", "machine"}) {
            out << (firstLocation ? "" : ",") << "\"" << where << "\":{";
            firstLocation = false;
            bool firstStore = true;
            for (const std::string& store : listStores(where)) {
                const std::string dir = stateDirectory() + "/stores/" + where + "/" + store;
                out << (firstStore ? "" : ",") << jsonString(store) << ":{\"certificates\":[";
                firstStore = false;
                const auto certs = loadStoreCertificates(dir);
                for (size_t i = 0; i < certs.size(); ++i) {
                    const auto& e = certs[i];
                    // Certificates are identified by the hex SHA-1 of their DER, the same text
                    // remove-cert compares against; key provider parameters are reported only as a
                    // count.
                    out << (i ? "," : "") << "{\"sha1\":\"" << hexEncode(sha1(e.der)) << "\",\"subject\":" << jsonString(certSubject(e.der));
                    if (e.hasKeyProvInfo)
                        out << ",\"keyProvInfo\":{\"container\":" << jsonString(e.kpContainer) << ",\"provider\":"
                            << jsonString(e.kpProvider) << ",\"type\":" << e.kpType << ",\"flags\":" << e.kpFlags
                            << ",\"keySpec\":" << e.kpKeyPair << ",\"params\":" << e.kpParams.size() << "}";
                    out << "}";
                }
                out << "],\"crls\":[";
                const auto crls = loadStoreCrls(dir);
                for (size_t i = 0; i < crls.size(); ++i)
                    out << (i ? "," : "") << "\"" << hexEncode(sha1(crls[i].der)) << "\"";
                out << "]}";
            }
            out << "}";
        }
        out << "}}\n";
    } else {
        out << "directory " << stateDirectory() << "\nproviders\n";
        for (const auto& p : providers)
            out << "  type " << p.type << "  version " << std::hex << p.version << std::dec << "  " << p.name << "\n";
        out << "readers\n";
        for (const auto& r : readers)
            out << "  " << r.name << "  \"" << cp1251ToUtf8(r.display) << "\"  media " << r.media << "\n";
        out << "containers\n";
        for (const auto& c : containers) {
            out << "  " << c.fullyQualifiedName() << "  type " << c.providerType << (c.hasPin ? "  PIN \"" + c.pin + "\"" : "  no PIN")
                << "  PIN info " << c.pinInfoByte() << "\n";
            for (int s = 0; s < 2; ++s) {
                if (!c.keys[s].present)
                    continue;
                out << "    " << (s == 0 ? "exchange" : "signature") << " key"
                    << (c.keys[s].certificate.empty() ? "" : ", certificate " + certSubject(c.keys[s].certificate))
                    << (c.keys[s].hasExpiry ? ", expiry " + std::to_string(c.keys[s].expiry) : "") << "\n";
            }
        }
        for (const char* where : {"user", "machine"}) {
            for (const std::string& store : listStores(where)) {
                const std::string dir = stateDirectory() + "/stores/" + where + "/" + store;
                out << "store " << where << "/" << store << "\n";
                for (const auto& e : loadStoreCertificates(dir)) {
                    out << "  " << hexEncode(sha1(e.der)) << "  " << certSubject(e.der);
                    if (e.hasKeyProvInfo)
                        out << "  -> " << e.kpContainer << " (type " << e.kpType << ", key pair " << e.kpKeyPair << ")";
                    out << "\n";
                }
                for (const auto& e : loadStoreCrls(dir))
                    out << "  CRL " << hexEncode(sha1(e.der)) << "\n";
            }
        }
    }
    std::cout << out.str();
}

// Creates the store directory if needed, then deletes every entry whose DER equals the new
// certificate before saving, so adding the same certificate again replaces its key link instead of
// duplicating it.
void addCertificate(const std::string& where, const std::string& store, const bytes& der, const args& a)
{
    const std::string dir = storeDirectory(where, store, true);
    if (dir.empty())
        die("cannot create store " + store);
    for (const auto& e : loadStoreCertificates(dir)) {
        if (e.der == der)
            removeStoreEntry(dir, e.id); // replaced with the new properties
    }
    storeEntry e;
    e.der = der;
    if (a.has("--container")) {
        e.hasKeyProvInfo = true;
        e.kpContainer = a.get("--container");
        e.kpProvider = a.get("--provider-name");
        // Provider type and key pair are parsed with base 0, so "0x50" and "80" are the same
        // value; the defaults are 80 and 1, and the provider name may stay empty.
        e.kpType = static_cast<DWORD>(std::strtoul(a.get("--provider-type", "80").c_str(), nullptr, 0));
        e.kpKeyPair = static_cast<DWORD>(std::strtoul(a.get("--link-key-pair", "1").c_str(), nullptr, 0));
    }
    if (!saveStoreEntry(dir, e))
        die("cannot write to store " + store);
}

// Replaces any reader with the same name and appends the new one; the display text is converted
// from UTF-8 to CP1251 for storage.
void addReader(const std::string& name, const std::string& displayUtf8, const std::string& media)
{
    auto readers = loadReaders();
    readers.erase(std::remove_if(readers.begin(), readers.end(), [&](const readerRecord& r) { return r.name == name; }), readers.end());
    readers.push_back({name, utf8ToCp1251(displayUtf8), media});
    saveReaders(readers);
}

// Overwrites the provider and reader lists with the defaults and creates five stores in both
// locations; existing containers and store contents are not touched by this code.
void init()
{
    saveProviders(defaultProviders());
    saveReaders({});
    addReader("HDIMAGE", "Жёсткий диск", "HDIMAGE");
    addReader("FLASH", "Съёмный диск", "NO_MEDIA");
    for (const char* store : {"My", "ROOT", "CA", "CACHE", "KavriCache"}) {
        storeDirectory("user", store, true);
        storeDirectory("machine", store, true);
    }
}

// Accepts either a plain --name with --reader (default HDIMAGE) or a fully qualified name that
// overrides --reader: "\\.\FLASH\abc" gives reader FLASH and name abc; the name is stored in
// CP1251 and the fully qualified name is printed on success.
void createContainer(const args& a)
{
    std::string name = a.get("--name");
    std::string reader = a.get("--reader", "HDIMAGE");
    // The literal is the four characters backslash, backslash, dot, backslash.
    if (name.compare(0, 4, "\\\\.\\") == 0) {
        const std::string rest = name.substr(4);
        const size_t slash = rest.find('\\');
        if (slash == std::string::npos)
            die("a fully qualified name needs a container part");
        reader = rest.substr(0, slash);
        name = rest.substr(slash + 1);
    }
    if (name.empty())
        die("--name is required");
    containerRecord existing;
    // The duplicate check uses the fully qualified form with the name as typed, before its CP1251
    // conversion below.
    if (findContainerByName("\\\\.\\" + reader + "\\" + name, existing))
        die("container exists: " + existing.fullyQualifiedName());
    containerRecord c;
    c.reader = reader;
    c.name = utf8ToCp1251(name);
    c.providerType = static_cast<DWORD>(std::strtoul(a.get("--type", "80").c_str(), nullptr, 0));
    applyKeyOptions(c, a);
    if (!saveContainer(c))
        die("cannot write the container");
    std::cout << c.fullyQualifiedName() << "\n";
}

// Reads the whole file to test for it; any read failure counts as absent.
bool fileExists(const std::string& path)
{
    bytes b;
    return readFile(path, b);
}

// The directory the README describes: GOST client containers, their chain in the stores, CRLs.
void setup(const std::string& pki)
{
    // Starts from init(), so providers and readers are reset on every setup run; each PKI file
    // below is loaded only when present, and missing ones are skipped without an error.
    init();
    auto pem = [&](const std::string& n) { return pki + "/" + n + ".pem"; };
    auto key = [&](const std::string& n) { return pki + "/" + n + ".key"; };
    for (const char* root : {"gost-root-ca", "root-ca"}) {
        if (fileExists(pem(root)))
            addCertificate("user", "ROOT", readPemOrDer(pem(root), false), args());
    }
    for (const char* ca : {"gost-int-ca", "int-ca"}) {
        if (fileExists(pem(ca)))
            addCertificate("user", "CA", readPemOrDer(pem(ca), false), args());
    }
    // Every CRL found goes into the user CA store.
    for (const char* crl : {"gost-crl-current", "gost-crl-root", "crl-current", "crl-root"}) {
        if (fileExists(pem(crl))) {
            crlEntry e;
            e.der = readPemOrDer(pem(crl), true);
            saveStoreCrl(storeDirectory("user", "CA", true), e);
        }
    }
    // cert names the base of both the .pem certificate and the .key private key; a null cert means
    // a freshly generated GOST 256 key with no certificate, and inMy links the certificate from
    // the user My store.
    struct containerSpec {
        const char* name;
        const char* cert;
        DWORD type;
        const char* pin;
        bool inMy;
    };
    const containerSpec specs[] = {
        {"gost-client", "gost-client", 80, nullptr, true},
        {"gost-client-pin", "gost-client-pin", 80, "1234", true},
        {"gost-client-512", "gost-client-512", 81, nullptr, true},
        {"gost-client-nocert", nullptr, 80, nullptr, false},
    };
    for (const auto& s : specs) {
        // A container is skipped when its certificate is missing, but a present certificate with a
        // missing key file exits through keyPemFromFile.
        if (s.cert && !fileExists(pem(s.cert)))
            continue;
        containerRecord c;
        c.reader = "HDIMAGE";
        c.name = s.name;
        c.providerType = s.type;
        if (s.cert) {
            c.keys[0].present = true;
            c.keys[0].privateKeyPem = keyPemFromFile(key(s.cert));
            c.keys[0].certificate = readPemOrDer(pem(s.cert), false);
        } else {
            c.keys[0].present = true;
            c.keys[0].privateKeyPem = keyPem("gost256");
        }
        if (s.pin) {
            c.hasPin = true;
            c.pin = s.pin;
        }
        saveContainer(c);
        // The link points at the container's fully qualified name and provider type; the key pair
        // number stays at addCertificate's default of 1.
        if (s.inMy) {
            args link;
            link.options["--container"] = c.fullyQualifiedName();
            link.options["--provider-type"] = std::to_string(s.type);
            addCertificate("user", "My", c.keys[0].certificate, link);
        }
    }
}

} // namespace

// The first word without leading dashes is the command; a second one is an error, and options may
// come before or after it.
int main(int argc, char** argv)
{
    args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 2, "--") == 0) {
            const bool flag = arg == "--json" || arg == "--machine" || arg == "--no-pin" || arg == "--force";
            if (!flag && i + 1 >= argc)
                die("missing value for " + arg);
            a.options[arg] = flag ? std::string("1") : std::string(argv[++i]);
        } else if (a.command.empty()) {
            a.command = arg;
        } else {
            die("unexpected argument " + arg);
        }
    }
    // Set before any state access so every later stateDirectory() call sees the chosen directory.
    if (a.has("--dir"))
        ::setenv(kStateDirVariable, a.get("--dir").c_str(), 1);
    if (a.command.empty() || a.command == "help") {
        std::cout << kUsage;
        return a.command.empty() ? 1 : 0;
    }
    // The directory exists before the lock object is constructed; the lock lives until main
    // returns, covering every command below.
    makeDirectories(stateDirectory());
    stateLock lock;
    const std::string& cmd = a.command;
    if (cmd == "init") {
        init();
    } else if (cmd == "add-provider") {
        auto providers = loadProviders();
        providerRecord p;
        p.name = a.get("--name");
        // Type is parsed with base 0, version always as hex (default "500" is 0x500); versionEx is
        // 20 zero bytes with the build number copied into the first four in host byte order, so
        // 12000 becomes E0 2E 00 00 on a little-endian host.
        p.type = static_cast<DWORD>(std::strtoul(a.get("--type", "80").c_str(), nullptr, 0));
        p.version = static_cast<DWORD>(std::strtoul(a.get("--version", "500").c_str(), nullptr, 16));
        p.versionEx.assign(20, 0);
        const uint32_t build = static_cast<uint32_t>(std::strtoul(a.get("--build", "12000").c_str(), nullptr, 0));
        std::memcpy(p.versionEx.data(), &build, 4);
        if (p.name.empty())
            die("--name is required");
        providers.push_back(p);
        saveProviders(providers);
    } else if (cmd == "add-reader") {
        // Display text and media default to the reader name.
        addReader(a.get("--name"), a.get("--display", a.get("--name")), a.get("--media", a.get("--name")));
    } else if (cmd == "create-container") {
        createContainer(a);
    } else if (cmd == "set-key" || cmd == "set-certificate" || cmd == "set-pin" || cmd == "set-expiry") {
        containerRecord c = needContainer(a);
        applyKeyOptions(c, a);
        if (!saveContainer(c))
            die("cannot write the container");
    } else if (cmd == "export-key") {
        containerRecord c = needContainer(a);
        const int slot = slotOf(a);
        if (!c.keys[slot].present)
            die("no such key");
        std::cout << c.keys[slot].privateKeyPem;
    } else if (cmd == "delete-container") {
        containerRecord c = needContainer(a);
        deleteContainer(c.id);
    } else if (cmd == "add-cert") {
        addCertificate(location(a), a.get("--store"), readPemOrDer(a.get("--cert"), false), a);
    } else if (cmd == "remove-cert") {
        // The --sha1 text must be spelled exactly as hexEncode writes it; every matching entry is
        // removed, and the command fails only when none was.
        const std::string dir = storeDirectory(location(a), a.get("--store"), false);
        bool removed = false;
        for (const auto& e : loadStoreCertificates(dir)) {
            if (hexEncode(sha1(e.der)) == a.get("--sha1"))
                removed = removeStoreEntry(dir, e.id) || removed;
        }
        if (!removed)
            die("no such certificate");
    } else if (cmd == "add-crl") {
        crlEntry e;
        e.der = readPemOrDer(a.get("--crl"), true);
        const std::string dir = storeDirectory(location(a), a.get("--store"), true);
        if (dir.empty() || !saveStoreCrl(dir, e))
            die("cannot write the CRL");
    } else if (cmd == "create-store") {
        if (storeDirectory(location(a), a.get("--store"), true).empty())
            die("cannot create the store");
    } else if (cmd == "fault") {
        // Appends one line "FUNCTION CALL ACTION" to the existing table, where CALL defaults to 1
        // and ACTION is "short N" when --short is given, otherwise --error or its default code;
        // the whole file is then rewritten atomically.
        bytes old;
        readFile(stateDirectory() + "/faults", old);
        std::string table(old.begin(), old.end());
        table += a.get("--function") + " " + a.get("--call", "1") + " "
            + (a.has("--short") ? "short " + a.get("--short") : a.get("--error", "0x80090020")) + "\n";
        if (!writeFileAtomic(stateDirectory() + "/faults", table) || !faultTableWritten(stateDirectory()))
            die("cannot write the fault table");
    } else if (cmd == "clear-faults") {
        if (!writeFileAtomic(stateDirectory() + "/faults", std::string()) || !faultTableWritten(stateDirectory()))
            die("cannot write the fault table");
    } else if (cmd == "list") {
        list(a.has("--json"));
    } else if (cmd == "setup") {
        setup(a.get("--pki"));
    } else {
        die("unknown command " + cmd + "\n" + kUsage);
    }
    // Drops anything OpenSSL queued during the command before the normal exit.
    ERR_clear_error();
    return 0;
}
