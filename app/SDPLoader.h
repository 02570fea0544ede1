// The transports of the i.MX boot ROM's Serial Download Protocol: USB HID (reports with an
// identifier byte) and a serial port (the same payloads without it). Each collects a response
// its own way and knows where the words of a response lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BootLoaderPort.h"
#include "HidBackend.h"

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool open() = 0;
    // A buffer starting with the report identifier; the bytes written.
    virtual size_t write(const std::vector<uint8_t>& buffer) = 0;
    // Appends what the device sends within the wait; the bytes appended.
    virtual size_t read(std::vector<uint8_t>& response, uint32_t waitMs) = 0;
    // ORs response word `index` (0..15) into value when the response has the expected shape.
    virtual bool responseWord(const std::vector<uint8_t>& response, unsigned index, uint32_t& value) const = 0;
    // How long `bytes` written may still take to reach the device after write() returned, in
    // milliseconds: the time a serial line needs for them where the port cannot tell when
    // they have left; nothing for a transport that hands over whole reports.
    virtual uint32_t transitMs(size_t) const { return 0; }
};

class HID_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr uint16_t kVendor = 0x1FC9;   // NXP
    static constexpr uint16_t kProduct = 0x0130;  // the i.MX boot ROM

    HID_SDPLoader(uint16_t vendor, uint16_t product) : vendor_(vendor), product_(product) {}
    // Over a device already open.
    explicit HID_SDPLoader(std::unique_ptr<HidConnection> device)
        : device_(std::move(device)), vendor_(kVendor), product_(kProduct) {}
    bool open() override;
    size_t write(const std::vector<uint8_t>& buffer) override;
    size_t read(std::vector<uint8_t>& response, uint32_t waitMs) override;
    bool responseWord(const std::vector<uint8_t>& response, unsigned index, uint32_t& value) const override;

private:
    std::unique_ptr<HidConnection> device_;
    uint16_t vendor_;
    uint16_t product_;
};

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // On this platform the device path is the port name itself.
    explicit Serial_SDPLoader(std::string portName)
        : port_(std::make_unique<BootLoaderPort>()), path_(std::move(portName)) {}
    // Over the given port, opened by open().
    Serial_SDPLoader(std::string portName, std::unique_ptr<BootLoaderPort> port)
        : port_(std::move(port)), path_(std::move(portName)) {}
    bool open() override;
    size_t write(const std::vector<uint8_t>& buffer) override;
    size_t read(std::vector<uint8_t>& response, uint32_t waitMs) override;
    bool responseWord(const std::vector<uint8_t>& response, unsigned index, uint32_t& value) const override;
    uint32_t transitMs(size_t bytes) const override;

private:
    std::unique_ptr<BootLoaderPort> port_;
    std::string path_;
};
