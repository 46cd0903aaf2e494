/*
 * Runs a Linux TUN interface. tunOpen binds /dev/net/tun to the first name the kernel accepts.
 * tunConfigure then assigns the address, link settings and routes by spawning the `ip` tool, and
 * records them in the TunDevice. covers reads that record to decide whether a packet's destination
 * belongs to the device, and tunDeconfigure reads it to undo the setup. tunClose releases the
 * descriptor. Failures return false and leave text in the caller's error string.
 */
#include "tundevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Returns the first executable path from a fixed list, or null when none is executable.
const char* ipBinary()
{
    static const char* const candidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char* c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return nullptr;
}

// Runs `ip` with the given arguments (an argument vector, never a command line) and waits.
bool runIp(const std::vector<std::string>& args, std::string& error)
{
    const char* ip = ipBinary();
    if (!ip) {
        error = "ip not found";
        return false;
    }
    std::vector<char*> argv;
    // argv[0] is the bare name while posix_spawn gets the full path; the other entries borrow from
    // args, which outlives the call.
    argv.push_back(const_cast<char*>("ip"));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The service blocks its signals for signalfd; the child must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, ip, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = std::string("posix_spawn ip: ") + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal or any nonzero exit counts as failure, and the message repeats the
    // arguments, e.g. "ip link set dev tun0 up failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "ip";
        for (const auto& a : args)
            error += " " + a;
        error += " failed";
        return false;
    }
    return true;
}

// Accepts 1 to IFNAMSIZ-1 characters from letters, digits and - _ . %, but rejects a leading dash
// and the names "." and "..". '%' passes so that patterns like tun%d are accepted.
bool validDeviceName(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
              || c == '.' || c == '%'))
            return false;
    return name[0] != '-' && name != "." && name != "..";
}

// Compares the leading prefix bits, most significant first, so prefix 0 matches everything. With
// prefix 20, bytes 0 and 1 are compared whole and then the top four bits of byte 2.
bool inPrefix(const uint8_t* addr, const uint8_t* net, int prefix)
{
    for (int bit = 0; bit < prefix; ++bit) {
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        if ((addr[bit / 8] & mask) != (net[bit / 8] & mask))
            return false;
    }
    return true;
}

}

// Tries IPv4 first, then IPv6, so bytes must have room for 16. The canonical text comes from
// inet_ntop, turning "::0001" into "::1".
bool canonicalAddress(const std::string& text, int& family, uint8_t* bytes, std::string& canonical)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        family = AF_INET6;
    } else {
        return false;
    }
    if (!inet_ntop(family, bytes, buf, sizeof buf))
        return false;
    canonical = buf;
    return true;
}

bool prefixFromNetmask(const std::string& mask, int family, int& prefix)
{
    const int maxBits = family == AF_INET6 ? 128 : 32;
    // Up to three digits are read as a prefix length, e.g. "24". Anything else is parsed as a mask
    // in the given family.
    if (!mask.empty() && mask.find_first_not_of("0123456789") == std::string::npos && mask.size() <= 3) {
        prefix = std::stoi(mask);
        return prefix <= maxBits;
    }
    uint8_t bytes[16] = {};
    if (inet_pton(family, mask.c_str(), bytes) != 1)
        return false;
    prefix = 0;
    bool ended = false;
    for (int bit = 0; bit < maxBits; ++bit) {
        const bool set = bytes[bit / 8] & (0x80 >> (bit % 8));
        if (set && ended)
            return false;
        if (set)
            ++prefix;
        else
            ended = true;
    }
    return true;
}

bool TunDevice::covers(const uint8_t* packet, size_t size) const
{
    if (size < 1)
        return false;
    const int version = packet[0] >> 4;
    const uint8_t* dst = nullptr;
    int fam = 0;
    // The version is the first byte's high nibble. The destination sits at offset 16 of the
    // 20-byte IPv4 header and at offset 24 of the 40-byte IPv6 header.
    if (version == 4 && size >= 20) {
        dst = packet + 16;
        fam = AF_INET;
    } else if (version == 6 && size >= 40) {
        dst = packet + 24;
        fam = AF_INET6;
    } else {
        return false;
    }
    if (configured && family == fam && inPrefix(dst, address, prefixLength))
        return true;
    // Routes are kept as "network/length" text and parsed again for every packet.
    for (const auto& r : routes) {
        if (r.family != fam)
            continue;
        const auto slash = r.prefix.find('/');
        uint8_t net[16] = {};
        if (inet_pton(fam, r.prefix.substr(0, slash).c_str(), net) == 1
            && inPrefix(dst, net, std::stoi(r.prefix.substr(slash + 1))))
            return true;
    }
    return false;
}

