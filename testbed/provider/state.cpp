// The state directory: plain files, one per object, replaced atomically on every change.

#include "state.h"

#include "internal.h"

#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace standin {

namespace {

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    // getline drops a trailing empty field: "a\t\tb" gives {"a","","b"}, but "a\t" gives only
    // {"a"}.
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

std::vector<std::string> readLines(const std::string& path)
{
    bytes data;
    std::vector<std::string> lines;
    // A missing file gives the same empty list as a file holding only comments.
    if (!readFile(path, data))
        return lines;
    std::string text(data.begin(), data.end());
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line endings so files edited elsewhere still parse.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines and '#' lines are skipped, which is how the savers' header lines stay out of
        // the data.
        if (line.empty() || line[0] == '#')
            continue;
        lines.push_back(line);
    }
    return lines;
}

std::string lower(std::string s)
{
    // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string convert(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    // If iconv cannot open this conversion pair, the input is returned unconverted.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return in;
    // The buffer holds four bytes per input byte plus four, e.g. 44 bytes for a 10-byte input. The
    // unused tail is trimmed at the end.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &out[0];
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
            // An invalid or truncated sequence skips one input byte and writes '?'. A bad
            // multibyte UTF-8 character therefore yields one '?' per byte, and characters with no
            // CP1251 form also come out as '?'.
            if (errno == EILSEQ || errno == EINVAL) { // keep going with a replacement
                ++src;
                --srcLeft;
                if (dstLeft > 0) {
                    *dst++ = '?';
                    --dstLeft;
                }
                continue;
            }
            // Any other error ends the conversion, keeping what was converted so far.
            break;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

std::string keyName(int slot)
{
    // Slot 0 maps to "exchange" and every other slot to "signature". These names prefix both the
    // .key/.cert files and the info keys.
    return slot == 0 ? "exchange" : "signature";
}

} // namespace

