// Encoding and decoding of the structures the client builds and reads, Base64 text, public-key
// export and certificate-request signing.

#include "certs.h"
#include "standin_api.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace standin {

namespace {

// --- minimal DER building ----------------------------------------------------------------

bytes derLength(size_t n)
{
    // Builds a DER definite length. Below 0x80 it is one byte. Otherwise the first byte is 0x80
    // ORed with the count of big-endian length bytes that follow. Example: 300 = 0x012c gives
    // {0x82, 0x01, 0x2c}, and 0x80 gives {0x81, 0x80}.
    bytes out;
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        bytes digits;
        // Each pass prepends the lowest remaining byte, so the digits end up big-endian with no
        // leading zero byte.
        for (size_t v = n; v; v >>= 8)
            digits.insert(digits.begin(), static_cast<uint8_t>(v & 0xff));
        out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    return out;
}

// Wraps content as one tag-length-value element. Every SEQUENCE, SET, OCTET STRING, BIT STRING and
// context tag in this file is built through here. Empty content still yields a valid element, e.g.
// tlv(0x30, {}) is {0x30, 0x00}.
bytes tlv(uint8_t tag, const bytes& content)
{
    bytes out {tag};
    const bytes len = derLength(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

void append(bytes& to, const bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Turns dotted OID text into its complete DER element (tag, length and body). The flag 1 makes
// OBJ_txt2obj accept only the numeric dotted form, not short or long names. On failure out is left
// untouched and false is returned.
bool oidDer(const char* text, bytes& out)
{
    if (!text)
        return false;
    ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
    if (!obj)
        return false;
    // With p null, i2d allocates the output itself, so it must be copied and then released with
    // OPENSSL_free.
    unsigned char* p = nullptr;
    const int n = i2d_ASN1_OBJECT(obj, &p);
    ASN1_OBJECT_free(obj);
    if (n <= 0)
        return false;
    out.assign(p, p + n);
    OPENSSL_free(p);
    return true;
}

// A zero size or a null pointer both give an empty vector, so callers can test empty() instead of
// checking both fields.
bytes blob(const CRYPTOAPI_BLOB& b)
{
    return b.cbData && b.pbData ? bytes(b.pbData, b.pbData + b.cbData) : bytes();
}

// Emits an AlgorithmIdentifier SEQUENCE: the OID, then the caller's parameter bytes copied
// verbatim as already-encoded DER. With no parameters, nullWhenEmpty adds an explicit NULL (05
// 00); otherwise the parameters are left out. Request signing passes true only for RSA keys, while
// the request's public-key info passes false.
bool algorithmDer(const CRYPT_ALGORITHM_IDENTIFIER& alg, bool nullWhenEmpty, bytes& out)
{
    bytes content;
    if (!oidDer(alg.pszObjId, content))
        return false;
    const bytes params = blob(alg.Parameters);
    if (!params.empty())
        append(content, params);
    else if (nullWhenEmpty)
        append(content, bytes {0x05, 0x00});
    out = tlv(0x30, content);
    return true;
}

// The first content byte of a BIT STRING is its unused-bit count. With no data the result is
// {0x03, 0x01, unused}.
bytes bitString(const CRYPT_BIT_BLOB& b)
{
    bytes content {static_cast<uint8_t>(b.cUnusedBits)};
    if (b.cbData && b.pbData)
        content.insert(content.end(), b.pbData, b.pbData + b.cbData);
    return tlv(0x03, content);
}

// Rounds up to a multiple of 8: 0 stays 0, 1 and 8 become 8, 13 becomes 16.
size_t align8(size_t n)
{
    return (n + 7) & ~size_t(7);
}

// A structure followed by the data its pointers point at, laid out in one caller buffer.
struct flatBuffer {
    // The whole flat image. Only offsets into it are stored while it grows, because every resize
    // can move the storage.
    bytes data;
    std::vector<std::pair<size_t, size_t>> pointers; // (offset of a pointer field, offset it points to)

    // Starts each block on an 8-byte boundary so pointer and DWORD fields are aligned, and
    // zero-fills both the padding and the new space. Example: size 20 and reserve(12) gives offset
    // 24 and size 36. Any raw pointer into data taken earlier is invalid after this call.
    size_t reserve(size_t size)
    {
        const size_t at = align8(data.size());
        data.resize(at + size, 0);
        return at;
    }
    // A zero size copies nothing but still returns an aligned offset, which may add padding.
    size_t put(const void* p, size_t size)
    {
        const size_t at = reserve(size);
        if (size)
            std::memcpy(data.data() + at, p, size);
        return at;
    }
    // Only records the pair; nothing is written until deliver, when the real base address is
    // known.
    void point(size_t fieldOffset, size_t targetOffset) { pointers.emplace_back(fieldOffset, targetOffset); }
    // Copies into the caller's buffer with every pointer made absolute there.
    BOOL deliver(void* out, DWORD* length) const
    {
        // answer does the size check and the copy. Pointers are patched only when it succeeded and
        // a buffer was given, so a size query (null out) writes nothing. Each patch stores base
        // plus the target offset into the field. The delivered block is therefore tied to its
        // address, and a byte copy of it elsewhere would still point into the original.
        BOOL ok = answer(static_cast<BYTE*>(out), length, data.data(), data.size());
        if (ok && out) {
            auto* base = static_cast<BYTE*>(out);
            for (const auto& p : pointers) {
                BYTE* target = base + p.second;
                std::memcpy(base + p.first, &target, sizeof target);
            }
        }
        return ok;
    }
};

bool isOid(LPCSTR structType, const char* oid, uintptr_t number)
{
    // Structure types come either as small integers cast to a pointer (below 0x10000) or as C
    // strings. Numbers compare against number and strings against oid. The value is never
    // dereferenced in the numeric case.
    const auto value = reinterpret_cast<uintptr_t>(structType);
    if (value < 0x10000)
        return value == number;
    return std::strcmp(structType, oid) == 0;
}

std::string structName(LPCSTR structType)
{
    // Used only for tracing: numeric types print as decimal and string types as a JSON string.
    const auto value = reinterpret_cast<uintptr_t>(structType);
    return value < 0x10000 ? std::to_string(value) : jsonString(structType);
}

bool encodeName(const CERT_NAME_INFO* info, bytes& out)
{
    // Builds the name through OpenSSL and then serialises it, so the attribute order and grouping
    // follow the caller's CERT_NAME_INFO. Both loops stop at the first failed attribute, and no
    // DER is produced in that case.
    X509_NAME* name = X509_NAME_new();
    bool ok = true;
    for (DWORD r = 0; ok && r < info->cRDN; ++r) {
        const CERT_RDN& rdn = info->rgRDN[r];
        for (DWORD a = 0; ok && a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            // A missing or non-numeric OID fails the whole name.
            ASN1_OBJECT* obj = attr.pszObjId ? OBJ_txt2obj(attr.pszObjId, 1) : nullptr;
            if (!obj) {
                ok = false;
                break;
            }
            std::string value;
            int type = V_ASN1_UTF8STRING;
            switch (attr.dwValueType) {
            case CERT_RDN_UTF8_STRING:
            case CERT_RDN_BMP_STRING:
            case 11: { // universal string: all three take wide characters
                // cbData is in bytes, so it is divided by the wide-character size. A trailing
                // partial character is dropped.
                std::wstring wide(reinterpret_cast<const wchar_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(wchar_t));
                value = wideToUtf8(wide.c_str());
                // UTF8 values keep the UTF8String type. BMP and type 11 values are passed as
                // MBSTRING_UTF8, which lets OpenSSL choose the output string type from the
                // characters.
                type = attr.dwValueType == CERT_RDN_UTF8_STRING ? V_ASN1_UTF8STRING : MBSTRING_UTF8;
                break;
            }
            case CERT_RDN_PRINTABLE_STRING:
                type = V_ASN1_PRINTABLESTRING;
                value.assign(reinterpret_cast<const char*>(attr.Value.pbData), attr.Value.cbData);
                break;
            case CERT_RDN_IA5_STRING:
                type = V_ASN1_IA5STRING;
                value.assign(reinterpret_cast<const char*>(attr.Value.pbData), attr.Value.cbData);
                break;
            // Any other value type is copied as raw bytes and tagged UTF8String.
            default:
                type = V_ASN1_UTF8STRING;
                value.assign(reinterpret_cast<const char*>(attr.Value.pbData), attr.Value.cbData);
            }
            // The set argument 0 on an RDN's first attribute starts a new RDN. -1 on the later
            // attributes adds them to that same RDN, giving multi-valued RDNs.
            ok = X509_NAME_add_entry_by_OBJ(name, obj, type, reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), -1, a == 0 ? 0 : -1)
                == 1;
            ASN1_OBJECT_free(obj);
        }
    }
    unsigned char* p = nullptr;
    // Serialises only when every entry was added; otherwise n is -1 and out is left unchanged.
    const int n = ok ? i2d_X509_NAME(name, &p) : -1;
    if (n > 0)
        out.assign(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(name);
    return n > 0;
}

// Each extension becomes SEQUENCE {OID, BOOLEAN TRUE only when critical, OCTET STRING holding the
// value bytes}. The FALSE default is omitted as DER requires. Zero extensions give {0x30, 0x00}.
// One unparsable OID fails the whole list.
bool encodeExtensions(const CERT_EXTENSIONS* info, bytes& out)
{
    bytes content;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& e = info->rgExtension[i];
        bytes ext;
        if (!oidDer(e.pszObjId, ext))
            return false;
        if (e.fCritical)
            append(ext, bytes {0x01, 0x01, 0xff});
        append(ext, tlv(0x04, blob(e.Value)));
        append(content, tlv(0x30, ext));
    }
    out = tlv(0x30, content);
    return true;
}

// A SEQUENCE of OIDs in the caller's order. An empty list encodes as {0x30, 0x00}.
bool encodeEnhancedKeyUsage(const CERT_ENHKEY_USAGE* info, bytes& out)
{
    bytes content;
    for (DWORD i = 0; i < info->cUsageIdentifier; ++i) {
        bytes oid;
        if (!oidDer(info->rgpszUsageIdentifier[i], oid))
            return false;
        append(content, oid);
    }
    out = tlv(0x30, content);
    return true;
}

// Encodes the caller's bytes as a DER BIT STRING through OpenSSL. cUnusedBits is not read; the
// unused count comes from trimming, as noted below.
bool encodeKeyUsage(const CRYPT_BIT_BLOB* info, bytes& out)
{
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    // Named bits: OpenSSL trims trailing zero bits as DER asks.
    bool ok = ASN1_BIT_STRING_set(bits, info->pbData, static_cast<int>(info->cbData)) == 1;
    unsigned char* p = nullptr;
    const int n = ok ? i2d_ASN1_BIT_STRING(bits, &p) : -1;
    if (n > 0)
        out.assign(p, p + n);
    OPENSSL_free(p);
    ASN1_BIT_STRING_free(bits);
    return n > 0;
}

// cA is written only when TRUE, since FALSE is the DER default. The path length is added only when
// fPathLenConstraint is set. Example: CA with path length 0 gives 30 06 01 01 ff 02 01 00.
bool encodeBasicConstraints(const CERT_BASIC_CONSTRAINTS2_INFO* info, bytes& out)
{
    bytes content;
    if (info->fCA)
        append(content, bytes {0x01, 0x01, 0xff});
    if (info->fPathLenConstraint) {
        ASN1_INTEGER* n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, static_cast<long>(info->dwPathLenConstraint));
        unsigned char* p = nullptr;
        const int len = i2d_ASN1_INTEGER(n, &p);
        if (len > 0)
            content.insert(content.end(), p, p + len);
        OPENSSL_free(p);
        ASN1_INTEGER_free(n);
    }
    out = tlv(0x30, content);
    return true;
}

// Picks the digest that EVP_DigestSign hashes with for a signature OID. The GOST digests resolve
// only after the engine is loaded, so that call comes first. An unlisted OID returns nullptr,
// which the signer reports as NTE_BAD_ALGID.
const EVP_MD* digestForSignatureOid(const std::string& oid)
{
    ensureGostEngine();
    if (oid == "1.2.643.7.1.1.3.2")
        return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    if (oid == "1.2.643.7.1.1.3.3")
        return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
    if (oid == "1.2.643.2.2.3")
        return EVP_get_digestbynid(NID_id_GostR3411_94);
    if (oid == "1.2.840.113549.1.1.11")
        return EVP_sha256();
    if (oid == "1.2.840.113549.1.1.5")
        return EVP_sha1();
    return nullptr;
}

// The certification request to be signed, from CryptoAPI's CERT_REQUEST_INFO.
bool requestInfoDer(const CERT_REQUEST_INFO* info, bytes& out)
{
    // Version as a one-byte INTEGER. Masking to 7 bits keeps that byte non-negative, e.g. version
    // 0 gives 02 01 00.
    bytes content {0x02, 0x01, static_cast<uint8_t>(info->dwVersion & 0x7f)};
    // The subject must arrive as an already-encoded name; it is copied verbatim, and an empty one
    // refuses the request.
    const bytes subject = blob(info->Subject);
    if (subject.empty())
        return false;
    append(content, subject);
    bytes algorithm;
    // No NULL is added here, so the public-key algorithm carries parameters only when the caller
    // supplied them.
    if (!algorithmDer(info->SubjectPublicKeyInfo.Algorithm, false, algorithm))
        return false;
    bytes spki = algorithm;
    append(spki, bitString(info->SubjectPublicKeyInfo.PublicKey));
    append(content, tlv(0x30, spki));
    bytes attributes;
    // Each attribute becomes SEQUENCE {OID, SET of its value blobs}. The values are pre-encoded
    // DER, appended in the given order without sorting.
    for (DWORD i = 0; i < info->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& a = info->rgAttribute[i];
        bytes attribute;
        if (!oidDer(a.pszObjId, attribute))
            return false;
        bytes values;
        for (DWORD v = 0; v < a.cValue; ++v)
            append(values, blob(a.rgValue[v]));
        append(attribute, tlv(0x31, values));
        append(attributes, tlv(0x30, attribute));
    }
    // The [0] attributes element is always present, as a0 00 when there are no attributes.
    append(content, tlv(0xa0, attributes));
    out = tlv(0x30, content);
    return true;
}

// Splits unbroken Base64 into 64-character lines, each followed by eol, the last one included.
// Empty data gives an empty string.
std::string base64Body(const bytes& data, bool lineBreaks, const char* eol)
{
    std::string encoded = base64(data.data(), data.size(), false);
    if (!lineBreaks)
        return encoded;
    std::string out;
    for (size_t i = 0; i < encoded.size(); i += 64)
        out += encoded.substr(i, 64) + eol;
    return out;
}

bool decodeBase64(const std::string& text, bytes& out)
{
    // Whitespace is skipped anywhere. Any other character outside the Base64 alphabet rejects the
    // whole text.
    std::string clean;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
            clean += c;
        else if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    // EVP_DecodeBlock works on whole 4-character groups, so an empty text or one with a partial
    // group is refused first.
    if (clean.empty() || clean.size() % 4)
        return false;
    out.resize(clean.size() / 4 * 3);
    // EVP_DecodeBlock counts 3 bytes for every group, padding included, so the padding has to be
    // subtracted afterwards.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    // Example: "TWE=" decodes to n = 3 with one pad character, leaving 2 bytes.
    size_t pad = 0;
    if (clean.size() >= 1 && clean[clean.size() - 1] == '=')
        ++pad;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

// Strips a "-----BEGIN ...-----" / "-----END ...-----" armour; false when there is none.
bool stripArmour(const std::string& text, std::string& body, size_t& headerAt)
{
    // Finds the first BEGIN marker. The 11 skips "-----BEGIN " so that the next "-----" found
    // closes the header label.
    const size_t begin = text.find("-----BEGIN ");
    if (begin == std::string::npos)
        return false;
    const size_t headerEnd = text.find("-----", begin + 11);
    if (headerEnd == std::string::npos)
        return false;
    // The body starts right after the header's closing dashes and runs to the next END marker,
    // line breaks included; decodeBase64 skips them.
    const size_t bodyStart = headerEnd + 5;
    const size_t end = text.find("-----END ", bodyStart);
    if (end == std::string::npos)
        return false;
    body = text.substr(bodyStart, end - bodyStart);
    // The offset of the BEGIN marker in the text, later reported as the skip count. Example: two
    // leading spaces give 2.
    headerAt = begin;
    return true;
}

} // namespace

std::string base64(const void* data, size_t size, bool lineBreaks)
{
    // Room for 4 characters per started 3-byte group plus the terminating zero EVP_EncodeBlock
    // writes. Example: 4 bytes give 9, and the resize to n = 8 drops the zero.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    if (!lineBreaks)
        return out;
    // Unlike base64Body, lines here always end with "\n".
    std::string wrapped;
    for (size_t i = 0; i < out.size(); i += 64)
        wrapped += out.substr(i, 64) + "\n";
    return wrapped;
}

bool decodeBasicConstraints(const bytes& der, CERT_BASIC_CONSTRAINTS2_INFO& info)
{
    // An absent pathLenConstraint reports FALSE with a length of 0.
    const unsigned char* p = der.data();
    BASIC_CONSTRAINTS* bc = d2i_BASIC_CONSTRAINTS(nullptr, &p, static_cast<long>(der.size()));
    if (!bc)
        return false;
    info.fCA = bc->ca ? TRUE : FALSE;
    info.fPathLenConstraint = bc->pathlen ? TRUE : FALSE;
    info.dwPathLenConstraint = bc->pathlen ? static_cast<DWORD>(ASN1_INTEGER_get(bc->pathlen)) : 0;
    BASIC_CONSTRAINTS_free(bc);
    return true;
}

// CERT_ENHKEY_USAGE with its strings after it.
bool flatEnhancedKeyUsage(const bytes* der, flatBuffer& out)
{
    // A null der means the certificate has no usage extension. It still yields a header with a
    // count of zero and a zero array pointer. Layout: the header, an array of char* filled through
    // fixups, then each NUL-terminated OID string on its own 8-byte boundary.
    std::vector<std::string> oids;
    if (der) {
        const unsigned char* p = der->data();
        EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(der->size()));
        if (!eku)
            return false;
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            char buf[128];
            // The flag 1 asks for dotted numeric text. The buffer bounds each OID to 127
            // characters.
            OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
            oids.push_back(buf);
        }
        sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    }
    const size_t head = out.reserve(sizeof(CERT_ENHKEY_USAGE));
    // The header pointer is used only before the next reserve, because that reserve may reallocate
    // data and leave it dangling.
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(out.data.data() + head);
    usage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    if (oids.empty())
        return true;
    const size_t array = out.reserve(oids.size() * sizeof(char*));
    out.point(head + offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier), array);
    for (size_t i = 0; i < oids.size(); ++i) {
        const size_t at = out.put(oids[i].c_str(), oids[i].size() + 1);
        out.point(array + i * sizeof(char*), at);
    }
    return true;
}

} // namespace standin

