// Real TUN devices for the stand-in's TUN mode. Addresses and routes come from the gateway by way
// of the client, so they are parsed and re-printed by inet_pton/inet_ntop and handed to `ip` as
// separate arguments; no shell ever sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TunRoute {
    std::string prefix;  // canonical "address/length"
    int family = 0;
};

struct TunDevice {
    int fd = -1;
    std::string name;
    bool configured = false;
    int family = 0;
    uint8_t address[16] = {};
    int prefixLength = 0;
    std::vector<TunRoute> routes;

    // IPv4/IPv6 destination test used to pick the device for a packet from the client.
    bool covers(const uint8_t* packet, size_t size) const;
};

// Opens a TUN device (no packet information header, non-blocking), trying the desired names
// first; the kernel picks from `pattern` otherwise. Sets `error` on failure.
bool tunOpen(TunDevice& dev, const std::vector<std::string>& desiredNames, const std::string& pattern,
             std::string& error);

struct TunConfig {
    std::string clientAddress;
    std::string netmask;
    int mtu = 0;
    int routeMetric = 0;
    std::vector<std::pair<std::string, std::string>> resources;  // network, netmask
};

bool tunConfigure(TunDevice& dev, const TunConfig& config, std::string& error);
bool tunDeconfigure(TunDevice& dev, std::string& error);
void tunClose(TunDevice& dev);

// Parses an address (IPv4 or IPv6) into its canonical text; false when it is not one.
bool canonicalAddress(const std::string& text, int& family, uint8_t* bytes, std::string& canonical);
// A netmask given as dotted mask or as a prefix length; false when not contiguous or out of range.
bool prefixFromNetmask(const std::string& mask, int family, int& prefix);
