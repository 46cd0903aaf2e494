// Stand-in for the privileged tunnel service: listens on the service's local socket, answers
// every command block with one response block, records what it receives, injects packets on
// cue, and in TUN mode opens and configures real TUN devices and relays their packets.
// See README.md next to this file for the options.

#include "tundevice.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Monotonic millisecond clock for due times and deadlines, unaffected by wall-clock changes.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Microsecond variant of the same clock, used for injection pacing.
int64_t nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds with six decimal places, e.g. 1.5 s gives "1.500000", written unquoted as the
// record line's ts number.
std::string wallClock()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return buf;
}

// Exit status 2 is used both for bad options and for setup failures such as an unopenable record
// file or socket.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "tunnel-service: %s (see README.md)\n", message.c_str());
    std::exit(2);
}

// ---------------------------------------------------------------- options

struct Step {
    // Ok and Failed answer with that response type, Never records the command and sends nothing,
    // Close drops the connection; delayMs postpones the answer.
    enum Kind { Ok, Failed, Never, Close } kind = Ok;
    int delayMs = 0;
};

// take() returns the steps in order and then repeats the last one indefinitely: "ok,failed" gives
// ok, failed, failed and so on; parseScript always yields at least one step, so steps.size() - 1
// never wraps.
struct Script {
    std::vector<Step> steps;
    size_t next = 0;
    Step take()
    {
        const Step s = steps[std::min(next, steps.size() - 1)];
        if (next < steps.size())
            ++next;
        return s;
    }
};

enum class PacketRecord { Full, Summary, None };

struct Options {
    std::string socketPath = "/tmp/vodedorozozuve";
    int socketMode = -1;
    // Scripts apply per command type; with none for a type and no -1 entry, each command gets an
    // immediate Ok.
    std::map<int, Script> scripts;  // by command type; -1 for every type without its own
    size_t reverseBatch = 0;
    std::string recordPath;
    PacketRecord packetRecord = PacketRecord::Full;
    std::string statsPath;
    int64_t closeAfterMs = -1;
    int64_t closeAfterBlocks = -1;
    bool echo = false;
    bool once = false;
    bool tun = false;
    std::string tunPattern = "tun%d";
    std::string injectFile;
    int64_t injectCount = 0;
    int injectSize = 64;
    int64_t injectRate = 0;
    int64_t injectAfterMs = -1;
    int injectOn = -2;  // command type whose answer starts the injection; -2: none
    std::string injectSrc = "198.18.1.1";
    std::string injectDst = "198.18.1.2";
};

// "*" or "any" gives -1, the fallback key; names of types 0 to 5 map to their numbers; otherwise a
// whole decimal in -128..127 is taken as is, so "-1" is also the fallback.
int commandTypeFromName(const std::string& name)
{
    if (name == "*" || name == "any")
        return -1;
    for (int t = 0; t <= 5; ++t)
        if (name == wire::commandTypeName(t))
            return t;
    char* end = nullptr;
    const long v = std::strtol(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0' && v >= -128 && v <= 127)
        return int(v);
    usageError("unknown command type " + name);
}

// Accepts only a whole non-negative decimal that fits a long long; anything else exits with the
// option name in the message.
int64_t number(const std::string& text, const char* what)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < 0)
        usageError(std::string("bad number for ") + what + ": " + text);
    return v;
}

// Comma-separated steps, each with an optional "@MS" delay: "ok@100,close" answers Ok after 100
// ms, then closes on the next command; an empty item, such as from a trailing comma or an empty
// string, is rejected.
Script parseScript(const std::string& text)
{
    Script script;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Step step;
        const size_t at = item.find('@');
        if (at != std::string::npos) {
            step.delayMs = int(number(item.substr(at + 1), "delay"));
            item.resize(at);
        }
        if (item == "ok")
            step.kind = Step::Ok;
        else if (item == "failed")
            step.kind = Step::Failed;
        else if (item == "never")
            step.kind = Step::Never;
        else if (item == "close")
            step.kind = Step::Close;
        else
            usageError("unknown response step " + item);
        script.steps.push_back(step);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return script;
}

