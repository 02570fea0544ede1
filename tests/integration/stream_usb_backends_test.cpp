// The USB stream against a device's raw transfers, once on the in-memory bus and once through
// the shipped libusb backend to an emulated device: what a real USB stack does that the bus
// may not (cancelled reads, zero-length and short transfers, stalls, unplugs) must come out
// the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StreamChecks.h"
#include "TestSupport.h"
#include "UsbTestbed.h"
#include "aStream_USB.h"
#include "aUSBBus.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using halcyonix_sim::SimUsbPort;

constexpr uint32_t kSerial = 0x40F5849B;
constexpr uint16_t kPacket = 64;

using hxtest::UsbBackend;

class UsbStreamBackends : public ::testing::TestWithParam<UsbBackend> {
protected:
    void SetUp() override
    {
        const std::string problem = hxtest::useUsbBackend(GetParam());
        ASSERT_TRUE(problem.empty()) << problem;
        port = hxtest::makeUsbPort(GetParam());
        ASSERT_TRUE(port->plug(kSerial, 0x13, kPacket, &UsbStreamBackends::onOut, this));
        // A newly plugged device may take the host's stack a moment to see.
        ASSERT_TRUE(hxtest::waitFor([&] { return aStream_CreateUSB(kSerial, &stream) == aErrNone; }));
    }
    void TearDown() override
    {
        if (stream)
            aStream_Destroy(&stream);
        port.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    static void onOut(const uint8_t* bytes, std::size_t length, void* reference)
    {
        auto* self = static_cast<UsbStreamBackends*>(reference);
        std::lock_guard<std::mutex> lock(self->outMutex);
        self->outTransfers.emplace_back(bytes, bytes + length);
    }
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> lock(outMutex);
        return outTransfers;
    }
    void sendIn(const Bytes& bytes) { port->sendIn(bytes.data(), bytes.size()); }
    Bytes readBytes(size_t count)
    {
        Bytes bytes(count);
        EXPECT_EQ(aStream_Read(stream, bytes.data(), bytes.size()), aErrNone);
        return bytes;
    }

    std::unique_ptr<SimUsbPort> port;
    aStream* stream = nullptr;
    std::mutex outMutex;
    std::vector<Bytes> outTransfers;
};

// A stop interrupts a read that waits for the device rather than sitting out its time-out; an
// interrupt with no read waiting ends the next one; then reads take bytes again.
TEST_P(UsbStreamBackends, AnInterruptEndsAWaitingReadAtOnce)
{
    hxtest::expectInterruptEndsAWaitingRead(stream);
    EXPECT_EQ(aStream_Interrupt(stream), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    sendIn({6, 0});
    EXPECT_EQ(readBytes(2), (Bytes{6, 0}));
}

// A zero-length transfer carries no byte; a short one is handed out whole, byte by byte; a full
// packet does not end a transfer early.
TEST_P(UsbStreamBackends, ZeroLengthShortAndFullTransfersKeepEveryByte)
{
    sendIn({});
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    Bytes full(kPacket);
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<uint8_t>(i + 1);
    sendIn(full);
    sendIn({0xA1, 0xA2, 0xA3});
    Bytes expected = full;
    expected.insert(expected.end(), {0xA1, 0xA2, 0xA3});
    EXPECT_EQ(readBytes(expected.size()), expected);
}

// A write longer than a packet goes out as full packets and the rest, in order.
TEST_P(UsbStreamBackends, AWriteIsCutIntoPacketsInOrder)
{
    Bytes block(150);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    ASSERT_TRUE(hxtest::waitFor([&] { return received().size() >= 3; }));
    const std::vector<Bytes> transfers = received();
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0].size(), kPacket);
    EXPECT_EQ(transfers[1].size(), kPacket);
    Bytes joined;
    for (const Bytes& transfer : transfers)
        joined.insert(joined.end(), transfer.begin(), transfer.end());
    EXPECT_EQ(joined, block);
}

// A halt the host can clear costs nothing; one it cannot clear fails the read as an I/O error.
TEST_P(UsbStreamBackends, AStalledEndpointIsClearedOrFailsTheTransfer)
{
    ASSERT_TRUE(port->stallEndpoint(true, SimUsbPort::Stall::clearable));
    sendIn({0x11});
    EXPECT_EQ(readBytes(1), (Bytes{0x11}));
    ASSERT_TRUE(port->stallEndpoint(false, SimUsbPort::Stall::clearable));
    const uint8_t out = 0x22;
    EXPECT_EQ(aStream_Write(stream, &out, 1), aErrNone);
    EXPECT_TRUE(hxtest::waitFor([&] { return !received().empty(); }));
    ASSERT_TRUE(port->stallEndpoint(true, SimUsbPort::Stall::stuck));
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
}

// An unplug ends a waiting read with an I/O error, not a time-out, and writes fail likewise.
TEST_P(UsbStreamBackends, AnUnplugEndsAWaitingReadWithAnIOError)
{
    aErr result = aErrNone;
    uint8_t byte = 0;
    const auto took = hxtest::timeToEndAWait([&] { result = aStream_Read(stream, &byte, 1); },
                                             [&] { port->unplug(); });
    ASSERT_TRUE(took.has_value());
    EXPECT_EQ(result, aErrIO);
    const uint8_t out = 0x33;
    EXPECT_EQ(aStream_Write(stream, &out, 1), aErrIO);
}

