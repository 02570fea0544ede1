/*
 * Wraps one platform serial-port handle for talking to a boot loader. open replaces any earlier
 * handle. readByte tries the port at once before waiting on it, and write and drain pass straight
 * to the platform layer. Every operation on a closed port returns aErrIO. openFailure probes a
 * path on a handle of its own and turns the platform's error number into a short reason.
 */
#include "BootLoaderPort.h"

#include <cerrno>
#include <cstring>

#include "aSerialPort.h"

aErr BootLoaderPort::open(const std::string& path, uint32_t baudRate)
{
    // Closing first means a second open never leaves the earlier handle behind.
    close();
    port_ = aPlatform::openSerialPort(path.c_str(), {baudRate, false, false, false});
    return port_ ? aErrNone : aErrIO;
}

std::string BootLoaderPort::openFailure(const std::string& path, uint32_t baudRate)
{
    if (path.empty())
        return "no port named";
    // errno is cleared so that a failure which sets no error number reads as zero below.
    errno = 0;
    aPlatform::SerialPort* port = aPlatform::openSerialPort(path.c_str(), {baudRate, false, false, false});
    const int reason = errno;
    if (port) {
        aPlatform::closeSerialPort(port);
        return {};
    }
    if (reason == ENOTTY)
        return "not a serial port";
    // An unknown rate fails before the port is asked, without an error number.
    if (reason == 0 || reason == EINVAL)
        return "the port does not take " + std::to_string(baudRate) + " baud";
    return std::strerror(reason);
}

void BootLoaderPort::close()
{
    if (port_)
        aPlatform::closeSerialPort(port_);
    port_ = nullptr;
}

aErr BootLoaderPort::readByte(uint8_t& byte, uint32_t waitMs)
{
    if (!port_)
        return aErrIO;
    // A byte already waiting is returned with no wait; only when none is there does the call wait
    // at all.
    switch (aPlatform::readSerialByte(port_, &byte)) {
    case aPlatform::SerialRead::Byte: return aErrNone;
    case aPlatform::SerialRead::Failed: return aErrIO;
    case aPlatform::SerialRead::Nothing: break;
    }
    // With waitMs zero the call is a pure poll.
    if (waitMs == 0)
        return aErrNotReady;
    switch (aPlatform::waitSerialInput(port_, waitMs)) {
    case aPlatform::SerialWait::Quiet: return aErrNotReady;
    case aPlatform::SerialWait::HungUp: return aErrIO;
    case aPlatform::SerialWait::Input: break;
    }
    // The wait can report input and this read still find no byte; that case is reported as
    // aErrNotReady rather than as a failure.
    switch (aPlatform::readSerialByte(port_, &byte)) {
    case aPlatform::SerialRead::Byte: return aErrNone;
    case aPlatform::SerialRead::Failed: return aErrIO;
    default: return aErrNotReady;
    }
}

aErr BootLoaderPort::write(const void* bytes, size_t count)
{
    if (!port_)
        return aErrIO;
    return aPlatform::writeSerial(port_, static_cast<const uint8_t*>(bytes), count) ? aErrNone : aErrIO;
}

aErr BootLoaderPort::drain(uint32_t waitMs)
{
    if (!port_)
        return aErrIO;
    return aPlatform::drainSerial(port_, waitMs) ? aErrNone : aErrTimeout;
}
