/*
 * Encodes and decodes the frames of the tunnel-service protocol by hand, byte by byte. On the read
 * side a bounds-checked Reader walks one block, and decodeBlock turns it into a Block of key/value
 * properties. packetView recognizes a packet block without decoding it, by comparing its bytes
 * with a prebuilt head. On the write side appendPacketFrame and appendBlockFrame reserve an
 * eight-byte length, append the block and then back-fill the length, so each call leaves one
 * complete frame at the end of the output. packetHead is shared by the fast read and write paths
 * so that both agree byte for byte, and toJson renders decoded values as JSON text.
 */
#include "wire.h"

#include <cstdio>
#include <cstring>

namespace wire {

// Any value outside the six known commands, negative ones included, gives "ErrorType".
const char* commandTypeName(int type)
{
    switch (type) {
    case Unknown: return "Unknown";
    case OpenTun: return "OpenTun";
    case CloseTun: return "CloseTun";
    case ConfigureTun: return "ConfigureTun";
    case DeconfigureTun: return "DeconfigureTun";
    case GetConfigInfo: return "GetConfigInfo";
    default: return "ErrorType";
    }
}

// Signed and unsigned integer types are both accepted, and the result is cut to its low 32 bits,
// so a LongLong of -1 yields 0xFFFFFFFF and a ULongLong of 0x100000001 yields 1. Bool, Double,
// strings and containers give false and leave out untouched.
bool Value::toUInt(uint32_t& out) const
{
    switch (type) {
    case Int: case LongLong: out = uint32_t(i); return true;
    case UInt: case ULongLong: out = uint32_t(u); return true;
    default: return false;
    }
}

// Unsigned values are reinterpreted as signed, so a ULongLong above INT64_MAX comes out negative.
// Non-integer types give false.
bool Value::toInt(int64_t& out) const
{
    switch (type) {
    case Int: case LongLong: out = i; return true;
    case UInt: case ULongLong: out = int64_t(u); return true;
    default: return false;
    }
}

// The pointer goes into properties and is valid only while that vector is not changed. The result
// is nullptr when no property has the key.
const Value* Block::find(const std::string& key) const
{
    for (auto it = properties.rbegin(); it != properties.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

namespace {

// Writes one code point as UTF-8 in one to four bytes, chosen by its size: U+20AC is below 0x10000
// and becomes E2 82 AC. Callers pass at most 0x10FFFF, since a surrogate pair joins to no more
// than that and lone surrogates are replaced before the call.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Sequential reader over a borrowed buffer. Every read checks the remaining length first and
// returns false without moving when the data runs out, so a short block fails instead of reading
// past its end. Multi-byte integers are big-endian.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool atEnd() const { return mPos >= mSize; }
    // Cannot underflow, because every read checks its length before advancing mPos.
    size_t remaining() const { return mSize - mPos; }

    bool u8(uint8_t& v)
    {
        if (remaining() < 1)
            return false;
        v = mData[mPos++];
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (remaining() < 4)
            return false;
        v = uint32_t(mData[mPos]) << 24 | uint32_t(mData[mPos + 1]) << 16 | uint32_t(mData[mPos + 2]) << 8
            | uint32_t(mData[mPos + 3]);
        mPos += 4;
        return true;
    }
    bool u64(uint64_t& v)
    {
        uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo))
            return false;
        v = uint64_t(hi) << 32 | lo;
        return true;
    }
    // Reads a UTF-16BE string and converts it to UTF-8. A count of 0xFFFFFFFF marks null and
    // leaves out empty. An odd byte count, or one longer than the rest of the buffer, fails.
    bool string(std::string& out, bool& isNull)
    {
        uint32_t bytes = 0;
        if (!u32(bytes))
            return false;
        out.clear();
        isNull = bytes == 0xFFFFFFFFu;
        if (isNull)
            return true;
        if (bytes % 2 != 0 || bytes > remaining())
            return false;
        const uint8_t* p = mData + mPos;
        mPos += bytes;
        // A high surrogate followed by a low one is joined into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any surrogate left unpaired, high or low, is
        // written as U+FFFD instead.
        for (size_t k = 0; k + 1 < bytes; k += 2) {
            uint32_t unit = uint32_t(p[k]) << 8 | p[k + 1];
            if (unit >= 0xD800 && unit < 0xDC00 && k + 3 < bytes) {
                const uint32_t low = uint32_t(p[k + 2]) << 8 | p[k + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    k += 2;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit < 0xE000)
                unit = 0xFFFD;
            appendUtf8(out, unit);
        }
        return true;
    }
    // Uses the same null marker as strings but has no even-length rule; the bytes are copied
    // unchanged.
    bool bytes(std::string& out, bool& isNull)
    {
        uint32_t n = 0;
        if (!u32(n))
            return false;
        isNull = n == 0xFFFFFFFFu;
        out.clear();
        if (isNull)
            return true;
        if (n > remaining())
            return false;
        out.assign(reinterpret_cast<const char*>(mData + mPos), n);
        mPos += n;
        return true;
    }
    // Reads the type id and null flag, then the payload for that type; an unknown type id fails.
    // Maps and lists recurse with depth + 1, so anything nested more than 16 levels deep fails,
    // which bounds the recursion. A set null flag is recorded, but the payload is still read.
    bool value(Value& v, int depth)
    {
        uint8_t nullFlag = 0;
        if (depth > 16 || !u32(v.type) || !u8(nullFlag))
            return false;
        v.isNull = nullFlag != 0;
        uint32_t u = 0;
        uint64_t q = 0;
        uint8_t c = 0;
        switch (v.type) {
        case Bool:
            if (!u8(c)) return false;
            v.b = c != 0;
            return true;
        case Int:
            if (!u32(u)) return false;
            v.i = int32_t(u);
            return true;
        case UInt:
            if (!u32(u)) return false;
            v.u = u;
            return true;
        case LongLong:
            if (!u64(q)) return false;
            // LongLong and ULongLong come as two big-endian 32-bit halves, high half first.
            v.i = int64_t(q);
            return true;
        case ULongLong:
            if (!u64(q)) return false;
            v.u = q;
            return true;
        case Double:
            if (!u64(q)) return false;
            // The eight bytes are the bit pattern of the double, so they are copied rather than
            // converted.
            std::memcpy(&v.d, &q, sizeof q);
            return true;
        case String:
            return string(v.str, v.strNull);
        case ByteArray:
            return bytes(v.str, v.strNull);
        case StringList: {
            uint32_t n = 0;
            if (!u32(n)) return false;
            // A null entry in a string list is kept as an empty string, and its null marker is
            // dropped.
            for (uint32_t k = 0; k < n; ++k) {
                std::string s;
                bool isNull = false;
                if (!string(s, isNull)) return false;
                v.strings.push_back(std::move(s));
            }
            return true;
        }
        case VariantMap: {
            uint32_t n = 0;
            if (!u32(n)) return false;
            for (uint32_t k = 0; k < n; ++k) {
                std::string key;
                bool isNull = false;
                Value item;
                if (!string(key, isNull) || !value(item, depth + 1)) return false;
                v.entries.emplace_back(std::move(key), std::move(item));
            }
            return true;
        }
        case VariantList: {
            uint32_t n = 0;
            if (!u32(n)) return false;
            for (uint32_t k = 0; k < n; ++k) {
                Value item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Big-endian, matching Reader::u32.
void putU32(std::string& out, uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// Converts UTF-8 to UTF-16BE with a byte-count prefix. Only the lead byte decides the sequence
// length. A lead byte that is not valid, or whose sequence would run past the end, becomes U+FFFD
// and consumes one byte. Code points above 0xFFFF are split into a surrogate pair.
void putString(std::string& out, const std::string& utf8)
{
    std::u16string units;
    for (size_t k = 0; k < utf8.size();) {
        const uint8_t c = uint8_t(utf8[k]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && k + 1 < utf8.size()) {
            cp = (c & 0x1F) << 6 | (uint8_t(utf8[k + 1]) & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && k + 2 < utf8.size()) {
            cp = (c & 0x0F) << 12 | (uint8_t(utf8[k + 1]) & 0x3F) << 6 | (uint8_t(utf8[k + 2]) & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && k + 3 < utf8.size()) {
            cp = (c & 0x07) << 18 | (uint8_t(utf8[k + 1]) & 0x3F) << 12 | (uint8_t(utf8[k + 2]) & 0x3F) << 6
                 | (uint8_t(utf8[k + 3]) & 0x3F);
            len = 4;
        }
        k += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units += char16_t(0xD800 + (cp >> 10));
            units += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            units += char16_t(cp);
        }
    }
    // The count is in bytes, two per code unit, so "PacketBody" (ten units) is written as 20.
    putU32(out, uint32_t(units.size() * 2));
    for (char16_t u : units) {
        out += char(u >> 8);
        out += char(u & 0xFF);
    }
}

// Writes the type id and null flag, then the payload. Any type not listed below gets only its id
// and null flag, with no payload.
void putValue(std::string& out, const Value& v)
{
    putU32(out, v.type);
    out += char(v.isNull ? 1 : 0);
    switch (v.type) {
    case Bool: out += char(v.b ? 1 : 0); break;
    // Int is cut to 32 bits before it is written.
    case Int: putU32(out, uint32_t(int32_t(v.i))); break;
    case UInt: putU32(out, uint32_t(v.u)); break;
    case String: putString(out, v.str); break;
    case ByteArray:
        putU32(out, uint32_t(v.str.size()));
        out += v.str;
        break;
    case StringList:
        putU32(out, uint32_t(v.strings.size()));
        for (const auto& s : v.strings)
            putString(out, s);
        break;
    default: break;  // the stand-in sends nothing else
    }
}

// Overwrites the eight placeholder bytes at `at` with the length, least significant byte first.
// This is the one little-endian integer; every field inside the block is big-endian.
void putLength(std::string& out, size_t at, uint64_t length)
{
    for (int k = 0; k < 8; ++k)
        out[at + k] = char((length >> (8 * k)) & 0xFF);
}

}

// The class and type bytes are required, and after them properties are read until the buffer ends.
// A failure mid-list still returns true with error set, keeping the properties read so far, so
// callers must check error as well as the result. A null key is taken as an empty key.
bool decodeBlock(const uint8_t* data, size_t size, Block& out)
{
    Reader r(data, size);
    uint8_t c = 0, t = 0;
    if (!r.u8(c) || !r.u8(t))
        return false;
    out.blockClass = int8_t(c);
    out.type = int8_t(t);
    while (!r.atEnd()) {
        std::string key;
        bool keyNull = false;
        Value v;
        if (!r.string(key, keyNull)) {
            out.error = "damaged key";
            return true;
        }
        if (!r.value(v, 0)) {
            // v.type is already read when only the payload fails, so the message can name it. If
            // the type id itself was cut short, the message shows 0.
            out.error = "damaged or unsupported value of " + key + " (type " + std::to_string(v.type) + ")";
            return true;
        }
        out.properties.emplace_back(std::move(key), std::move(v));
    }
    return true;
}

namespace {

// The fixed prefix of a packet block: class Packet, type NetPacket, the key "PacketBody" as a
// UTF-16BE string, the ByteArray type id and a zero null flag. The function-local static is built
// once, on first use.
const std::string& packetHead()
{
    static const std::string head = [] {
        std::string h;
        h += char(Packet);
        h += char(NetPacket);
        putString(h, "PacketBody");
        putU32(h, ByteArray);
        h += char(0);
        return h;
    }();
    return head;
}

}

// Matches the prefix byte for byte, then requires the byte-array length to equal exactly what
// follows. A block with any further property, a null body or a different key therefore returns
// false and needs full decoding. body points into data and is valid only as long as data.
bool packetView(const uint8_t* data, size_t size, const uint8_t*& body, size_t& bodySize)
{
    const std::string& head = packetHead();
    if (size < head.size() + 4 || std::memcmp(data, head.data(), head.size()) != 0)
        return false;
    const uint8_t* p = data + head.size();
    const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | size_t(p[3]);
    if (n != size - head.size() - 4)
        return false;
    body = p + 4;
    bodySize = n;
    return true;
}

// For a 20-byte packet the head is 2 + 24 + 4 + 1 = 31 bytes, followed by 4 + 20. The length field
// then holds 55, and the whole frame is 63 bytes, because the length excludes its own eight bytes.
void appendPacketFrame(std::string& out, const uint8_t* packet, size_t size)
{
    const std::string& head = packetHead();
    const size_t at = out.size();
    out.append(8, '\0');
    out += head;
    putU32(out, uint32_t(size));
    out.append(reinterpret_cast<const char*>(packet), size);
    putLength(out, at, out.size() - at - 8);
}

// Properties are written in the order given; nothing here sorts them.
void appendBlockFrame(std::string& out, int8_t blockClass, int8_t type,
                      const std::vector<std::pair<std::string, Value>>& sortedProperties)
{
    const size_t at = out.size();
    out.append(8, '\0');
    out += char(blockClass);
    out += char(type);
    for (const auto& p : sortedProperties) {
        putString(out, p.first);
        putValue(out, p.second);
    }
    putLength(out, at, out.size() - at - 8);
}

Value uintValue(uint32_t v)
{
    Value value;
    value.type = UInt;
    value.u = v;
    return value;
}

Value stringValue(const std::string& utf8)
{
    Value value;
    value.type = String;
    value.str = utf8;
    return value;
}

// Two lowercase hex digits per byte; empty input gives an empty string.
std::string hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t k = 0; k < size; ++k) {
        s += digits[data[k] >> 4];
        s += digits[data[k] & 0xF];
    }
    return s;
}

// Escapes quotes, backslashes and control characters. Bytes of 0x80 and above pass through, so
// UTF-8 text keeps its multi-byte characters.
std::string jsonString(const std::string& utf8)
{
    std::string s = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                s += buf;
            } else {
                s += char(c);
            }
        }
    }
    return s + "\"";
}

// Each value becomes an object with its type id, a "null" member only when the variant null flag
// is set, and the value. Byte arrays appear as hex with an extra "size" in bytes, and unknown
// types as null. Maps and lists recurse.
std::string toJson(const Value& v)
{
    std::string s = "{\"type\":" + std::to_string(v.type);
    if (v.isNull)
        s += ",\"null\":true";
    s += ",\"value\":";
    switch (v.type) {
    case Bool: s += v.b ? "true" : "false"; break;
    case Int: case LongLong: s += std::to_string(v.i); break;
    case UInt: case ULongLong: s += std::to_string(v.u); break;
    case Double: {
        char buf[64];
        // %.17g keeps enough digits for the double to be read back exactly.
        std::snprintf(buf, sizeof buf, "%.17g", v.d);
        s += buf;
        break;
    }
    // strNull is the string's own null marker, separate from the variant null flag written above.
    case String: s += v.strNull ? "null" : jsonString(v.str); break;
    case ByteArray:
        s += v.strNull ? std::string("null")
                       : jsonString(hex(reinterpret_cast<const uint8_t*>(v.str.data()), v.str.size()));
        s += ",\"size\":" + std::to_string(v.str.size());
        break;
    case StringList:
        s += "[";
        for (size_t k = 0; k < v.strings.size(); ++k)
            s += (k ? "," : "") + jsonString(v.strings[k]);
        s += "]";
        break;
    case VariantMap:
        s += "{";
        for (size_t k = 0; k < v.entries.size(); ++k)
            s += (k ? "," : "") + jsonString(v.entries[k].first) + ":" + toJson(v.entries[k].second);
        s += "}";
        break;
    case VariantList:
        s += "[";
        for (size_t k = 0; k < v.items.size(); ++k)
            s += (k ? "," : "") + toJson(v.items[k]);
        s += "]";
        break;
    default: s += "null"; break;
    }
    return s + "}";
}

}
