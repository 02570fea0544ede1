// halcyonix-sim: one simulated module behind a TCP listener or a packetized serial link on a
// pseudo-terminal, driven through a line-based control channel (standard input and a TCP
// control port). See sim/README.md.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>

#include "SimControl.h"
#include "SimDiscovery.h"
#include "SimModule.h"
#include "SimStop.h"
#include "SimTransport.h"
#include "SimUsbTransport.h"
#ifdef HX_SIM_USB_EMULATION
#include "SimUsbEmulation.h"
#endif
#include "SimZmqTransport.h"

using namespace halcyonix_sim;

namespace {

// Defaults hold for anything not on the command line. The host and beacon address are stored as
// inet_pton writes them, in network byte order. The block size and UEI flag go to the module's
// loader, and each bus module is a separate ModuleConfig attached behind the main module.
struct Options {
    std::string transport = "tcp";
    uint16_t port = 0;
    uint16_t controlPort = 0;
    uint32_t host = kLoopbackHost;
    int32_t beaconType = 4;
    uint32_t beaconAddress = 0;
    ModuleConfig module;
    uint16_t blockSize = 512;
    bool ueiData = false;
    std::vector<ModuleConfig> busModules;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: halcyonix-sim [--transport tcp|serial|zmq|usb] [--port N] [--control-port N]\n"
                 "                     [--serial-number HEX] [--model N] [--address N]\n"
                 "                     [--heartbeat MS] [--build N] [--name TEXT]\n"
                 "                     [--host ADDRESS] [--beacon-type N] [--beacon-address ADDRESS]\n"
                 "                     [--version MAJOR.MINOR.PATCH] [--block-size N] [--uei-data]\n"
                 "                     [--bus-module SERIAL:ADDRESS[:MODEL[:VERSION[:BUILD[:NAME]]]]]...\n");
}

// Accepts only text that strtoul consumes wholly, with no range error and no value above max. Base
// 0 takes the prefix into account: "0x10" gives 16, "010" gives 8 and "10" gives 10.
bool parseNumber(const char* text, unsigned long max, unsigned long& value, int base = 0)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, base);
    return errno == 0 && end != text && *end == '\0' && value <= max;
}

// Allows addresses 2 to 254 in steps of two; 0, odd values and anything above 254 are refused.
bool isEvenAddress(unsigned long address)
{
    return address != 0 && address <= 254 && !(address & 1);
}

// SERIAL:ADDRESS[:MODEL[:VERSION[:BUILD[:NAME]]]]; the name may hold colons of its own.
bool parseBusModule(const std::string& text, ModuleConfig& module)
{
    // Splits off at most five colon-separated fields, and whatever follows the fifth colon is the
    // name, colons and all. "1A:4" gives two fields and no name, while "1A:4:2:1.2.3:7:a:b" gives
    // five fields and the name "a:b".
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 5) {
        std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            // Puts start past the end, so the name is left unset when the text ran out before a
            // fifth colon.
            start = text.size() + 1;
            break;
        }
        start = colon + 1;
    }
    if (start <= text.size())
        module.name = text.substr(start);
    unsigned long n = 0;
    // The serial number is hexadecimal and nonzero. Address, model and build are decimal, and
    // fields not given keep the ModuleConfig's own values.
    if (fields.size() < 2 || !parseNumber(fields[0].c_str(), 0xFFFFFFFF, n, 16) || n == 0)
        return false;
    module.serialNumber = static_cast<uint32_t>(n);
    if (!parseNumber(fields[1].c_str(), 254, n, 10) || !isEvenAddress(n))
        return false;
    module.address = static_cast<uint8_t>(n);
    if (fields.size() > 2) {
        if (!parseNumber(fields[2].c_str(), 255, n, 10))
            return false;
        module.model = static_cast<uint8_t>(n);
    }
    if (fields.size() > 3) {
        std::optional<uint32_t> version = parseVersion(fields[3]);
        if (!version)
            return false;
        module.version = *version;
    }
    if (fields.size() > 4) {
        if (!parseNumber(fields[4].c_str(), 0xFFFFFFFF, n, 10))
            return false;
        module.build = static_cast<uint32_t>(n);
    }
    return true;
}