using namespace standin;

// The format is taken from the low 16 bits. CRYPT_STRING_NOCR ends lines with "\n" instead of
// "\r\n", and CRYPT_STRING_NOCRLF drops line breaks altogether. Header formats wrap the Base64 in
// BEGIN/END lines with the label chosen below. Any other format is ERROR_INVALID_PARAMETER.
STANDIN_API BOOL CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD* pcchString)
{
    STANDIN_FAULT("CryptBinaryToStringA", FALSE);
    BOOL ok = FALSE;
    const DWORD format = dwFlags & 0xffff;
    const char* eol = (dwFlags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
    const bool breaks = !(dwFlags & CRYPT_STRING_NOCRLF);
    std::string text;
    // A null input pointer is accepted when its length is zero, giving empty text.
    if (!pcchString || (!pbBinary && cbBinary)) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else {
        const bytes data(pbBinary, pbBinary + cbBinary);
        const char* label = nullptr;
        bool known = true;
        switch (format) {
        case CRYPT_STRING_BASE64HEADER: label = "CERTIFICATE"; break;
        case CRYPT_STRING_BASE64REQUESTHEADER: label = "NEW CERTIFICATE REQUEST"; break;
        case CRYPT_STRING_BASE64X509CRLHEADER: label = "X509 CRL"; break;
        case CRYPT_STRING_BASE64: break;
        case CRYPT_STRING_HEX:
            // Two lowercase hex digits per byte, separated by spaces, with a line end after every
            // 16th byte and after the last one. Example: 01 02 03 gives "01 02 03\r\n". Without
            // line breaks nothing follows the last byte.
            for (DWORD i = 0; i < cbBinary; ++i) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02x", pbBinary[i]);
                text += buf;
                text += (i % 16 == 15 || i + 1 == cbBinary) ? (breaks ? eol : "") : " ";
            }
            break;
        default: known = false;
        }
        if (!known) {
            ok = fail(ERROR_INVALID_PARAMETER);
        } else {
            if (format != CRYPT_STRING_HEX) {
                const std::string body = base64Body(data, breaks, eol);
                // The header lines are built around the body, and each ends with eol.
                text = label ? std::string("-----BEGIN ") + label + "-----" + eol + body + "-----END " + label + "-----" + eol : body;
            }
            // The size query counts the terminating zero; a filled buffer reports the text without it.
            if (!pszString) {
                *pcchString = static_cast<DWORD>(text.size() + 1);
                ok = TRUE;
            } else if (*pcchString < text.size() + 1) {
                *pcchString = static_cast<DWORD>(text.size() + 1);
                ok = fail(ERROR_MORE_DATA);
            } else {
                std::memcpy(pszString, text.c_str(), text.size() + 1);
                *pcchString = static_cast<DWORD>(text.size());
                ok = TRUE;
            }
        }
    }
    // The trace records only the input length and the flags, never the data.
    if (tracing())
        trace("CryptBinaryToStringA", "{\"length\":" + std::to_string(cbBinary) + ",\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                                      DWORD* pdwSkip, DWORD* pdwFlags)
{
    STANDIN_FAULT("CryptStringToBinaryA", FALSE);
    BOOL ok = FALSE;
    if (!pszString || !pcbBinary) {
        ok = fail(ERROR_INVALID_PARAMETER);
    } else {
        // A zero cchString means the text is NUL-terminated.
        const std::string text = cchString ? std::string(pszString, cchString) : std::string(pszString);
        bytes out;
        DWORD used = dwFlags;
        size_t skip = 0;
        bool decoded = false;
        std::string body;
        // The flags are matched as a whole value, so any extra bits fall into the default case and
        // fail as invalid data.
        switch (dwFlags) {
        case CRYPT_STRING_BASE64HEADER:
        case CRYPT_STRING_BASE64REQUESTHEADER:
        case CRYPT_STRING_BASE64X509CRLHEADER:
            // Header formats require the BEGIN/END armour and do not check the label against the
            // requested format.
            decoded = stripArmour(text, body, skip) && decodeBase64(body, out);
            break;
        case CRYPT_STRING_BASE64:
            decoded = decodeBase64(text, out);
            break;
        case CRYPT_STRING_BASE64_ANY:
        case CRYPT_STRING_ANY:
            // The any formats try armoured Base64 first, then bare Base64. Only CRYPT_STRING_ANY
            // falls back to the raw bytes. used records which form worked, for pdwFlags.
            if (stripArmour(text, body, skip) && decodeBase64(body, out)) {
                decoded = true;
                used = CRYPT_STRING_BASE64HEADER;
            } else if (decodeBase64(text, out)) {
                decoded = true;
                used = CRYPT_STRING_BASE64;
            } else if (dwFlags == CRYPT_STRING_ANY) {
                out.assign(text.begin(), text.end());
                decoded = true;
                used = CRYPT_STRING_BINARY;
            }
            break;
        case CRYPT_STRING_BINARY:
            out.assign(text.begin(), text.end());
            decoded = true;
            break;
        default:
            break;
        }
        if (!decoded) {
            ok = fail(ERROR_INVALID_DATA);
        } else {
            // pdwSkip and pdwFlags are written only when answer succeeds. The skip is 0 unless
            // armour was found.
            ok = answer(pbBinary, pcbBinary, out.data(), out.size());
            if (ok) {
                if (pdwSkip)
                    *pdwSkip = static_cast<DWORD>(skip);
                if (pdwFlags)
                    *pdwFlags = used;
            }
        }
    }
    if (tracing())
        trace("CryptStringToBinaryA", "{\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                                   DWORD* pcbEncoded)
{
    STANDIN_FAULT("CryptEncodeObject", FALSE);
    BOOL ok = FALSE;
    bytes out;
    // Either ASN.1 encoding bit is enough. Key usage, enhanced key usage and basic constraints are
    // recognised by their numeric constant or by their OID text.
    if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) || !lpszStructType || !pvStructInfo || !pcbEncoded) {
        ok = fail(E_INVALIDARG);
    } else {
        bool known = true, encoded = false;
        if (isOid(lpszStructType, "", STRUCT_X509_NAME))
            encoded = encodeName(static_cast<const CERT_NAME_INFO*>(pvStructInfo), out);
        else if (isOid(lpszStructType, "", STRUCT_X509_EXTENSIONS))
            encoded = encodeExtensions(static_cast<const CERT_EXTENSIONS*>(pvStructInfo), out);
        else if (isOid(lpszStructType, "2.5.29.15", STRUCT_X509_KEY_USAGE))
            encoded = encodeKeyUsage(static_cast<const CRYPT_BIT_BLOB*>(pvStructInfo), out);
        else if (isOid(lpszStructType, "2.5.29.37", STRUCT_X509_ENHANCED_KEY_USAGE))
            encoded = encodeEnhancedKeyUsage(static_cast<const CERT_ENHKEY_USAGE*>(pvStructInfo), out);
        else if (isOid(lpszStructType, "2.5.29.19", STRUCT_X509_BASIC_CONSTRAINTS2))
            encoded = encodeBasicConstraints(static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(pvStructInfo), out);
        else
            known = false;
        // Clears OpenSSL's error queue so failures here are not seen by later calls. An unknown
        // type gives ERROR_FILE_NOT_FOUND and a failed encoder gives CRYPT_E_BAD_ENCODE. The trace
        // shows the DER, or nothing after a failure.
        ERR_clear_error();
        ok = !known ? fail(ERROR_FILE_NOT_FOUND) : !encoded ? fail(CRYPT_E_BAD_ENCODE) : answer(pbEncoded, pcbEncoded, out.data(), out.size());
    }
    if (tracing())
        trace("CryptEncodeObject", "{\"structType\":" + structName(lpszStructType) + ",\"encoded\":" + jsonHex(out.data(), out.size()) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                                     DWORD dwFlags, CRYPT_DECODE_PARA* pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo)
{
    STANDIN_FAULT("CryptDecodeObjectEx", FALSE);
    BOOL ok = FALSE;
    if (!(dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) || !lpszStructType || !pbEncoded || !pcbStructInfo) {
        ok = fail(E_INVALIDARG);
    } else {
        // Each supported type is decoded into a flatBuffer, so one code path serves both the
        // caller's buffer and an allocated block.
        const bytes der(pbEncoded, pbEncoded + cbEncoded);
        flatBuffer flat;
        bool known = true, decoded = false;
        if (isOid(lpszStructType, "2.5.29.19", STRUCT_X509_BASIC_CONSTRAINTS2)) {
            // The header is appended even when decoding fails; decoded then turns the call into
            // CRYPT_E_ASN1_BADTAG.
            CERT_BASIC_CONSTRAINTS2_INFO info {};
            decoded = decodeBasicConstraints(der, info);
            flat.put(&info, sizeof info);
        } else if (isOid(lpszStructType, "2.5.29.37", STRUCT_X509_ENHANCED_KEY_USAGE)) {
            decoded = flatEnhancedKeyUsage(&der, flat);
        } else if (isOid(lpszStructType, "2.5.29.15", STRUCT_X509_KEY_USAGE)) {
            const unsigned char* p = der.data();
            ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size()));
            if (bits) {
                const size_t head = flat.reserve(sizeof(CRYPT_BIT_BLOB));
                const size_t data = flat.put(bits->data, static_cast<size_t>(bits->length));
                // The header pointer is taken only after both the reserve and the put, so it
                // points into the final storage.
                auto* b = reinterpret_cast<CRYPT_BIT_BLOB*>(flat.data.data() + head);
                b->cbData = static_cast<DWORD>(bits->length);
                // OpenSSL keeps the unused-bit count in the low three flag bits only when
                // ASN1_STRING_FLAG_BITS_LEFT is set; otherwise 0 is reported.
                b->cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (bits->flags & 7) : 0;
                flat.point(head + offsetof(CRYPT_BIT_BLOB, pbData), data);
                ASN1_BIT_STRING_free(bits);
                decoded = true;
            }
        } else {
            known = false;
        }
        ERR_clear_error();
        if (!known) {
            ok = fail(ERROR_FILE_NOT_FOUND);
        } else if (!decoded) {
            ok = fail(CRYPT_E_ASN1_BADTAG);
        } else if (dwFlags & CRYPT_DECODE_ALLOC_FLAG) {
            if (!pvStructInfo) {
                ok = fail(E_INVALIDARG);
            } else {
                // The caller releases the block with the C library's free (or its own free function).
                const bool own = pDecodePara && pDecodePara->cbSize >= sizeof(CRYPT_DECODE_PARA) && pDecodePara->pfnAlloc;
                void* block = own ? pDecodePara->pfnAlloc(flat.data.size()) : std::malloc(flat.data.size());
                // The exact flat size is passed, so deliver cannot fail on size here. The final
                // size is stored in *pcbStructInfo.
                DWORD size = static_cast<DWORD>(flat.data.size());
                if (!block) {
                    ok = fail(ERROR_NOT_ENOUGH_MEMORY);
                } else {
                    ok = flat.deliver(block, &size);
                    *static_cast<void**>(pvStructInfo) = block;
                    *pcbStructInfo = size;
                }
            }
        } else {
            // Without the alloc flag the caller's buffer is filled in place, or only sized when
            // pvStructInfo is null.
            ok = flat.deliver(pvStructInfo, pcbStructInfo);
        }
    }
    if (tracing())
        trace("CryptDecodeObjectEx", "{\"structType\":" + (lpszStructType ? structName(lpszStructType) : "null") + ",\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

STANDIN_API CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION* rgExtensions)
{
    STANDIN_FAULT("CertFindExtension", nullptr);
    CERT_EXTENSION* found = nullptr;
    // A zero count with a null array is allowed and simply finds nothing.
    if (!pszObjId || (cExtensions && !rgExtensions)) {
        fail(E_INVALIDARG);
    } else {
        // Linear search for the first exact OID match, skipping entries with no OID. The result
        // points into the caller's array. When nothing matches, the last error is
        // CRYPT_E_NOT_FOUND and nullptr is returned.
        for (DWORD i = 0; i < cExtensions && !found; ++i) {
            if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
                found = &rgExtensions[i];
        }
        if (!found)
            fail(CRYPT_E_NOT_FOUND);
    }
    if (tracing())
        trace("CertFindExtension", "{\"oid\":" + jsonString(pszObjId ? pszObjId : "") + "}", found != nullptr);
    return found;
}

STANDIN_API BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage, DWORD* pcbUsage)
{
    STANDIN_FAULT("CertGetEnhancedKeyUsage", FALSE);
    (void)dwFlags;
    BOOL ok = FALSE;
    // The certificate lock is held for the whole call, so the context checked here stays valid
    // while its extensions are read. dwFlags only reaches the trace.
    std::lock_guard<std::recursive_mutex> lock(certMutex());
    certObject* c = liveCertificate(pCertContext);
    if (!c) {
        reportMisuse("CertGetEnhancedKeyUsage", pCertContext, "unknown or freed context");
        ok = fail(E_INVALIDARG);
    } else if (!pcbUsage) {
        ok = fail(E_INVALIDARG);
    } else {
        const bytes* der = nullptr;
        bytes value;
        // If the extension appears more than once, the last one wins. The value is copied so der
        // points at a local that outlives the loop.
        for (const CERT_EXTENSION& e : c->extensions) {
            if (std::strcmp(e.pszObjId, "2.5.29.37") == 0) {
                value = blob(e.Value);
                der = &value;
            }
        }
        flatBuffer flat;
        if (!flatEnhancedKeyUsage(der, flat)) {
            ERR_clear_error();
            ok = fail(CRYPT_E_ASN1_BADTAG);
        } else {
            ok = flat.deliver(pUsage, pcbUsage);
            // No usage extension: valid for every usage, which the interface reports this way.
            if (ok && !der)
                setLastError(CRYPT_E_NOT_FOUND);
        }
    }
    if (tracing())
        trace("CertGetEnhancedKeyUsage", "{\"flags\":" + std::to_string(dwFlags) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo)
{
    STANDIN_FAULT("CryptExportPublicKeyInfo", FALSE);
    (void)dwCertEncodingType;
    BOOL ok = FALSE;
    DWORD error = 0;
    // The key is fetched only when pcbInfo is present, and it is freed at the end on every path.
    // The encoding type is ignored.
    EVP_PKEY* key = pcbInfo ? contextPrivateKey(hCryptProvOrNCryptKey, dwKeySpec, &error) : nullptr;
    if (!pcbInfo) {
        ok = fail(E_INVALIDARG);
    } else if (!key) {
        ok = fail(error);
    } else {
        X509_PUBKEY* pub = nullptr;
        // Builds the SubjectPublicKeyInfo through OpenSSL. get0_param only borrows pointers into
        // pub, so everything is copied into the flat buffer before pub is freed.
        X509_PUBKEY_set(&pub, key);
        const unsigned char* pk = nullptr;
        int pkLen = 0;
        X509_ALGOR* alg = nullptr;
        ASN1_OBJECT* obj = nullptr;
        if (!pub || X509_PUBKEY_get0_param(&obj, &pk, &pkLen, &alg, pub) != 1) {
            ok = fail(NTE_BAD_KEY);
        } else {
            const std::string oid = standin::oidText(obj);
            const bytes params = standin::algorithmParameters(alg);
            flatBuffer flat;
            // Layout: the header, the NUL-terminated algorithm OID, the parameter DER, then the
            // public-key bits, each block 8-aligned.
            const size_t head = flat.reserve(sizeof(CERT_PUBLIC_KEY_INFO));
            const size_t oidAt = flat.put(oid.c_str(), oid.size() + 1);
            const size_t paramsAt = flat.put(params.data(), params.size());
            const size_t keyAt = flat.put(pk, static_cast<size_t>(pkLen));
            auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(flat.data.data() + head);
            info->Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
            info->PublicKey.cbData = static_cast<DWORD>(pkLen);
            info->PublicKey.cUnusedBits = 0;
            flat.point(head + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm.pszObjId), oidAt);
            // With no parameters, the pointer stays zero next to a zero cbData.
            if (!params.empty())
                flat.point(head + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm.Parameters.pbData), paramsAt);
            flat.point(head + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey.pbData), keyAt);
            ok = flat.deliver(pInfo, pcbInfo);
        }
        X509_PUBKEY_free(pub);
        ERR_clear_error();
    }
    EVP_PKEY_free(key);
    if (tracing())
        trace("CryptExportPublicKeyInfo", "{\"keySpec\":" + std::to_string(dwKeySpec) + "}", ok);
    return ok;
}