// Options are read in order and later ones overwrite earlier ones, including a second --respond
// for the same type.
Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        auto value = [&]() -> std::string {
            if (k + 1 >= argc)
                usageError("missing value for " + arg);
            return argv[++k];
        };
        if (arg == "--socket") {
            o.socketPath = value();
        } else if (arg == "--socket-mode") {
            // Parsed as octal, so "660" gives mode 0660; the default -1 leaves the socket's mode
            // as created.
            o.socketMode = int(std::strtol(value().c_str(), nullptr, 8));
        } else if (arg == "--respond") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos)
                usageError("--respond wants TYPE=STEPS");
            o.scripts[commandTypeFromName(v.substr(0, eq))] = parseScript(v.substr(eq + 1));
        } else if (arg == "--reverse") {
            o.reverseBatch = size_t(number(value(), "--reverse"));
        } else if (arg == "--record") {
            o.recordPath = value();
        } else if (arg == "--record-packets") {
            const std::string v = value();
            if (v == "full")
                o.packetRecord = PacketRecord::Full;
            else if (v == "summary")
                o.packetRecord = PacketRecord::Summary;
            else if (v == "none")
                o.packetRecord = PacketRecord::None;
            else
                usageError("--record-packets wants full, summary or none");
        } else if (arg == "--stats") {
            o.statsPath = value();
        } else if (arg == "--close-after-ms") {
            o.closeAfterMs = number(value(), arg.c_str());
        } else if (arg == "--close-after-blocks") {
            o.closeAfterBlocks = number(value(), arg.c_str());
        } else if (arg == "--echo") {
            o.echo = true;
        } else if (arg == "--once") {
            o.once = true;
        } else if (arg == "--tun") {
            o.tun = true;
        } else if (arg == "--tun-name") {
            o.tunPattern = value();
        } else if (arg == "--inject-file") {
            o.injectFile = value();
        } else if (arg == "--inject-count") {
            o.injectCount = number(value(), arg.c_str());
        } else if (arg == "--inject-size") {
            o.injectSize = int(number(value(), arg.c_str()));
            // 28 is the smallest size that holds the 20-byte IPv4 header and 8-byte UDP header
            // written by generatedPacket; 65535 is the largest IPv4 total length.
            if (o.injectSize < 28 || o.injectSize > 65535)
                usageError("--inject-size must lie between 28 and 65535");
        } else if (arg == "--inject-rate") {
            o.injectRate = number(value(), arg.c_str());
        } else if (arg == "--inject-after-ms") {
            o.injectAfterMs = number(value(), arg.c_str());
        } else if (arg == "--inject-on") {
            o.injectOn = commandTypeFromName(value());
        } else if (arg == "--inject-src") {
            o.injectSrc = value();
        } else if (arg == "--inject-dst") {
            o.injectDst = value();
        } else if (arg == "-h" || arg == "--help") {
            std::printf("tunnel-service: see testbed/tunnel-service/README.md\n");
            std::exit(0);
        } else {
            usageError("unknown option " + arg);
        }
    }
    return o;
}

// ---------------------------------------------------------------- record and counters

class Recorder {
public:
    // Appends to an existing record file; an empty path leaves recording off and line() does
    // nothing.
    explicit Recorder(const std::string& path)
    {
        if (!path.empty()) {
            mFile = std::fopen(path.c_str(), "a");
            if (!mFile)
                usageError("cannot open record file " + path + ": " + std::strerror(errno));
        }
    }
    ~Recorder()
    {
        if (mFile)
            std::fclose(mFile);
    }
    bool enabled() const { return mFile != nullptr; }
    // Writes one JSON object per line; fields is a ready-made JSON fragment without braces, and
    // each line is flushed so another process can follow the file while the service runs.
    void line(const std::string& event, const std::string& fields)
    {
        if (!mFile)
            return;
        std::string s = "{\"ts\":" + wallClock() + ",\"event\":\"" + event + "\"";
        if (!fields.empty())
            s += "," + fields;
        s += "}\n";
        std::fwrite(s.data(), 1, s.size(), mFile);
        std::fflush(mFile);
    }

private:
    FILE* mFile = nullptr;
};

// Totals across all connections; acceptClient does not reset them.
struct Counters {
    uint64_t connections = 0;
    uint64_t blocksReceived = 0;
    uint64_t commandsReceived = 0;
    uint64_t responsesSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetBytesReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t packetBytesSent = 0;
    uint64_t packetsDropped = 0;
    std::map<std::string, uint64_t> commandsByType;

    std::string json() const
    {
        std::string s = "{\"connections\":" + std::to_string(connections) + ",\"blocksReceived\":"
                        + std::to_string(blocksReceived) + ",\"commandsReceived\":" + std::to_string(commandsReceived)
                        + ",\"responsesSent\":" + std::to_string(responsesSent) + ",\"packetsReceived\":"
                        + std::to_string(packetsReceived) + ",\"packetBytesReceived\":"
                        + std::to_string(packetBytesReceived) + ",\"packetsSent\":" + std::to_string(packetsSent)
                        + ",\"packetBytesSent\":" + std::to_string(packetBytesSent) + ",\"packetsDropped\":"
                        + std::to_string(packetsDropped) + ",\"commands\":{";
        bool first = true;
        for (const auto& c : commandsByType) {
            s += (first ? "" : ",") + wire::jsonString(c.first) + ":" + std::to_string(c.second);
            first = false;
        }
        return s + "}}";
    }
};

// Returns the block as JSON fields without outer braces for Recorder::line; in Summary mode, byte
// arrays of packet blocks are reduced to their size instead of their contents.
std::string blockJson(const wire::Block& b, PacketRecord packets)
{
    std::string s = "\"class\":" + std::to_string(b.blockClass) + ",\"type\":" + std::to_string(b.type);
    if (b.blockClass == wire::Command)
        s += ",\"typeName\":" + wire::jsonString(wire::commandTypeName(b.type));
    s += ",\"properties\":{";
    bool first = true;
    for (const auto& p : b.properties) {
        s += first ? "" : ",";
        first = false;
        if (b.blockClass == wire::Packet && packets == PacketRecord::Summary && p.second.type == wire::ByteArray)
            s += wire::jsonString(p.first) + ":{\"type\":12,\"size\":" + std::to_string(p.second.str.size()) + "}";
        else
            s += wire::jsonString(p.first) + ":" + wire::toJson(p.second);
    }
    s += "}";
    if (!b.error.empty())
        s += ",\"error\":" + wire::jsonString(b.error);
    return s;
}