bool tunOpen(TunDevice& dev, const std::vector<std::string>& desiredNames, const std::string& pattern,
             std::string& error)
{
    // Explicit names that fail validation or contain '%' are dropped. The pattern, or tun%d when
    // the pattern is invalid, is always the last candidate.
    std::vector<std::string> names;
    for (const auto& n : desiredNames)
        if (validDeviceName(n) && n.find('%') == std::string::npos)
            names.push_back(n);
    names.push_back(validDeviceName(pattern) ? pattern : "tun%d");

    for (const auto& name : names) {
        // Each candidate gets its own descriptor, which is closed if the kernel refuses the name.
        // Failing to open the device at all ends the search at once.
        const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("open /dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        // IFF_NO_PI makes each read and write a bare IP packet, which is what covers expects at
        // offset 0.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) == 0) {
            dev.fd = fd;
            // The kernel writes back the name it chose, so tun%d becomes a concrete name such as
            // tun0.
            dev.name = ifr.ifr_name;
            dev.configured = false;
            dev.routes.clear();
            return true;
        }
        // If every candidate fails, only the last failure's message remains.
        error = "TUNSETIFF " + name + ": " + std::strerror(errno);
        close(fd);
    }
    return false;
}

bool tunConfigure(TunDevice& dev, const TunConfig& config, std::string& error)
{
    std::string address;
    uint8_t bytes[16] = {};
    int family = 0;
    if (!canonicalAddress(config.clientAddress, family, bytes, address)) {
        error = "ClientAddress is not an address";
        return false;
    }
    // With no netmask, the address gets a host prefix: 32 for IPv4 or 128 for IPv6.
    int prefix = family == AF_INET6 ? 128 : 32;
    if (!config.netmask.empty() && !prefixFromNetmask(config.netmask, family, prefix)) {
        error = "Netmask is not a netmask";
        return false;
    }
    // A second configuration replaces the first.
    if (dev.configured) {
        std::string ignored;
        tunDeconfigure(dev, ignored);
    }
    if (!runIp({"address", "replace", address + "/" + std::to_string(prefix), "dev", dev.name}, error))
        return false;
    std::vector<std::string> link = {"link", "set", "dev", dev.name};
    if (config.mtu > 0) {
        link.push_back("mtu");
        link.push_back(std::to_string(config.mtu));
    }
    link.push_back("up");
    if (!runIp(link, error))
        return false;
    // The state is stored only after the address and link steps succeed. If a later route fails,
    // configured stays true and the routes added so far stay listed, so tunDeconfigure can remove
    // them.
    dev.family = family;
    std::memcpy(dev.address, bytes, sizeof bytes);
    dev.prefixLength = prefix;
    dev.configured = true;

    // Each resource's mask is parsed in that resource's own family, which can differ from the
    // client address family.
    for (const auto& res : config.resources) {
        std::string network;
        uint8_t netBytes[16] = {};
        int netFamily = 0;
        int netPrefix = 0;
        if (!canonicalAddress(res.first, netFamily, netBytes, network)
            || !prefixFromNetmask(res.second, netFamily, netPrefix)) {
            error = "Resource " + res.first + "/" + res.second + " is not a network";
            return false;
        }
        TunRoute route{network + "/" + std::to_string(netPrefix), netFamily};
        // -4 or -6 sets the family explicitly, and a metric is added only when it is positive.
        std::vector<std::string> args = {netFamily == AF_INET6 ? "-6" : "-4", "route", "replace", route.prefix,
                                         "dev", dev.name};
        if (config.routeMetric > 0) {
            args.push_back("metric");
            args.push_back(std::to_string(config.routeMetric));
        }
        if (!runIp(args, error))
            return false;
        dev.routes.push_back(route);
    }
    return true;
}

bool tunDeconfigure(TunDevice& dev, std::string& error)
{
    bool ok = true;
    for (const auto& r : dev.routes) {
        std::string e;
        if (!runIp({r.family == AF_INET6 ? "-6" : "-4", "route", "del", r.prefix, "dev", dev.name}, e)) {
            // The kernel drops a device's routes when its address goes; not worth failing over.
        }
    }
    dev.routes.clear();
    // An error from the flush takes precedence; an error from setting the link down is reported
    // only when the flush succeeded.
    if (!runIp({"address", "flush", "dev", dev.name}, error))
        ok = false;
    std::string e;
    if (!runIp({"link", "set", "dev", dev.name, "down"}, e) && ok) {
        error = e;
        ok = false;
    }
    // Cleared whether or not the teardown worked, matching the routes list already emptied above.
    dev.configured = false;
    return ok;
}

void tunClose(TunDevice& dev)
{
    // Repeated calls are harmless because fd is set to -1 after the first close.
    if (dev.fd >= 0)
        close(dev.fd);
    dev.fd = -1;
    dev.configured = false;
    dev.routes.clear();
}