// --uei-data is the only flag with no value, and every other flag takes the next word. A missing
// value, a value its check refuses or an unknown flag all make the whole command line fail.
// --bus-module may repeat, each time adding a module; for other repeated flags the last value
// stands.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--uei-data") {
            options.ueiData = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        unsigned long n = 0;
        if (word == "--transport" && (std::string(value) == "tcp" || std::string(value) == "serial" ||
                                        std::string(value) == "zmq" || std::string(value) == "usb"))
            options.transport = value;
        else if (word == "--port" && parseNumber(value, 65535, n))
            options.port = static_cast<uint16_t>(n);
        else if (word == "--control-port" && parseNumber(value, 65535, n))
            options.controlPort = static_cast<uint16_t>(n);
        else if (word == "--serial-number" && parseNumber(value, 0xFFFFFFFF, n, 16) && n != 0)
            options.module.serialNumber = static_cast<uint32_t>(n);
        else if (word == "--model" && parseNumber(value, 255, n))
            options.module.model = static_cast<uint8_t>(n);
        else if (word == "--address" && parseNumber(value, 254, n) && isEvenAddress(n))
            options.module.address = static_cast<uint8_t>(n);
        else if (word == "--heartbeat" && parseNumber(value, 3600000, n))
            options.module.heartbeatIntervalMs = static_cast<uint32_t>(n);
        else if (word == "--build" && parseNumber(value, 0xFFFFFFFF, n))
            options.module.build = static_cast<uint32_t>(n);
        else if (word == "--name")
            options.module.name = value;
        else if (word == "--version" && parseVersion(value))
            options.module.version = *parseVersion(value);
        else if (word == "--block-size" && parseNumber(value, 0xFFFF, n) && n != 0)
            options.blockSize = static_cast<uint16_t>(n);
        else if (word == "--bus-module" && parseBusModule(value, options.busModules.emplace_back()))
            continue;
        else if (word == "--host" && ::inet_pton(AF_INET, value, &options.host) == 1)
            continue;
        else if (word == "--beacon-type" && parseNumber(value, 0x7FFFFFFF, n))
            options.beaconType = static_cast<int32_t>(n);
        else if (word == "--beacon-address" && ::inet_pton(AF_INET, value, &options.beaconAddress) == 1)
            continue;
        else
            return false;
    }
    return true;
}

// One reader of control lines: standard input or a control connection.
struct ControlPeer {
    // inFd and outFd differ only for standard input and output. pending keeps the bytes of a line
    // whose newline has not yet come.
    int inFd;
    int outFd;
    std::string pending;
};