STANDIN_API BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                               DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                                               CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm, const void* pvHashAuxInfo,
                                               BYTE* pbEncoded, DWORD* pcbEncoded)
{
    STANDIN_FAULT("CryptSignAndEncodeCertificate", FALSE);
    (void)dwCertEncodingType;
    (void)pvHashAuxInfo;
    BOOL ok = FALSE;
    bytes tbs;
    // Only the certificate-request-to-be-signed structure is supported. Its DER is built first,
    // then the digest is picked from the signature OID, then the key is fetched; the key is
    // fetched only when the digest is known. pvHashAuxInfo and the encoding type are ignored.
    if (!lpszStructType || !pvStructInfo || !pSignatureAlgorithm || !pSignatureAlgorithm->pszObjId || !pcbEncoded) {
        ok = fail(E_INVALIDARG);
    } else if (!isOid(lpszStructType, "", STRUCT_X509_CERT_REQUEST_TO_BE_SIGNED)) {
        ok = fail(ERROR_FILE_NOT_FOUND);
    } else if (!requestInfoDer(static_cast<const CERT_REQUEST_INFO*>(pvStructInfo), tbs)) {
        ok = fail(CRYPT_E_BAD_ENCODE);
    } else {
        const EVP_MD* md = digestForSignatureOid(pSignatureAlgorithm->pszObjId);
        DWORD error = 0;
        EVP_PKEY* key = md ? contextPrivateKey(hCryptProvOrNCryptKey, dwKeySpec, &error) : nullptr;
        if (!md) {
            ok = fail(NTE_BAD_ALGID);
        } else if (!key) {
            ok = fail(error);
        } else {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            size_t sigLen = 0;
            bytes signature;
            // Two-pass signing: the first call with no output buffer reports the maximum length,
            // and the second reports the actual length, which the vector is trimmed to.
            bool signedOk = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1
                && EVP_DigestSign(ctx, nullptr, &sigLen, tbs.data(), tbs.size()) == 1;
            if (signedOk) {
                signature.resize(sigLen);
                signedOk = EVP_DigestSign(ctx, signature.data(), &sigLen, tbs.data(), tbs.size()) == 1;
                signature.resize(sigLen);
            }
            EVP_MD_CTX_free(ctx);
            bytes algorithm;
            // RSA keys get an explicit NULL parameter when the caller gave none; other key types
            // leave the parameters out.
            const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
            if (!signedOk || !algorithmDer(*pSignatureAlgorithm, rsa, algorithm)) {
                ok = fail(NTE_BAD_SIGNATURE);
            } else {
                // The result is SEQUENCE {request info, signature algorithm, BIT STRING of the
                // signature with zero unused bits}.
                bytes content = tbs;
                append(content, algorithm);
                CRYPT_BIT_BLOB bits {static_cast<DWORD>(signature.size()), signature.data(), 0};
                append(content, bitString(bits));
                const bytes request = tlv(0x30, content);
                ok = answer(pbEncoded, pcbEncoded, request.data(), request.size());
            }
            ERR_clear_error();
        }
        EVP_PKEY_free(key);
    }
    if (tracing())
        trace("CryptSignAndEncodeCertificate",
              "{\"keySpec\":" + std::to_string(dwKeySpec) + ",\"structType\":" + (lpszStructType ? structName(lpszStructType) : "null")
                  + ",\"signatureAlgorithm\":" + jsonString(pSignatureAlgorithm && pSignatureAlgorithm->pszObjId ? pSignatureAlgorithm->pszObjId : "") + "}",
              ok);
    return ok;
}