// Writes two lowercase digits per byte, high nibble first: {0x0A, 0xFF} becomes "0aff".
std::string hexEncode(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool hexDecode(const std::string& hex, bytes& out)
{
    out.clear();
    // Odd lengths are rejected before any byte is decoded, so out stays empty.
    if (hex.size() % 2)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        // On a bad digit, out keeps the bytes decoded before the bad pair.
        if (hi < 0 || lo < 0)
            return false;
        // Either case is accepted, so "4A" and "4a" both decode to 74.
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string hexDecodeString(const std::string& hex)
{
    bytes b;
    // The result is not checked: odd-length input gives an empty string and a bad digit gives the
    // decoded prefix.
    hexDecode(hex, b);
    return std::string(b.begin(), b.end());
}

bool readFile(const std::string& path, bytes& out)
{
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    // Only a failed open returns false. An empty file returns true with out empty.
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool writeFileAtomic(const std::string& path, const void* data, size_t size)
{
    // The temporary lives in the target's directory, so the rename stays on one filesystem. Its
    // ".tmp." infix is what listDirectory filters out.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        // A failed or zero-byte write abandons the attempt and removes the temporary, leaving the
        // old target untouched.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // rename replaces the target in one step, so a concurrent reader sees either the old contents
    // or the new ones.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool makeDirectories(const std::string& path)
{
    std::string partial;
    std::istringstream in(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        partial = "";
    while (std::getline(in, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        // For a relative path the accumulated leading '/' is dropped, so "a/b" creates "a" and
        // then "a/b", while "/a/b" creates "/a" and then "/a/b". Empty components from "//" are
        // skipped.
        if (path[0] != '/' && partial[0] == '/')
            partial.erase(0, 1);
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool removeTree(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return ::unlink(path.c_str()) == 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Child results are ignored. The final rmdir fails if anything is left, so the return
        // value still reports an incomplete removal.
        removeTree(path + "/" + name);
    }
    ::closedir(d);
    return ::rmdir(path.c_str()) == 0;
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return names;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Names with ".tmp." are writeFileAtomic temporaries that are still being written or were
        // abandoned.
        if (name == "." || name == ".." || name.find(".tmp.") != std::string::npos)
            continue;
        names.push_back(name);
    }
    ::closedir(d);
    // Sorting gives container and store enumeration a fixed order across calls and processes.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<providerRecord> defaultProviders()
{
    // loadProviders returns these when no providers file exists. versionEx receives five 32-bit
    // words, copied in host byte order.
    auto make = [](const char* name, DWORD type) {
        providerRecord p;
        p.name = name;
        p.type = type;
        p.version = 0x0500;
        p.versionEx.assign(20, 0);
        const uint32_t words[5] = {12000, 5, 0, 0, 0}; // build, major, minor, ...
        std::memcpy(p.versionEx.data(), words, 20);
        return p;
    };
    return {make("Testbed GOST R 34.10-2012 (256) Cryptographic Service Provider", 80),
            make("Testbed GOST R 34.10-2012 (512) Cryptographic Service Provider", 81),
            make("Testbed GOST R 34.10-2001 Cryptographic Service Provider", 75),
            make("Testbed RSA and AES Cryptographic Service Provider", 24)};
}

std::vector<providerRecord> loadProviders()
{
    std::vector<providerRecord> out;
    const std::string path = stateDirectory() + "/providers";
    struct stat st {};
    // stat separates an absent file, which yields the defaults, from a present but empty one,
    // which yields no providers.
    if (::stat(path.c_str(), &st) != 0)
        return defaultProviders();
    for (const std::string& line : readLines(path)) {
        const auto f = splitTabs(line);
        // Lines with fewer than four fields are dropped. Fields past the fourth are ignored.
        if (f.size() < 4)
            continue;
        providerRecord p;
        // Type is parsed with base 0 (decimal or 0x-prefixed). Version is parsed as hex, matching
        // the "%x" used in saveProviders.
        p.type = static_cast<DWORD>(std::strtoul(f[0].c_str(), nullptr, 0));
        p.version = static_cast<DWORD>(std::strtoul(f[1].c_str(), nullptr, 16));
        hexDecode(f[2], p.versionEx);
        p.name = f[3];
        out.push_back(p);
    }
    return out;
}

bool saveProviders(const std::vector<providerRecord>& providers)
{
    std::ostringstream out;
    // The header starts with '#', so readLines skips it on load.
    out << "# type\tPP_VERSION (hex)\tPP_VERSION_EX (hex)\tname\n";
    for (const auto& p : providers) {
        char version[16];
        std::snprintf(version, sizeof version, "%x", p.version);
        out << p.type << '\t' << version << '\t' << hexEncode(p.versionEx) << '\t' << p.name << '\n';
    }
    // The result is ignored. If the directory is still missing, the write below fails and reports
    // it.
    makeDirectories(stateDirectory());
    return writeFileAtomic(stateDirectory() + "/providers", out.str());
}

std::vector<readerRecord> loadReaders()
{
    std::vector<readerRecord> out;
    const std::string path = stateDirectory() + "/readers";
    struct stat st {};
    // With no readers file there is a single HDIMAGE reader. An existing empty file means no
    // readers.
    if (::stat(path.c_str(), &st) != 0) {
        readerRecord hd;
        hd.name = "HDIMAGE";
        hd.display = "HDIMAGE";
        hd.media = "HDIMAGE";
        out.push_back(hd);
        return out;
    }
    for (const std::string& line : readLines(path)) {
        const auto f = splitTabs(line);
        if (f.empty())
            continue;
        readerRecord r;
        r.name = f[0];
        // Missing trailing fields leave display and media empty.
        r.display = f.size() > 1 ? hexDecodeString(f[1]) : std::string();
        r.media = f.size() > 2 ? f[2] : std::string();
        out.push_back(r);
    }
    return out;
}

bool saveReaders(const std::vector<readerRecord>& readers)
{
    std::ostringstream out;
    out << "# name\tdisplay name (Windows-1251, hex)\tmedia\n";
    for (const auto& r : readers)
        out << r.name << '\t' << hexEncode(r.display) << '\t' << r.media << '\n';
    makeDirectories(stateDirectory());
    return writeFileAtomic(stateDirectory() + "/readers", out.str());
}

std::string containerIdFor(const std::string& reader, const std::string& name)
{
    const std::string full = reader + "\\" + name;
    const bytes digest = sha1(full.data(), full.size());
    // The id is the first 10 SHA-1 bytes (20 hex digits) of reader, backslash and name, so the
    // same pair always maps to the same directory.
    return hexEncode(digest.data(), 10);
}

bool loadContainer(const std::string& id, containerRecord& c)
{
    const std::string dir = stateDirectory() + "/containers/" + id;
    const auto lines = readLines(dir + "/info");
    // An absent info file, or one with only comments, means there is no container, whatever key
    // files exist.
    if (lines.empty())
        return false;
    // Resetting first leaves keys absent from info at their defaults, e.g. pinInfo at -1 and
    // hasPin false.
    c = containerRecord();
    c.id = id;
    for (const std::string& line : lines) {
        // Splitting at the first '=' lets values contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "reader") c.reader = value;
        else if (key == "name") c.name = hexDecodeString(value);
        else if (key == "type") c.providerType = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
        else if (key == "pin") { c.hasPin = true; c.pin = hexDecodeString(value); }
        else if (key == "pininfo") c.pinInfo = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
        // This check runs for every line, after the chain above, and matches keys such as
        // "exchange.expiry" or "signature.exportable".
        for (int slot = 0; slot < 2; ++slot) {
            const std::string k = keyName(slot);
            if (key == k + ".expiry") { c.keys[slot].hasExpiry = true; c.keys[slot].expiry = std::strtoull(value.c_str(), nullptr, 0); }
            else if (key == k + ".exportable") c.keys[slot].exportable = value == "1";
        }
    }
    for (int slot = 0; slot < 2; ++slot) {
        bytes pem;
        // A key counts as present exactly when its .key file can be opened. A missing .cert leaves
        // certificate empty because readFile clears it.
        if (readFile(dir + "/" + keyName(slot) + ".key", pem)) {
            c.keys[slot].present = true;
            c.keys[slot].privateKeyPem.assign(pem.begin(), pem.end());
        }
        readFile(dir + "/" + keyName(slot) + ".cert", c.keys[slot].certificate);
    }
    return true;
}

std::vector<containerRecord> loadContainers()
{
    std::vector<containerRecord> out;
    for (const std::string& id : listDirectory(stateDirectory() + "/containers")) {
        containerRecord c;
        if (loadContainer(id, c))
            out.push_back(c);
    }
    // Enumeration order: by reader, then by name.
    std::stable_sort(out.begin(), out.end(), [](const containerRecord& a, const containerRecord& b) {
        return a.reader != b.reader ? a.reader < b.reader : a.name < b.name;
    });
    return out;
}

bool saveContainer(containerRecord& c)
{
    // The id is derived only when empty, so a container that later changes reader or name keeps
    // its old directory.
    if (c.id.empty())
        c.id = containerIdFor(c.reader, c.name);
    const std::string dir = stateDirectory() + "/containers/" + c.id;
    if (!makeDirectories(dir))
        return false;
    std::ostringstream info;
    info << "reader=" << c.reader << "\nname=" << hexEncode(c.name) << "\ntype=" << c.providerType << "\n";
    if (c.hasPin)
        info << "pin=" << hexEncode(c.pin) << "\n";
    // pinInfo -1 is not written, so reloading yields -1 again and pinInfoByte keeps deriving it
    // from hasPin.
    if (c.pinInfo >= 0)
        info << "pininfo=" << c.pinInfo << "\n";
    bool ok = true;
    for (int slot = 0; slot < 2; ++slot) {
        const keyRecord& k = c.keys[slot];
        const std::string base = dir + "/" + keyName(slot);
        if (k.hasExpiry)
            info << keyName(slot) << ".expiry=" << k.expiry << "\n";
        if (k.exportable)
            info << keyName(slot) << ".exportable=1\n";
        if (k.present)
            ok = writeFileAtomic(base + ".key", k.privateKeyPem) && ok;
        else
            ::unlink((base + ".key").c_str());
        if (!k.certificate.empty())
            ok = writeFileAtomic(base + ".cert", k.certificate.data(), k.certificate.size()) && ok;
        else
            ::unlink((base + ".cert").c_str());
    }
    // info is written last. A false return may still leave some of the key and certificate files
    // updated.
    return writeFileAtomic(dir + "/info", info.str()) && ok;
}

bool deleteContainer(const std::string& id)
{
    // Rejects empty ids and ids containing '/'.
    if (id.empty() || id.find('/') != std::string::npos)
        return false;
    return removeTree(stateDirectory() + "/containers/" + id);
}

std::string storeDirectory(const std::string& location, const std::string& storeName, bool create)
{
    if (storeName.empty() || storeName.find('/') != std::string::npos || storeName == "." || storeName == "..")
        return std::string();
    const std::string base = stateDirectory() + "/stores/" + location;
    // The match ignores case and returns the existing spelling, so asking for "MY" finds a
    // directory named "my".
    for (const std::string& name : listDirectory(base)) {
        if (lower(name) == lower(storeName))
            return base + "/" + name;
    }
    if (!create)
        return std::string();
    // Creating the store also creates its crls subdirectory, under the spelling the caller gave.
    if (!makeDirectories(base + "/" + storeName + "/crls"))
        return std::string();
    return base + "/" + storeName;
}

std::vector<std::string> listStores(const std::string& location)
{
    return listDirectory(stateDirectory() + "/stores/" + location);
}

std::vector<storeEntry> loadStoreCertificates(const std::string& dir)
{
    std::vector<storeEntry> out;
    for (const std::string& name : listDirectory(dir)) {
        // Only names ending in ".der" with a non-empty stem are entries. Their .props files are
        // read per entry.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".der") != 0)
            continue;
        storeEntry e;
        e.id = name.substr(0, name.size() - 4);
        // An unreadable .der skips the entry. A missing .props just leaves it without properties.
        if (!readFile(dir + "/" + name, e.der))
            continue;
        for (const std::string& line : readLines(dir + "/" + e.id + ".props")) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "keyprov") {
                const auto f = splitTabs(value);
                // keyprov holds five fixed fields followed by id/hex pairs. A trailing unpaired
                // field is ignored.
                if (f.size() >= 5) {
                    e.hasKeyProvInfo = true;
                    e.kpContainer = hexDecodeString(f[0]);
                    e.kpProvider = hexDecodeString(f[1]);
                    e.kpType = static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 0));
                    e.kpFlags = static_cast<DWORD>(std::strtoul(f[3].c_str(), nullptr, 0));
                    e.kpKeyPair = static_cast<DWORD>(std::strtoul(f[4].c_str(), nullptr, 0));
                    for (size_t i = 5; i + 1 < f.size(); i += 2) {
                        bytes b;
                        hexDecode(f[i + 1], b);
                        e.kpParams.emplace_back(static_cast<DWORD>(std::strtoul(f[i].c_str(), nullptr, 0)), b);
                    }
                }
            } else {
                // Every other key is a numeric property id, parsed with base 0.
                bytes b;
                hexDecode(value, b);
                e.properties.emplace_back(static_cast<DWORD>(std::strtoul(key.c_str(), nullptr, 0)), b);
            }
        }
        out.push_back(e);
    }
    return out;
}

bool saveStoreEntry(const std::string& dir, storeEntry& e)
{
    if (e.id.empty()) {
        const std::string base = hexEncode(sha1(e.der));
        e.id = base;
        // The id is the 40-hex-digit SHA-1 of the DER. If that .der already exists, "-1", "-2" and
        // so on are appended, so saving the same certificate twice gives two entries.
        for (int n = 1; ::access((dir + "/" + e.id + ".der").c_str(), F_OK) == 0; ++n)
            e.id = base + "-" + std::to_string(n);
    }
    std::ostringstream props;
    if (e.hasKeyProvInfo) {
        props << "keyprov=" << hexEncode(e.kpContainer) << '\t' << hexEncode(e.kpProvider) << '\t' << e.kpType << '\t'
              << e.kpFlags << '\t' << e.kpKeyPair;
        for (const auto& p : e.kpParams)
            props << '\t' << p.first << '\t' << hexEncode(p.second);
        props << '\n';
    }
    for (const auto& p : e.properties)
        props << p.first << '=' << hexEncode(p.second) << '\n';
    // props goes first and the && stops there on failure. An entry becomes visible to
    // loadStoreCertificates only once its .der exists.
    return writeFileAtomic(dir + "/" + e.id + ".props", props.str())
        && writeFileAtomic(dir + "/" + e.id + ".der", e.der.data(), e.der.size());
}

bool removeStoreEntry(const std::string& dir, const std::string& id)
{
    ::unlink((dir + "/" + id + ".props").c_str());
    // Only the .der removal decides the result, since that file alone makes the entry exist.
    return ::unlink((dir + "/" + id + ".der").c_str()) == 0;
}

std::vector<crlEntry> loadStoreCrls(const std::string& dir)
{
    std::vector<crlEntry> out;
    for (const std::string& name : listDirectory(dir + "/crls")) {
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".der") != 0)
            continue;
        crlEntry e;
        e.id = name.substr(0, name.size() - 4);
        if (readFile(dir + "/crls/" + name, e.der))
            out.push_back(e);
    }
    return out;
}

bool saveStoreCrl(const std::string& dir, crlEntry& e)
{
    makeDirectories(dir + "/crls");
    if (e.id.empty())
        e.id = hexEncode(sha1(e.der));
    return writeFileAtomic(dir + "/crls/" + e.id + ".der", e.der.data(), e.der.size());
}

bool removeStoreCrl(const std::string& dir, const std::string& id)
{
    return ::unlink((dir + "/crls/" + id + ".der").c_str()) == 0;
}

bytes sha1(const void* data, size_t size)
{
    // The digest is always 20 bytes, so callers can take prefixes such as the 10 used for
    // container ids.
    bytes out(SHA_DIGEST_LENGTH);
    SHA1(static_cast<const unsigned char*>(data), size, out.data());
    return out;
}

std::string utf8ToCp1251(const std::string& utf8)
{
    return convert("CP1251", "UTF-8", utf8);
}

std::string cp1251ToUtf8(const std::string& cp)
{
    return convert("UTF-8", "CP1251", cp);
}

namespace {
std::recursive_mutex& lockMutex()
{
    // Allocated once and never freed, so it remains usable by stateLock destructors that run
    // during static destruction.
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}
// Per-thread nesting depth and descriptor: only a thread's outermost stateLock opens and flocks
// the lock file.
thread_local int tLockDepth = 0;
thread_local int tLockFd = -1;
}

stateLock::stateLock()
{
    // The mutex comes first, so threads of one process queue on it and processes queue on the
    // flock.
    lockMutex().lock();
    if (tLockDepth++ == 0) {
        makeDirectories(stateDirectory());
        tLockFd = ::open((stateDirectory() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // If the lock file cannot be opened, the section runs under the mutex alone and mFd is -1.
        if (tLockFd >= 0)
            ::flock(tLockFd, LOCK_EX);
    }
    mFd = tLockFd;
}

stateLock::~stateLock()
{
    // Only the outermost destructor releases the flock and closes the file. The flock is released
    // before the mutex, and the mutex is unlocked once per constructor call.
    if (--tLockDepth == 0 && tLockFd >= 0) {
        ::flock(tLockFd, LOCK_UN);
        ::close(tLockFd);
        tLockFd = -1;
    }
    lockMutex().unlock();
}

} // namespace standin