// ---------------------------------------------------------------- injected packets

std::vector<std::string> loadInjectFile(const std::string& path)
{
    std::vector<std::string> packets;
    std::ifstream in(path);
    if (!in)
        usageError("cannot read " + path);
    std::string line;
    // Each line that does not start with '#' is one packet of hex digits; spaces, tabs, colons and
    // carriage returns are skipped, so "45 00:1c" gives the bytes 0x45 0x00 0x1c, and blank lines
    // yield no packet.
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::string packet;
        int nibble = -1;
        for (char c : line) {
            int v = -1;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else if (c == ' ' || c == '\t' || c == ':' || c == '\r')
                continue;
            else
                usageError("not hexadecimal in " + path + ": " + line);
            if (nibble < 0) {
                nibble = v;
            } else {
                packet += char(nibble << 4 | v);
                nibble = -1;
            }
        }
        if (nibble >= 0)
            usageError("odd number of hex digits in " + path);
        if (!packet.empty())
            packets.push_back(packet);
    }
    return packets;
}

// An IPv4/UDP packet to the discard port carrying its sequence number, so a receiver can check
// order and loss.
std::string generatedPacket(uint32_t seq, int size, const uint8_t* src, const uint8_t* dst)
{
    // Zero-filled, so every header field not set below (type of service, fragment offset, high
    // byte of the destination port, UDP checksum) stays zero.
    std::string p(size_t(size), '\0');
    auto* b = reinterpret_cast<uint8_t*>(&p[0]);
    // IPv4 version 4 with a five-word (20-byte) header, then total length big-endian.
    b[0] = 0x45;
    b[2] = uint8_t(size >> 8);
    b[3] = uint8_t(size);
    // Identification carries the low 16 bits of the sequence number.
    b[4] = uint8_t(seq >> 8);
    b[5] = uint8_t(seq);
    // Don't-fragment flag, TTL 64, protocol 17 (UDP).
    b[6] = 0x40;
    b[8] = 64;
    b[9] = 17;
    std::memcpy(b + 12, src, 4);
    std::memcpy(b + 16, dst, 4);
    // Header checksum: sum of the ten 16-bit header words with the checksum field still zero,
    // carries folded back in, then complemented.
    uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2)
        sum += uint32_t(b[k]) << 8 | b[k + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    b[10] = uint8_t(~sum >> 8);
    b[11] = uint8_t(~sum);
    b[20] = 0x9c;
    b[21] = 0x40;  // source port 40000
    b[23] = 9;     // discard
    // UDP length is the packet less the IP header.
    b[24] = uint8_t((size - 20) >> 8);
    b[25] = uint8_t(size - 20);
    // Payload byte k holds k's low eight bits, then the first four payload bytes are overwritten
    // with the sequence number big-endian: seq 258 gives 00 00 01 02; packets of 29 to 31 bytes
    // keep only its high bytes.
    for (int k = 28; k < size; ++k)
        b[k] = uint8_t(k);
    for (int k = 0; k < 4 && 28 + k < size; ++k)
        b[28 + k] = uint8_t(seq >> (24 - 8 * k));
    return p;
}

// ---------------------------------------------------------------- the service

struct PendingResponse {
    // dueMs is on the steady millisecond clock; order is the arrival sequence and breaks ties
    // between responses due at the same time.
    int64_t dueMs = 0;
    uint64_t order = 0;
    uint32_t commandId = 0;
    int8_t type = wire::Ok;
    int commandType = 0;
    // Filled only by TUN actions and sent back as DeviceName when not empty.
    std::string deviceName;
};

// Injection and TUN reads stop adding packets once this much output is unsent; a frame declaring
// more than kMaxFrame bytes drops the client.
constexpr size_t kOutHighWater = 4 * 1024 * 1024;
constexpr int64_t kMaxFrame = 16 * 1024 * 1024;

// Single-threaded poll loop serving one client at a time; a new connection replaces the current
// one, and TUN devices live only as long as the connection.
class Service {
public:
    explicit Service(Options o)
        : mOpt(std::move(o))
        , mRecord(mOpt.recordPath)
    {
        if (!mOpt.injectFile.empty())
            mInjectFilePackets = loadInjectFile(mOpt.injectFile);
        // Both addresses are validated at startup even when nothing will be injected.
        if (inet_pton_v4(mOpt.injectSrc, mSrc) == false || inet_pton_v4(mOpt.injectDst, mDst) == false)
            usageError("--inject-src and --inject-dst want IPv4 addresses");
    }

    int run();

private:
    // Accepts only text that canonicalAddress resolves to IPv4, copying its four address bytes
    // into out.
    static bool inet_pton_v4(const std::string& text, uint8_t* out)
    {
        int family = 0;
        uint8_t bytes[16] = {};
        std::string canonical;
        if (!canonicalAddress(text, family, bytes, canonical) || family != AF_INET)
            return false;
        std::memcpy(out, bytes, 4);
        return true;
    }

