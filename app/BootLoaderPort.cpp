#include "BootLoaderPort.h"

#include "aSerialPort.h"

aErr BootLoaderPort::open(const std::string& path, uint32_t baudRate)
{
    close();
    port_ = aPlatform::openSerialPort(path.c_str(), {baudRate, false, false, false});
    return port_ ? aErrNone : aErrIO;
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
    switch (aPlatform::readSerialByte(port_, &byte)) {
    case aPlatform::SerialRead::Byte: return aErrNone;
    case aPlatform::SerialRead::Failed: return aErrIO;
    case aPlatform::SerialRead::Nothing: break;
    }
    if (waitMs == 0)
        return aErrNotReady;
    switch (aPlatform::waitSerialInput(port_, waitMs)) {
    case aPlatform::SerialWait::Quiet: return aErrNotReady;
    case aPlatform::SerialWait::HungUp: return aErrIO;
    case aPlatform::SerialWait::Input: break;
    }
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