// Answers every whole line that has arrived; false when the peer has gone.
bool serve(ControlPeer& peer, SimControl& control)
{
    char buffer[1024];
    // One read per call, up to 1024 bytes. EINTR and EAGAIN keep the peer; end of input or any
    // other error drops it.
    ssize_t n = ::read(peer.inFd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    peer.pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // Each complete line is cut off with its newline, a trailing carriage return is removed, and
    // blank lines get no answer. With pending "ping\r\nst", "ping" is answered and "st" waits for
    // more input.
    while ((end = peer.pending.find('\n')) != std::string::npos) {
        std::string line = peer.pending.substr(0, end);
        peer.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::string answer = control.execute(line) + "\n";
        // send with MSG_NOSIGNAL keeps a closed control connection from raising SIGPIPE. Standard
        // output is not a socket, so send fails there with ENOTSOCK and the answer is written
        // instead.
        if (::send(peer.outFd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 && errno == ENOTSOCK)
            (void)!::write(peer.outFd, answer.data(), answer.size());
    }
    // A line that never ends must not grow without bound.
    if (peer.pending.size() > 4096)
        peer.pending.clear();
    return true;
}

void runControl(int listenFd, SimControl& control)
{
    // The 200 ms poll timeout bounds how long a stop request waits to be seen. fds[0] is the
    // listener and fds[i + 1] belongs to peers[i].
    std::vector<ControlPeer> peers{{STDIN_FILENO, STDOUT_FILENO, {}}};
    while (!stopRequested()) {
        std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
        for (const ControlPeer& peer : peers)
            fds.push_back({peer.inFd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // Walking backwards lets a gone peer be erased without moving the peers not yet visited,
        // so fds[i + 1] stays aligned with peers[i]. Standard input is dropped from the list but
        // never closed.
        for (std::size_t i = peers.size(); i-- > 0;) {
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) || serve(peers[i], control))
                continue;
            if (peers[i].inFd != STDIN_FILENO)
                ::close(peers[i].inFd);
            peers.erase(peers.begin() + static_cast<long>(i));
        }
        // New connections are added after the peer loop, so they are first polled in the next
        // round.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                peers.push_back({fd, fd, {}});
        }
    }
    for (const ControlPeer& peer : peers)
        if (peer.inFd != STDIN_FILENO)
            ::close(peer.inFd);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 2;
    }
    catchStopSignals();

    try {
        // The modules on the bus outlive their router.
        std::vector<std::unique_ptr<SimModule>> busModules;
        // unique_ptr keeps each module at one address while the vector grows, since
        // attachBusModule is handed a reference to it.
        for (const ModuleConfig& config : options.busModules)
            busModules.push_back(std::make_unique<SimModule>(config));
        SimModule module(options.module);
        module.loader().setBlockSize(options.blockSize);
        module.loader().setUeiData(options.ueiData);
        for (const auto& member : busModules)
            module.attachBusModule(*member);
        std::unique_ptr<SimTransport> transport;
        std::unique_ptr<SimDiscovery> discovery;
        if (options.transport == "tcp") {
            // The transport is built first, so discovery advertises tcp->port(), the port the
            // transport reports, rather than options.port.
            auto tcp = std::make_unique<SimTcpTransport>(module, options.port, options.host);
            discovery = std::make_unique<SimDiscovery>(
                module, DiscoveryAnswers{options.host, tcp->port(), options.beaconType, options.beaconAddress});
            transport = std::move(tcp);
        } else if (options.transport == "zmq") {
            // A second-generation module is found by the beacon alone.
            auto zmq = std::make_unique<SimZmqTransport>(module, options.port, options.host);
            discovery = std::make_unique<SimDiscovery>(
                module, DiscoveryAnswers{options.host, zmq->port(), options.beaconType, options.beaconAddress, false});
            transport = std::move(zmq);
        } else if (options.transport == "usb") {
#ifdef HX_SIM_USB_EMULATION
            // An emulated USB device in a testbed of this process, which programs run under
            // umockdev's preload library with the testbed's directory reach.
            const std::string problem = usbTestbedProblem();
            if (!problem.empty()) {
                std::fprintf(stderr, "halcyonix-sim: %s\n", problem.c_str());
                return 1;
            }
            transport = std::make_unique<SimUsbTransport>(module, makeEmulatedUsbPort());
            std::printf("testbed %s\n", usbTestbedRoot().c_str());
#else
            std::fprintf(stderr, "halcyonix-sim: the usb transport is halcyonix-sim-usb's (built where umockdev is installed)\n");
            return 1;
#endif
        } else {
            // The serial transport gets no discovery, so discovery stays null.
            transport = std::make_unique<SimSerialTransport>(module);
        }
        uint16_t controlPort = 0;
        // listenOnLoopback reports the bound port through controlPort and gives a negative
        // descriptor on failure; errno then supplies the message.
        int controlFd = listenOnLoopback(options.controlPort, controlPort);
        if (controlFd < 0) {
            std::fprintf(stderr, "halcyonix-sim: cannot listen for control on port %u: %s\n",
                         options.controlPort, std::strerror(errno));
            return 1;
        }
        // Output comes in this order: the transport, then discovery if any, then the control port,
        // then "ready" once everything is listening.
        std::printf("%s\n", transport->describe().c_str());
        if (discovery)
            std::printf("%s\n", discovery->describe().c_str());
        std::printf("control 127.0.0.1 %u\nready\n", controlPort);
        SimControl control(module, *transport);
        // runControl returns only after a stop request. Leaving the try block then destroys
        // control, discovery, transport, module and bus modules, in that order.
        runControl(controlFd, control);
        ::close(controlFd);
    } catch (const std::exception& e) {
        // Construction failures, such as a ZeroMQ transport that cannot bind, end here with exit
        // status 1; a bad command line exits with 2 instead.
        std::fprintf(stderr, "halcyonix-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
