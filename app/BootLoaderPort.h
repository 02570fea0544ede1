// The serial line to a chip's boot loader or boot ROM: raw 8N1 at a fixed rate, reads that wait
// on the port itself (a reply is taken as soon as it arrives, and nothing spins while none
// comes), writes bounded in time. The port's settings are restored when it closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

namespace aPlatform {
struct SerialPort;
}

// Its operations are virtual so that a scripted line can stand in for the port.
class BootLoaderPort {
public:
    BootLoaderPort() = default;
    virtual ~BootLoaderPort() { close(); }
    BootLoaderPort(const BootLoaderPort&) = delete;
    BootLoaderPort& operator=(const BootLoaderPort&) = delete;

    // aErrIO when the path cannot be opened as a terminal at that rate.
    virtual aErr open(const std::string& path, uint32_t baudRate);
    // Why the path cannot be opened as a serial line at that rate, in a few words; empty when
    // it can (the port is closed again at once).
    static std::string openFailure(const std::string& path, uint32_t baudRate);
    virtual void close();
    bool isOpen() const { return port_ != nullptr; }

    // One byte, waiting up to waitMs for it: aErrNotReady when none came, aErrIO when the port
    // failed or its other end is gone.
    virtual aErr readByte(uint8_t& byte, uint32_t waitMs);
    // Every byte, or aErrIO when the port failed or took nothing for a whole second.
    virtual aErr write(const void* bytes, size_t count);
    // Waits until what was written has left the port, up to waitMs; aErrTimeout when it had
    // not. A port that cannot tell (a pseudo-terminal) returns at once.
    virtual aErr drain(uint32_t waitMs);

private:
    aPlatform::SerialPort* port_ = nullptr;
};
