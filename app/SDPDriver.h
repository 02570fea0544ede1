// The Serial Download Protocol of the i.MX boot ROM over one transport, and the step that
// loads a kite image's loader blocks into the processor's RAM and starts them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KiteImage.h"
#include "SDPLoader.h"
#include "aError.h"

class SDPDriver {
public:
    enum LoadResult { LoadDone = 0, LoadNoAnswer = 2, LoadInterrupted = 3, LoadBadStatus = 4 };
    static constexpr uint32_t kWriteComplete = 0x88888888;
    static constexpr size_t kDataChunk = 1024;

    explicit SDPDriver(std::unique_ptr<SDPLoader_Interface> transport) : transport_(std::move(transport)) {}
    bool open() { return transport_->open(); }

    bool errorStatus();
    int loadBlock(const uint8_t* data, size_t size, uint32_t address);
    // The bytes of the answer; `sent` tells whether the command itself reached the device.
    size_t jumpAddress(uint32_t address, bool* sent = nullptr);

    // The 17-byte command buffer: report identifier 1 and the 16-byte command.
    static std::vector<uint8_t> commandBuffer(uint16_t command, uint32_t address, uint8_t format, uint32_t count);

private:
    std::unique_ptr<SDPLoader_Interface> transport_;
};

// The loader blocks of the image, in file order, then a jump to the entry block's address
// (0x20000400 without one). The port "USB" is the boot ROM's HID interface. aErrNotReady when
// the transport cannot be opened, aErrConnection when a block or the jump did not reach the
// device.
aErr TransferLoaderSDP(const KiteFile& image, const std::string& port);