    void listenSocket();
    void acceptClient();
    void dropClient(const char* why);
    void readClient();
    void flushClient();
    void handleFrame(const uint8_t* data, size_t size);
    void handleCommand(const wire::Block& b);
    void handlePacket(const wire::Block& b);
    void relayPacket(const uint8_t* bytes, size_t size);
    void queueResponse(PendingResponse r);
    void sendResponse(const PendingResponse& r);
    void runTimers();
    void startInjection();
    void injectDue();
    void readTun(TunDevice& dev);
    int8_t tunAction(const wire::Block& b, std::string& deviceName);
    void closeAllDevices();
    void writeStats();
    int64_t nextDeadline() const;

    Options mOpt;
    Recorder mRecord;
    Counters mCount;
    int mListenFd = -1;
    int mSignalFd = -1;
    int mClientFd = -1;
    bool mQuit = false;

    // Bytes in [mInStart, mInEnd) of mIn are received but not yet parsed; bytes of mOut from
    // mOutStart on are not yet sent.
    std::vector<uint8_t> mIn;
    size_t mInStart = 0;
    size_t mInEnd = 0;
    std::string mOut;
    size_t mOutStart = 0;

    uint64_t mOrder = 0;
    std::vector<PendingResponse> mPending;   // waiting for their delay
    std::vector<PendingResponse> mHeld;      // due, held back to be sent out of order
    int64_t mConnectedAtMs = 0;
    int64_t mBlocksThisConnection = 0;

    std::vector<std::string> mInjectFilePackets;
    bool mInjecting = false;
    bool mInjectStarted = false;
    size_t mInjectFileNext = 0;
    int64_t mInjectGenerated = 0;
    int64_t mInjectNextUs = 0;
    // Steady-clock time at which injection starts by itself, or -1 when --inject-after-ms is not
    // set or already fired.
    int64_t mInjectStartAtMs = -1;
    uint8_t mSrc[4] = {};
    uint8_t mDst[4] = {};

    std::vector<std::unique_ptr<TunDevice>> mDevices;
    // Large enough for the largest IP packet, with slack.
    std::vector<uint8_t> mTunBuf = std::vector<uint8_t>(65536 + 16);
};

// The path must fit sun_path including its terminating zero.
void Service::listenSocket()
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (mOpt.socketPath.size() >= sizeof addr.sun_path)
        usageError("socket path too long");
    std::memcpy(addr.sun_path, mOpt.socketPath.c_str(), mOpt.socketPath.size() + 1);

    // A socket file left by an earlier run would make bind fail.
    struct stat st;
    // Only a socket file is removed; any other file at the path is left and makes bind fail.
    if (lstat(mOpt.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(mOpt.socketPath.c_str());

    mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || listen(mListenFd, 8) != 0)
        usageError("cannot listen on " + mOpt.socketPath + ": " + std::strerror(errno));
    // Applied after bind, when the socket file exists.
    if (mOpt.socketMode >= 0)
        chmod(mOpt.socketPath.c_str(), mode_t(mOpt.socketMode));
    mRecord.line("listening", "\"socket\":" + wire::jsonString(mOpt.socketPath) + ",\"pid\":" + std::to_string(getpid())
                                  + ",\"uid\":" + std::to_string(geteuid()));
    // Flushed so a parent reading stdout knows when the socket accepts connections.
    std::printf("tunnel-service: listening on %s\n", mOpt.socketPath.c_str());
    std::fflush(stdout);
}

// Accepts first, then drops any current client (flushing what it can and closing its devices)
// before adopting the new socket and resetting every per-connection buffer, counter and injection
// setting.
void Service::acceptClient()
{
    const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (mClientFd >= 0)
        dropClient("replaced by a new connection");
    mClientFd = fd;
    // Requests 4 MiB kernel buffers in both directions; the results are not checked.
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ucred cred = {};
    socklen_t len = sizeof cred;
    // If this query fails, cred stays zero and zeros are recorded as the peer's pid and uid.
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    ++mCount.connections;
    mConnectedAtMs = nowMs();
    mBlocksThisConnection = 0;
    mInStart = 0;
    mInEnd = 0;
    mOut.clear();
    mOutStart = 0;
    mInjecting = false;
    mInjectStarted = false;
    mInjectFileNext = 0;
    mInjectGenerated = 0;
    mInjectStartAtMs = mOpt.injectAfterMs >= 0 ? mConnectedAtMs + mOpt.injectAfterMs : -1;
    mRecord.line("connected", "\"peerPid\":" + std::to_string(cred.pid) + ",\"peerUid\":" + std::to_string(cred.uid));
}

