// What the object layer's integration tests share: a simulated module reached over TCP or over
// the in-memory USB bus, a Module connected to it, and the packets the module received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Halcyonix.hpp"
#include "SimUsbTransport.h"
#include "link_test_support.h"

namespace objecttest {

using namespace linktest;
using namespace Voltaris::Halcyonix;
using halcyonix_sim::SimTcpTransport;
using halcyonix_sim::SimUsbTransport;

// A link specifier for a simulated module on either transport.
struct TcpTransport {
    using Sim = SimulatedModule<SimTcpTransport>;
    static std::unique_ptr<Sim> start(ModuleConfig config) { return std::make_unique<Sim>(config, uint16_t{0}); }
    static linkSpec specifier(Sim& sim)
    {
        linkSpec specifier{};
        specifier.type = TCPIP;
        specifier.serialNumber = kSerial;
        specifier.t.ip.ipAddress = loopback();
        specifier.t.ip.ipPort = sim.transport.port();
        return specifier;
    }
};

struct UsbTransport {
    using Sim = SimulatedModule<SimUsbTransport>;
    static std::unique_ptr<Sim> start(ModuleConfig config)
    {
        aUSBBus_SelectBackend(aUSBBackendMemory);
        return std::make_unique<Sim>(config);
    }
    static linkSpec specifier(Sim&)
    {
        linkSpec specifier{};
        specifier.type = USB;
        specifier.serialNumber = kSerial;
        specifier.t.usb.usbId = kSerial;
        return specifier;
    }
};

// The module's packets as hex images (address, length, data), leaving out the link's own
// synchronisation, route and heartbeat traffic.
template <class Sim>
std::vector<std::string> modulePackets(Sim& sim)
{
    std::string answer = sim.control("received");
    std::vector<std::string> images;
    std::size_t at = 3;
    while (at < answer.size()) {
        std::size_t end = answer.find(' ', at);
        std::string image = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool linkTraffic = image.rfind("AD", 0) == 0 || image.rfind("AF", 0) == 0 ||
                           (image.size() == 8 && image.substr(2, 4) == "0200");
        if (!linkTraffic)
            images.push_back(image);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return images;
}

// A Module at `address` connected directly to a fresh simulated module of that address: the
// exchanges are checked on the module's own link, without a sharing server between (which
// serialises requests and keeps unsolicited packets to itself).
template <class Transport>
class ConnectedModule : public ::testing::Test {
protected:
    explicit ConnectedModule(uint8_t address = kAddress) : module(address)
    {
        ModuleConfig config = moduleConfig();
        config.address = address;
        sim = Transport::start(config);
    }
    ~ConnectedModule() override
    {
        module.disconnect();
        sim.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    void SetUp() override
    {
        aEtherConfig direct;
        direct.enabled = 0;
        ASSERT_EQ(module.setConfig(direct), aErrNone);
        ASSERT_EQ(module.connectFromSpec(Transport::specifier(*sim)), aErrNone);
        sim->control("clear");
    }
    std::vector<std::string> received() { return modulePackets(*sim); }

    std::unique_ptr<typename Transport::Sim> sim;
    Module module;
};

using Transports = ::testing::Types<TcpTransport, UsbTransport>;

class TransportNames {
public:
    template <class T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, TcpTransport> ? "Tcp" : "Usb";
    }
};

}  // namespace objecttest