// A second open of a module that one stream holds is refused as busy; a held one likewise.
TEST_P(UsbStreamBackends, AModuleIsHeldByOneStreamAtATime)
{
    aStream* second = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
    aStream_Destroy(&stream);
    port->setHeld(true);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
    port->setHeld(false);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
}

// Enumerating reads every module's serial string while an open stream's reader waits on the
// same USB context: the two must not trip over each other's transfers.
TEST_P(UsbStreamBackends, EnumeratingWhileAStreamReadsFindsTheModule)
{
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t byte = 0;
        while (!stop)
            aStream_Read(stream, &byte, 1);
    });
    for (int round = 0; round < 20; ++round) {
        aUSBDeviceInfo modules[8];
        size_t count = 0;
        ASSERT_EQ(aUSBBus_ListDevices(modules, 8, &count), aErrNone);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(modules[0].serialNumber, kSerial);
        EXPECT_EQ(modules[0].model, 0x13);
        sendIn({static_cast<uint8_t>(round)});
    }
    stop = true;
    aStream_Interrupt(stream);
    reader.join();
}

// A host stack that takes a cancel and never completes it: a transfer that timed out cannot
// hold its caller for ever. It fails within a bound, never as a success, and so does every
// later transfer of that stream; a stream opened afresh on the device moves bytes again.
struct LostCancel {
    const char* name;
    bool write;
    aErr expected;
};

void PrintTo(const LostCancel& lost, std::ostream* os) { *os << lost.name; }

class UsbLostCancel : public ::testing::TestWithParam<LostCancel> {
protected:
    static void onOut(const uint8_t* bytes, std::size_t length, void* reference)
    {
        auto* self = static_cast<UsbLostCancel*>(reference);
        std::lock_guard<std::mutex> lock(self->outMutex);
        self->out.insert(self->out.end(), bytes, bytes + length);
    }
    aErr transfer(aStream* stream)
    {
        uint8_t byte = 0x5A;
        return GetParam().write ? aStream_Write(stream, &byte, 1) : aStream_Read(stream, &byte, 1);
    }
    std::mutex outMutex;
    Bytes out;
};

TEST_P(UsbLostCancel, ATransferWhoseCancelNeverCompletesFailsWithinABound)
{
    const std::string problem = hxtest::useUsbBackend(UsbBackend::libusb);
    ASSERT_TRUE(problem.empty()) << problem;
    hxtest::EmulatedUsbPort port;
    ASSERT_TRUE(port.plug(kSerial, 0x13, kPacket, &UsbLostCancel::onOut, this));
    aStream* stream = nullptr;
    ASSERT_TRUE(hxtest::waitFor([&] { return aStream_CreateUSB(kSerial, &stream) == aErrNone; }));
    ASSERT_TRUE(port.loseCancels(true));
    if (GetParam().write) {
        ASSERT_TRUE(port.timeOutOutTransfers(1000));
    }

    std::atomic<bool> ended{false};
    aErr result = aErrNone;
    std::thread call([&] {
        result = transfer(stream);
        ended = true;
    });
    // Far above the few seconds that the transfer's time-out and the library's grace periods
    // add up to, for a loaded machine under a sanitizer.
    const bool endedInTime = hxtest::waitFor([&] { return ended.load(); }, 90s, 20ms);
    port.loseCancels(false);  // a wait with no bound of its own ends here, so the test can end
    call.join();
    ASSERT_TRUE(endedInTime) << "the transfer still waited for its cancel";
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(transfer(stream), GetParam().expected) << "a stream whose transfer was given up moved bytes";
    aStream_Destroy(&stream);

    ASSERT_TRUE(port.timeOutOutTransfers(0));
    ASSERT_TRUE(hxtest::waitFor([&] { return aStream_CreateUSB(kSerial, &stream) == aErrNone; }));
    const Bytes bytes{0x11, 0x22, 0x33};
    if (GetParam().write) {
        ASSERT_EQ(aStream_Write(stream, bytes.data(), bytes.size()), aErrNone);
        std::lock_guard<std::mutex> lock(outMutex);
        EXPECT_EQ(Bytes(out.end() - 3, out.end()), bytes);
    } else {
        port.sendIn(bytes.data(), bytes.size());
        Bytes got(bytes.size());
        EXPECT_EQ(aStream_Read(stream, got.data(), got.size()), aErrNone);
        EXPECT_EQ(got, bytes);
    }
    aStream_Destroy(&stream);
}

INSTANTIATE_TEST_SUITE_P(Libusb, UsbLostCancel,
                         ::testing::Values(LostCancel{"read", false, aErrIO}, LostCancel{"write", true, aErrWrite}),
                         [](const ::testing::TestParamInfo<LostCancel>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Backends, UsbStreamBackends, ::testing::Values(UsbBackend::memoryBus, UsbBackend::libusb),
                         hxtest::usbBackendName);

}  // namespace
