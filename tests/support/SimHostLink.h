// The host end of a simulated module's raw link, for the simulator's own tests: packet images
// written byte by byte over a real TCP connection on loopback or the in-memory USB bus, and the
// packets parsed from what comes back. None of the library's packet code is used.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimControl.h"
#include "SimModule.h"
#include "SimTransport.h"
#include "SimUsbTransport.h"
#include "TestSupport.h"
#include "aStream.h"
#include "aStream_USB.h"
#include "aUSBBus.h"

namespace simhost {

using namespace std::chrono_literals;
using namespace halcyonix_sim;

// The simulated module's identity unless a test says otherwise.
constexpr uint32_t kSimSerial = 0x40F5849A;
constexpr uint8_t kSimAddress = 2;

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t address = 0;
    Bytes data;
};


inline uint32_t bigEndian(const Bytes& bytes, std::size_t from, std::size_t width)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = value << 8 | bytes.at(from + i);
    return value;
}


// The host end of one link: packet images out, packets parsed from the bytes that come back.
class Host {
public:
    virtual ~Host() = default;
    virtual bool write(const Bytes& bytes) = 0;
    // One byte, or nothing when none came within the wait or the link is gone.
    virtual std::optional<uint8_t> readByte(std::chrono::milliseconds wait) = 0;
    // True once the other end has dropped the link.
    virtual bool gone() const = 0;

    bool send(uint8_t address, const Bytes& data)
    {
        Bytes image{address, static_cast<uint8_t>(data.size())};
        image.insert(image.end(), data.begin(), data.end());
        return write(image);
    }

    std::optional<Packet> receive(std::chrono::milliseconds wait = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto next = [&]() -> std::optional<uint8_t> {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return readByte(std::max(left, 0ms));
        };
        std::optional<uint8_t> address = next(), length = address ? next() : std::nullopt;
        if (!length)
            return std::nullopt;
        Packet packet{*address, {}};
        while (packet.data.size() < *length) {
            std::optional<uint8_t> byte = next();
            if (!byte)
                return std::nullopt;
            packet.data.push_back(*byte);
        }
        return packet;
    }

    // The next packet whose data begin with `prefix`; others are passed over.
    std::optional<Packet> await(const Bytes& prefix, std::chrono::milliseconds wait = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::optional<Packet> packet = receive(left);
            if (!packet)
                return std::nullopt;
            if (packet->data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), packet->data.begin()))
                return packet;
        }
        return std::nullopt;
    }

    std::optional<Packet> ask(const Bytes& request, const Bytes& replyPrefix, uint8_t address = kSimAddress)
    {
        if (!send(address, request))
            return std::nullopt;
        return await(replyPrefix);
    }

    // Bounded: a link that never drops fails the wait.
    bool awaitGone(std::chrono::milliseconds wait = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!gone() && std::chrono::steady_clock::now() < deadline)
            readByte(50ms);
        return gone();
    }
};

class TcpHost : public Host {
public:
    explicit TcpHost(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TcpHost() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    bool write(const Bytes& bytes) override
    {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    std::optional<uint8_t> readByte(std::chrono::milliseconds wait) override
    {
        if (at_ == buffered_.size()) {
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || closed_ || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
                return std::nullopt;
            uint8_t chunk[512];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            buffered_.assign(chunk, chunk + n);
            at_ = 0;
        }
        return buffered_[at_++];
    }

    bool gone() const override { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    Bytes buffered_;
    std::size_t at_ = 0;
};

class UsbHost : public Host {
public:
    explicit UsbHost(uint32_t serialNumber) { aStream_CreateUSB(serialNumber, &stream_); }
    ~UsbHost() override { aStream_Destroy(&stream_); }
    bool connected() const { return stream_ != nullptr; }

    bool write(const Bytes& bytes) override
    {
        return stream_ && aStream_Write(stream_, bytes.data(), bytes.size()) == aErrNone;
    }

    // The stream's reads wait a short time of their own; they are repeated until the wait is over.
    std::optional<uint8_t> readByte(std::chrono::milliseconds wait) override
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        uint8_t byte = 0;
        while (stream_ && !gone_) {
            aErr result = aStream_Read(stream_, &byte, 1);
            if (result == aErrNone)
                return byte;
            if (result != aErrNotReady)
                gone_ = true;
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return std::nullopt;
    }

    bool gone() const override { return gone_; }

private:
    aStream* stream_ = nullptr;
    bool gone_ = false;
};

// ---- a module behind TCP or USB ----

enum class Wire { tcp, usb };

inline std::string wireName(const ::testing::TestParamInfo<Wire>& info)
{
    return info.param == Wire::tcp ? "Tcp" : "Usb";
}

// One simulated module behind a real TCP connection on loopback or the in-memory USB bus, with
// its control channel.
class ModuleOverWire : public ::testing::TestWithParam<Wire> {
protected:
    ModuleOverWire()
    {
        aUSBBus_SelectBackend(aUSBBackendMemory);
        ModuleConfig config;
        config.serialNumber = kSimSerial;
        config.address = kSimAddress;
        module = std::make_unique<SimModule>(config);
        if (GetParam() == Wire::tcp) {
            auto tcp = std::make_unique<SimTcpTransport>(*module, uint16_t{0});
            port = tcp->port();
            transport = std::move(tcp);
        } else {
            transport = std::make_unique<SimUsbTransport>(*module);
        }
        control = std::make_unique<SimControl>(*module, *transport);
    }
    ~ModuleOverWire() override
    {
        control.reset();
        transport.reset();
        module.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }

    std::unique_ptr<Host> connect(uint32_t serialNumber = kSimSerial)
    {
        if (GetParam() == Wire::tcp) {
            auto host = std::make_unique<TcpHost>(port);
            return host->connected() ? std::move(host) : nullptr;
        }
        auto host = std::make_unique<UsbHost>(serialNumber);
        return host->connected() ? std::move(host) : nullptr;
    }

    // Waits until the module can be reached again, under the given serial number.
    std::unique_ptr<Host> reconnect(uint32_t serialNumber = kSimSerial)
    {
        std::unique_ptr<Host> host;
        hxtest::waitFor([&] { return (host = connect(serialNumber)) != nullptr; });
        return host;
    }

    std::string ask(const std::string& line)
    {
        std::string answer = control->execute(line);
        EXPECT_EQ(answer.rfind("ok", 0), 0u) << line << " -> " << answer;
        return answer;
    }

    std::unique_ptr<SimModule> module;
    std::unique_ptr<SimTransport> transport;
    std::unique_ptr<SimControl> control;
    uint16_t port = 0;
};

}  // namespace simhost
