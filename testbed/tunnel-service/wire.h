// The tunnel-service wire format, written out by hand from its documented byte layout rather
// than through the framework's data stream, so that the stand-in and the client cannot share
// a mistake:
//   frame  = length (int64, little-endian) + encoded block
//   block  = class (int8) + type (int8) + { key (string) + value (variant) }* to the end
//   string = uint32 byte count (0xFFFFFFFF: null) + UTF-16BE code units
//   variant= uint32 type id + uint8 null flag + the value's own big-endian encoding
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wire {

enum TypeId : uint32_t {
    Bool = 1,
    Int = 2,
    UInt = 3,
    LongLong = 4,
    ULongLong = 5,
    Double = 6,
    VariantMap = 8,
    VariantList = 9,
    String = 10,
    StringList = 11,
    ByteArray = 12,
};

enum BlockClass : int8_t { Command = 0, Response = 1, Packet = 2 };
enum CommandType : int8_t { Unknown = 0, OpenTun = 1, CloseTun = 2, ConfigureTun = 3, DeconfigureTun = 4, GetConfigInfo = 5 };
enum ResponseType : int8_t { RespUnknown = 0, Ok = 1, Failed = 2 };
enum PacketType : int8_t { NetPacket = 1 };

const char* commandTypeName(int type);

struct Value {
    uint32_t type = 0;
    bool isNull = false;
    bool b = false;
    int64_t i = 0;      // Int, LongLong
    uint64_t u = 0;     // UInt, ULongLong
    double d = 0;
    std::string str;    // String (UTF-8); ByteArray (raw bytes)
    bool strNull = false;
    std::vector<std::string> strings;                    // StringList
    std::vector<std::pair<std::string, Value>> entries;  // VariantMap
    std::vector<Value> items;                            // VariantList

    // Numeric value for the integer types, with success flag.
    bool toUInt(uint32_t& out) const;
    bool toInt(int64_t& out) const;
};

struct Block {
    int8_t blockClass = -1;
    int8_t type = 0;
    std::vector<std::pair<std::string, Value>> properties;  // a later duplicate key wins in find()
    std::string error;  // set when the block could not be decoded to its end

    const Value* find(const std::string& key) const;
};

// Decodes one encoded block (without its length field). Returns false when not even the class and
// type bytes are there; a damaged property list sets `error` and keeps what was read before it.
bool decodeBlock(const uint8_t* data, size_t size, Block& out);

// The common case without decoding: a packet block whose only property is its "PacketBody".
// Points into `data`; false for anything else.
bool packetView(const uint8_t* data, size_t size, const uint8_t*& body, size_t& bodySize);

// Appends whole frames to `out`.
void appendPacketFrame(std::string& out, const uint8_t* packet, size_t size);
void appendBlockFrame(std::string& out, int8_t blockClass, int8_t type,
                      const std::vector<std::pair<std::string, Value>>& sortedProperties);

Value uintValue(uint32_t v);
Value stringValue(const std::string& utf8);

std::string toJson(const Value& v);
std::string jsonString(const std::string& utf8);
std::string hex(const uint8_t* data, size_t size);

}