// Does nothing without a client; otherwise queued output is sent best-effort without waiting, then
// pending and held responses are discarded, devices closed and stats written, and --once makes
// this the last connection.
void Service::dropClient(const char* why)
{
    if (mClientFd < 0)
        return;
    // What was answered before the cue still goes out, as far as the socket takes it now.
    while (mOutStart < mOut.size()) {
        const ssize_t n = send(mClientFd, mOut.data() + mOutStart, mOut.size() - mOutStart, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        mOutStart += size_t(n);
    }
    mOut.clear();
    mOutStart = 0;
    close(mClientFd);
    mClientFd = -1;
    mPending.clear();
    mHeld.clear();
    mInjecting = false;
    // The client treats its devices as gone with the connection; so does the service.
    closeAllDevices();
    mRecord.line("disconnected", "\"reason\":" + wire::jsonString(why));
    writeStats();
    if (mOpt.once)
        mQuit = true;
}

// Configured devices are deconfigured before closing; deconfiguration errors are ignored.
void Service::closeAllDevices()
{
    for (auto& dev : mDevices) {
        std::string error;
        if (dev->configured)
            tunDeconfigure(*dev, error);
        mRecord.line("device-closed", "\"device\":" + wire::jsonString(dev->name));
        tunClose(*dev);
    }
    mDevices.clear();
}

// Reads at most 16 chunks of 256 KiB per wakeup so one busy client cannot hold the loop, and stops
// early after a short read.
void Service::readClient()
{
    constexpr size_t kChunk = 256 * 1024;
    for (int round = 0; round < 16 && mClientFd >= 0; ++round) {
        // Keep only the unparsed tail, at the front, with room for one more chunk behind it.
        if (mInStart > 0) {
            std::memmove(mIn.data(), mIn.data() + mInStart, mInEnd - mInStart);
            mInEnd -= mInStart;
            mInStart = 0;
        }
        if (mIn.size() < mInEnd + kChunk)
            mIn.resize(mInEnd + kChunk);
        const ssize_t n = recv(mClientFd, mIn.data() + mInEnd, kChunk, 0);
        if (n == 0) {
            dropClient("closed by the client");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            dropClient("receive error");
            return;
        }
        mInEnd += size_t(n);
        // Every complete frame; a partial one waits for more bytes.
        while (mClientFd >= 0 && mInEnd - mInStart >= 8) {
            const uint8_t* p = mIn.data() + mInStart;
            uint64_t raw = 0;
            for (int k = 7; k >= 0; --k)
                raw = raw << 8 | p[k];
            // A length with the top bit set turns negative here and is rejected along with
            // oversized ones.
            const int64_t length = int64_t(raw);
            if (length < 0 || length > kMaxFrame) {
                mRecord.line("bad-frame", "\"length\":" + std::to_string(length));
                dropClient("bad frame length");
                return;
            }
            if (mInEnd - mInStart < size_t(8 + length))
                break;
            // The cursor moves before handleFrame runs; the while condition rechecks mClientFd
            // because handling a frame can drop the client.
            mInStart += size_t(8 + length);
            handleFrame(p + 8, size_t(length));
        }
        if (size_t(n) < kChunk)
            return;
    }
}

// Every frame counts towards --close-after-blocks, including packets and undecodable ones: with 3,
// the connection drops right after the third frame is handled.
void Service::handleFrame(const uint8_t* data, size_t size)
{
    ++mCount.blocksReceived;
    ++mBlocksThisConnection;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    wire::Block b;
    // With packet recording off, a packet frame is relayed straight from its bytes without a full
    // decode.
    if (mOpt.packetRecord == PacketRecord::None && wire::packetView(data, size, body, bodySize)) {
        relayPacket(body, bodySize);
    } else if (!wire::decodeBlock(data, size, b)) {
        // An undecodable block is only recorded; the connection stays open.
        mRecord.line("block", "\"size\":" + std::to_string(size) + ",\"error\":\"shorter than two bytes\"");
    } else if (b.blockClass == wire::Packet) {
        handlePacket(b);
    } else {
        mRecord.line("block", blockJson(b, mOpt.packetRecord));
        if (b.blockClass == wire::Command)
            handleCommand(b);
    }
    if (mOpt.closeAfterBlocks >= 0 && mBlocksThisConnection >= mOpt.closeAfterBlocks)
        dropClient("closed on cue after blocks");
}

// A missing or non-byte-array PacketBody relays an empty packet, which still counts as received
// and, in TUN mode, as dropped.
void Service::handlePacket(const wire::Block& b)
{
    if (mOpt.packetRecord != PacketRecord::None)
        mRecord.line("block", blockJson(b, mOpt.packetRecord));
    const wire::Value* body = b.find("PacketBody");
    const std::string empty;
    const std::string& packet = body && body->type == wire::ByteArray ? body->str : empty;
    relayPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

// With --echo the packet goes back to the client as a packet frame; in TUN mode it is written to
// the single device, or with several to the first whose covers() accepts it, and a missing target
// or failed write counts as a drop without retry.
void Service::relayPacket(const uint8_t* bytes, size_t size)
{
    ++mCount.packetsReceived;
    mCount.packetBytesReceived += size;
    if (mOpt.echo) {
        wire::appendPacketFrame(mOut, bytes, size);
        ++mCount.packetsSent;
        mCount.packetBytesSent += size;
    }
    if (mOpt.tun) {
        TunDevice* target = nullptr;
        for (auto& dev : mDevices) {
            if (dev->fd >= 0 && (mDevices.size() == 1 || dev->covers(bytes, size))) {
                target = dev.get();
                break;
            }
        }
        if (!target || size == 0 || write(target->fd, bytes, size) < 0)
            ++mCount.packetsDropped;
    }
}

// Carries out the device side of a TUN command, records the outcome and returns the response type;
// deviceName receives the device involved.
int8_t Service::tunAction(const wire::Block& b, std::string& deviceName)
{
    std::string error;
    bool ok = true;
    // Missing or wrongly typed properties read as an empty string or as 0.
    auto str = [&](const std::string& key) {
        const wire::Value* v = b.find(key);
        return v && v->type == wire::String ? v->str : std::string();
    };
    auto integer = [&](const std::string& key) {
        const wire::Value* v = b.find(key);
        int64_t i = 0;
        return v && v->toInt(i) ? int(i) : 0;
    };
    switch (b.type) {
    case wire::OpenTun: {
        std::vector<std::string> names;
        if (const wire::Value* v = b.find("DesiredDeviceNames"))
            names = v->strings;
        auto dev = std::make_unique<TunDevice>();
        // Only a successfully opened device is kept in mDevices.
        ok = tunOpen(*dev, names, mOpt.tunPattern, error);
        if (ok) {
            deviceName = dev->name;
            mDevices.push_back(std::move(dev));
        }
        break;
    }
    case wire::ConfigureTun: {
        // Commands name no device: the first opened device still unconfigured, else the last one.
        TunDevice* dev = nullptr;
        for (auto& d : mDevices)
            if (!d->configured) {
                dev = d.get();
                break;
            }
        if (!dev && !mDevices.empty())
            dev = mDevices.back().get();
        if (!dev) {
            ok = false;
            error = "no open device";
            break;
        }
        TunConfig config;
        config.clientAddress = str("ClientAddress");
        config.netmask = str("Netmask");
        config.mtu = integer("MTU");
        config.routeMetric = integer("RouteMetric");
        // Resources are read as Resource0, Resource1 and so on up to the first missing index, so
        // with Resource0 and Resource2 only Resource0 is applied; missing Network or Netmask
        // entries become empty strings.
        for (int k = 0;; ++k) {
            const wire::Value* r = b.find("Resource" + std::to_string(k));
            if (!r)
                break;
            std::string network, netmask;
            for (const auto& e : r->entries) {
                if (e.first == "Network")
                    network = e.second.str;
                else if (e.first == "Netmask")
                    netmask = e.second.str;
            }
            config.resources.emplace_back(network, netmask);
        }
        ok = tunConfigure(*dev, config, error);
        deviceName = dev->name;
        break;
    }
    // Picks the most recently opened configured device; with none, the command still succeeds and
    // the response carries no device name.
    case wire::DeconfigureTun: {
        TunDevice* dev = nullptr;
        for (auto it = mDevices.rbegin(); it != mDevices.rend(); ++it)
            if ((*it)->configured) {
                dev = it->get();
                break;
            }
        if (dev) {
            ok = tunDeconfigure(*dev, error);
            deviceName = dev->name;
        }
        break;
    }
    // With A configured and B not, B is closed; with both configured, the last one, B, is closed.
    case wire::CloseTun: {
        // The last opened device that is no longer configured, else the last opened one.
        auto pick = mDevices.end();
        for (auto it = mDevices.begin(); it != mDevices.end(); ++it)
            if (!(*it)->configured)
                pick = it;
        if (pick == mDevices.end() && !mDevices.empty())
            pick = mDevices.end() - 1;
        if (pick == mDevices.end()) {
            ok = false;
            error = "no open device";
            break;
        }
        std::string ignored;
        if ((*pick)->configured)
            tunDeconfigure(**pick, ignored);
        deviceName = (*pick)->name;
        tunClose(**pick);
        mDevices.erase(pick);
        break;
    }
    // Other command types fail in TUN mode.
    default:
        ok = false;
        error = "not supported";
        break;
    }
    if (!ok)
        mRecord.line("tun-error", "\"command\":" + wire::jsonString(wire::commandTypeName(b.type)) + ",\"error\":"
                                      + wire::jsonString(error));
    else
        mRecord.line("tun", "\"command\":" + wire::jsonString(wire::commandTypeName(b.type)) + ",\"device\":"
                                + wire::jsonString(deviceName));
    return ok ? wire::Ok : wire::Failed;
}

// The script for the command's type is used, else the -1 script, else an immediate Ok; a missing
// CommandId answers with 0.
void Service::handleCommand(const wire::Block& b)
{
    ++mCount.commandsReceived;
    ++mCount.commandsByType[wire::commandTypeName(b.type)];

    Step step;
    auto it = mOpt.scripts.find(b.type);
    if (it == mOpt.scripts.end())
        it = mOpt.scripts.find(-1);
    if (it != mOpt.scripts.end())
        step = it->second.take();

    uint32_t id = 0;
    if (const wire::Value* v = b.find("CommandId"))
        v->toUInt(id);

    switch (step.kind) {
    case Step::Close:
        dropClient("closed on cue by a command");
        return;
    case Step::Never:
        mRecord.line("unanswered", "\"commandId\":" + std::to_string(id));
        return;
    default:
        break;
    }
    PendingResponse r;
    r.commandId = id;
    r.commandType = b.type;
    r.type = step.kind == Step::Failed ? wire::Failed : wire::Ok;
    // The device action runs as soon as the command arrives, even when its answer is delayed, and
    // only on Ok steps, so a scripted Failed leaves devices untouched.
    if (mOpt.tun && step.kind == Step::Ok)
        r.type = tunAction(b, r.deviceName);
    r.dueMs = nowMs() + step.delayMs;
    r.order = mOrder++;
    queueResponse(r);
}

// Responses due later wait in mPending; due ones go out at once, or with --reverse N are collected
// until N are due and then sent newest first, so A, B, C with N = 3 go out as C, B, A; a batch
// that never fills waits until a disconnect discards it, and N of 1 behaves like 0.
void Service::queueResponse(PendingResponse r)
{
    if (r.dueMs > nowMs()) {
        mPending.push_back(r);
        return;
    }
    if (mOpt.reverseBatch > 1) {
        mHeld.push_back(r);
        if (mHeld.size() >= mOpt.reverseBatch) {
            std::vector<PendingResponse> batch;
            batch.swap(mHeld);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                sendResponse(*it);
        }
        return;
    }
    sendResponse(r);
}

// Without a client the response is dropped; otherwise the frame is appended to the output buffer
// and sent by flushClient.
void Service::sendResponse(const PendingResponse& r)
{
    if (mClientFd < 0)
        return;
    std::vector<std::pair<std::string, wire::Value>> props;
    props.emplace_back("CommandId", wire::uintValue(r.commandId));
    if (!r.deviceName.empty())
        props.emplace_back("DeviceName", wire::stringValue(r.deviceName));
    wire::appendBlockFrame(mOut, wire::Response, r.type, props);
    ++mCount.responsesSent;
    mRecord.line("response", "\"commandId\":" + std::to_string(r.commandId) + ",\"type\":" + std::to_string(r.type)
                                 + ",\"command\":" + wire::jsonString(wire::commandTypeName(r.commandType)));
    // Injection starts on the first answer to the --inject-on type in each connection, because
    // acceptClient clears mInjectStarted.
    if (mOpt.injectOn == r.commandType && !mInjectStarted)
        startInjection();
}

// Injection sends the file packets first, then the generated ones; with neither, only
// mInjectStarted is set.
void Service::startInjection()
{
    // Each cue runs the whole injection again from its first packet.
    mInjectStarted = true;
    mInjectFileNext = 0;
    mInjectGenerated = 0;
    mInjecting = !mInjectFilePackets.empty() || mOpt.injectCount > 0;
    mInjectNextUs = nowUs();
    if (mInjecting)
        mRecord.line("inject-start", "\"file\":" + std::to_string(mInjectFilePackets.size()) + ",\"generated\":"
                                         + std::to_string(mOpt.injectCount));
}

// --inject-rate is packets per second, so 1000 gives a 1000 µs interval and rate 0 sends as fast
// as the 4096-packet budget and the high-water mark allow.
void Service::injectDue()
{
    if (!mInjecting || mClientFd < 0)
        return;
    const int64_t intervalUs = mOpt.injectRate > 0 ? std::max<int64_t>(1, 1000000 / mOpt.injectRate) : 0;
    const int64_t now = nowUs();
    int budget = 4096;
    while (mInjecting && budget-- > 0 && mOut.size() - mOutStart < kOutHighWater) {
        if (intervalUs > 0 && mInjectNextUs > now)
            break;
        if (mInjectFileNext < mInjectFilePackets.size()) {
            const std::string& p = mInjectFilePackets[mInjectFileNext++];
            wire::appendPacketFrame(mOut, reinterpret_cast<const uint8_t*>(p.data()), p.size());
            mCount.packetBytesSent += p.size();
        } else if (mInjectGenerated < mOpt.injectCount) {
            const std::string p = generatedPacket(uint32_t(mInjectGenerated++), mOpt.injectSize, mSrc, mDst);
            wire::appendPacketFrame(mOut, reinterpret_cast<const uint8_t*>(p.data()), p.size());
            mCount.packetBytesSent += p.size();
        }
        ++mCount.packetsSent;
        // The next send time advances from its previous value rather than from now, so after a
        // late wakeup the backlog goes out in one burst, up to the budget.
        mInjectNextUs += intervalUs;
        if (mInjectFileNext >= mInjectFilePackets.size() && mInjectGenerated >= mOpt.injectCount) {
            mInjecting = false;
            mRecord.line("inject-done", "\"packets\":" + std::to_string(mInjectFileNext + size_t(mInjectGenerated)));
        }
    }
}

// Up to 256 packets per wakeup, each read framed as one packet; it stops at the high-water mark or
// when a read returns nothing or fails.
void Service::readTun(TunDevice& dev)
{
    for (int k = 0; k < 256 && mClientFd >= 0 && mOut.size() - mOutStart < kOutHighWater; ++k) {
        const ssize_t n = read(dev.fd, mTunBuf.data(), mTunBuf.size());
        if (n <= 0)
            return;
        wire::appendPacketFrame(mOut, mTunBuf.data(), size_t(n));
        ++mCount.packetsSent;
        mCount.packetBytesSent += uint64_t(n);
    }
}

// Sends until the socket would block; a fully sent buffer is emptied, and a partly sent one is
// compacted once more than 1 MiB has been sent, so the buffer neither grows without end nor is
// copied on every send.
void Service::flushClient()
{
    while (mClientFd >= 0 && mOutStart < mOut.size()) {
        const ssize_t n = send(mClientFd, mOut.data() + mOutStart, mOut.size() - mOutStart, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            dropClient("send error");
            return;
        }
        mOutStart += size_t(n);
    }
    if (mOutStart == mOut.size()) {
        mOut.clear();
        mOutStart = 0;
    } else if (mOutStart > 1024 * 1024) {
        mOut.erase(0, mOutStart);
        mOutStart = 0;
    }
}

// Due responses leave mPending ordered by due time, then arrival, and pass through queueResponse
// marked as due now, so they are sent or held for reversal in that order.
void Service::runTimers()
{
    const int64_t now = nowMs();
    if (!mPending.empty()) {
        std::vector<PendingResponse> due;
        for (auto it = mPending.begin(); it != mPending.end();) {
            if (it->dueMs <= now) {
                due.push_back(*it);
                it = mPending.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(due.begin(), due.end(), [](const PendingResponse& a, const PendingResponse& b) {
            return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
        });
        for (auto& r : due) {
            r.dueMs = now;
            queueResponse(r);
        }
    }
    if (mClientFd >= 0 && mInjectStartAtMs >= 0 && now >= mInjectStartAtMs && !mInjectStarted) {
        mInjectStartAtMs = -1;
        startInjection();
    }
    injectDue();
    if (mClientFd >= 0 && mOpt.closeAfterMs >= 0 && now >= mConnectedAtMs + mOpt.closeAfterMs)
        dropClient("closed on cue after time");
}

// Earliest millisecond deadline among pending responses, the timed injection start, rate-limited
// injection and close-after-ms, or -1 for none, which makes poll wait without a timeout.
int64_t Service::nextDeadline() const
{
    int64_t next = -1;
    auto consider = [&](int64_t t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    for (const auto& r : mPending)
        consider(r.dueMs);
    if (mClientFd >= 0) {
        if (!mInjectStarted)
            consider(mInjectStartAtMs);
        // With the output full, the socket's writability wakes the loop instead.
        if (mInjecting && mOpt.injectRate > 0 && mOut.size() - mOutStart < kOutHighWater)
            consider(mInjectNextUs / 1000);
        if (mOpt.closeAfterMs >= 0)
            consider(mConnectedAtMs + mOpt.closeAfterMs);
    }
    return next;
}

// Written to a temporary file and renamed, so a reader sees either the old or the new file whole;
// failures are silent.
void Service::writeStats()
{
    if (mOpt.statsPath.empty())
        return;
    const std::string tmp = mOpt.statsPath + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    const std::string s = mCount.json() + "\n";
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), mOpt.statsPath.c_str());
}

// Signals are blocked and read through signalfd so they are handled inside the loop: SIGUSR1 drops
// the client, SIGUSR2 restarts injection, any other one stops; SIGPIPE is ignored as sends also
// pass MSG_NOSIGNAL.
int Service::run()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    mSignalFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    listenSocket();

    // The poll set is rebuilt every pass because the client and device list change; the listener
    // and signal descriptors are always at indexes 0 and 1.
    std::vector<pollfd> fds;
    while (!mQuit) {
        fds.clear();
        fds.push_back({mListenFd, POLLIN, 0});
        fds.push_back({mSignalFd, POLLIN, 0});
        if (mClientFd >= 0) {
            short events = POLLIN;
            // Output still waiting, or injection without a rate limit, asks for writability so the
            // loop keeps waking to send and to produce more.
            if (mOutStart < mOut.size() || (mInjecting && mOpt.injectRate == 0))
                events |= POLLOUT;
            fds.push_back({mClientFd, events, 0});
        }
        const size_t firstTun = fds.size();
        const bool roomForTun = mClientFd >= 0 && mOut.size() - mOutStart < kOutHighWater;
        // With output at the high-water mark, devices are polled for no events, so their packets
        // stay in the kernel instead of growing mOut.
        for (auto& dev : mDevices)
            fds.push_back({dev->fd, short(roomForTun ? POLLIN : 0), 0});

        int timeout = -1;
        const int64_t deadline = nextDeadline();
        if (deadline >= 0)
            timeout = int(std::max<int64_t>(0, deadline - nowMs()));
        const int n = poll(fds.data(), nfds_t(fds.size()), timeout);
        // A poll failure other than EINTR leaves the loop and goes through the normal shutdown.
        if (n < 0 && errno != EINTR)
            break;

        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(mSignalFd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGUSR1) {
                    dropClient("closed on cue by SIGUSR1");
                } else if (si.ssi_signo == SIGUSR2) {
                    if (mClientFd >= 0)
                        startInjection();
                } else {
                    mQuit = true;
                }
            }
        }
        if (mQuit)
            break;
        if (fds[0].revents & POLLIN)
            acceptClient();
        // Index 2 is checked against the current client because acceptClient above may have
        // replaced the socket that was polled.
        if (fds.size() > 2 && fds[2].fd == mClientFd && mClientFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            readClient();
        for (size_t k = firstTun; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLIN))
                continue;
            for (auto& dev : mDevices)
                if (dev->fd == fds[k].fd)
                    readTun(*dev);
        }
        runTimers();
        flushClient();
    }

    // Shutdown drops the client (which flushes, closes devices and writes stats), then records
    // final counters on the record file and stderr and removes the socket file.
    dropClient("service stopping");
    closeAllDevices();
    writeStats();
    mRecord.line("stopped", "\"counters\":" + mCount.json());
    std::fprintf(stderr, "tunnel-service: %s\n", mCount.json().c_str());
    unlink(mOpt.socketPath.c_str());
    return 0;
}

}

// Option errors exit with status 2 before any socket or signal handling is set up.
int main(int argc, char** argv)
{
    Service service(parseOptions(argc, argv));
    return service.run();
}
