// The USB stream's logic through the in-memory bus: transfers handed out byte by byte, OUT
// chunking, the read time-out, and the outcomes of opening.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "StreamChecks.h"
#include "aStream_USB.h"
#include "aUSBBus.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;

class UsbStream : public ::testing::Test {
protected:
    // The ASSERT stops the test before it touches a bus that could not be switched to the
    // in-memory backend.
    void SetUp() override { ASSERT_EQ(aUSBBus_SelectBackend(aUSBBackendMemory), aErrNone); }
    // The stream is destroyed before its device is unplugged. The null checks skip anything a test
    // never created or released itself. The bus is then set to the libusb backend whatever it was
    // before.
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
        if (device) aUSBBus_Unplug(&device);
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    // Plugs a device with serial kSerial and the given IN and OUT endpoint sizes, then opens a
    // stream on it by serial number. A successful open must leave the bus reporting the device as
    // open.
    void plugAndOpen(uint16_t inSize = 64, uint16_t outSize = 64) {
        device = aUSBBus_Plug(kSerial, 0x13, inSize, outSize);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
        EXPECT_TRUE(aUSBBus_IsOpen(device));
    }
    // Drains the OUT transfers the stream has queued on the device, one vector per transfer and
    // trimmed to its real length. Each transfer gets a 4096-byte buffer, more than any pipe size
    // used here.
    std::vector<Bytes> outTransfers() {
        std::vector<Bytes> transfers;
        for (;;) {
            Bytes buffer(4096);
            size_t length = 0;
            if (aUSBBus_ReceiveOut(device, buffer.data(), buffer.size(), &length, 0) != aErrNone) return transfers;
            buffer.resize(length);
            transfers.push_back(buffer);
        }
    }
    aUSBBusDevice* device = nullptr;
    aStream* stream = nullptr;
};

TEST_F(UsbStream, OneInTransferIsHandedOutByteByByte) {
    plugAndOpen();
    const Bytes first{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(aUSBBus_SendIn(device, first.data(), first.size()), aErrNone);
    // Eight reads from the one transfer: had any of them started another transfer, it would
    // have found none queued and timed out.
    for (uint8_t expected : first) {
        uint8_t byte = 0;
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
        EXPECT_EQ(byte, expected);
    }
    // This transfer is queued only after the first one is used up, so the 2-byte read can succeed
    // only by taking a new transfer.
    const Bytes second{9, 10};
    ASSERT_EQ(aUSBBus_SendIn(device, second.data(), second.size()), aErrNone);
    Bytes rest(2);
    ASSERT_EQ(aStream_Read(stream, rest.data(), rest.size()), aErrNone);  // the ninth read takes a new transfer
    EXPECT_EQ(rest, second);
}

// A read with nothing queued must return aErrNotReady and not block forever. The 900 ms floor
// shows it really waited. The 10 s ceiling only catches a hang and leaves room for a slow machine.
TEST_F(UsbStream, ReadWithoutDataTimesOutAfterAboutASecond) {
    plugAndOpen();
    uint8_t byte;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);
}

// A stop interrupts a read that waits for the device, rather than sitting out its time-out;
// an interrupt with no read waiting ends the next one.
TEST_F(UsbStream, AnInterruptEndsAWaitingReadAtOnce) {
    plugAndOpen();
    hxtest::expectInterruptEndsAWaitingRead(stream);
    // No read is waiting here, so the interrupt stays pending and ends the next read with
    // aErrNotReady. That read gets no byte, even though none was queued anyway.
    EXPECT_EQ(aStream_Interrupt(stream), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    // Then reads take bytes again.
    const Bytes sent{6, 0};
    ASSERT_EQ(aUSBBus_SendIn(device, sent.data(), sent.size()), aErrNone);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 6);
}

TEST_F(UsbStream, ZeroLengthTransferIsNotReady) {
    plugAndOpen();
    // An empty IN transfer queued ahead of real data makes the first read return aErrNotReady.
    // That read does not skip ahead to the next transfer. The next read then takes 0x42 from the
    // second transfer.
    ASSERT_EQ(aUSBBus_SendIn(device, nullptr, 0), aErrNone);
    const uint8_t after = 0x42;
    ASSERT_EQ(aUSBBus_SendIn(device, &after, 1), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x42);
}

// One chunking case: outSize is the OUT endpoint size, count the bytes written in one
// aStream_Write, and chunks the transfer sizes expected in order.
struct ChunkCase {
    const char* name;
    uint16_t outSize;
    size_t count;
    std::vector<size_t> chunks;
};

// Lets gtest print a failing case by its name and not as raw fields.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class UsbChunks : public UsbStream, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(UsbChunks, BlockGoesAsTheseTransfers) {
    const ChunkCase& c = GetParam();
    plugAndOpen(64, c.outSize);
    Bytes block(c.count);
    // A pattern that changes from byte to byte, so a dropped or reordered chunk shows up in the
    // joined comparison. For example i = 20 gives 260, stored as 4.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    const auto transfers = outTransfers();
    std::vector<size_t> sizes;
    Bytes joined;
    for (const Bytes& transfer : transfers) {
        sizes.push_back(transfer.size());
        joined.insert(joined.end(), transfer.begin(), transfer.end());
    }
    // The sizes pin down how the block was split, and joined proves no byte was lost, repeated or
    // reordered across transfers.
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, block);
}

// Builds times copies of size followed by one last size. For example repeated(511, 8, 8) gives
// eight 511s and an 8, totalling 4096.
std::vector<size_t> repeated(size_t size, size_t times, size_t last) {
    std::vector<size_t> sizes(times, size);
    sizes.push_back(last);
    return sizes;
}

// On the 512-byte pipe the expected transfers are 511 bytes, so 1024 bytes go as 511 + 511 + 2 and
// exactly 512 as 511 + 1. On the 64-byte pipe they are full 64-byte packets, so 700 bytes go as
// ten of 64 and then 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbChunks,
    ::testing::Values(ChunkCase{"PacketOnSmallPipe", 64, 30, {30}},
                      ChunkCase{"KilobyteOn512Pipe", 512, 1024, {511, 511, 2}},
                      ChunkCase{"PooledBufferOn512Pipe", 512, 4096, repeated(511, 8, 8)},
                      ChunkCase{"ExactlyOnePipeSize", 512, 512, {511, 1}},
                      ChunkCase{"MoreThanTenChunks", 64, 700, repeated(64, 10, 60)}),
    [](const auto& info) { return info.param.name; });

// Nine injected failures still end in one delivered transfer. Ten make the write return aErrWrite
// with nothing delivered. This places the retry limit between nine and ten failed attempts.
TEST_F(UsbStream, FailedOutTransfersAreRetriedUpToTheLimit) {
    plugAndOpen();
    const Bytes packet{2, 1, 5};
    ASSERT_EQ(aUSBBus_FailOutTransfers(device, 9), aErrNone);
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(outTransfers(), std::vector<Bytes>{packet});
    ASSERT_EQ(aUSBBus_FailOutTransfers(device, 10), aErrNone);
    EXPECT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrWrite);
    EXPECT_TRUE(outTransfers().empty());
}

// Here the stall passed true comes before a read and the one passed false before a write. A
// clearable stall is cleared and the transfer still delivers the same bytes.
TEST_F(UsbStream, StalledEndpointsAreClearedAndTheTransferTriedAgain) {
    plugAndOpen();
    const Bytes in{2, 1, 7};
    ASSERT_EQ(aUSBBus_SendIn(device, in.data(), in.size()), aErrNone);
    ASSERT_EQ(aUSBBus_StallEndpoint(device, true, aUSBBusStallClearable), aErrNone);
    uint8_t read[3] = {};
    ASSERT_EQ(aStream_Read(stream, read, sizeof read), aErrNone);
    EXPECT_EQ(Bytes(read, read + 3), in);
    ASSERT_EQ(aUSBBus_StallEndpoint(device, false, aUSBBusStallClearable), aErrNone);
    ASSERT_EQ(aStream_Write(stream, in.data(), in.size()), aErrNone);
    EXPECT_EQ(outTransfers(), std::vector<Bytes>{in});
    // A halt that will not clear stays an error.
    ASSERT_EQ(aUSBBus_StallEndpoint(device, true, aUSBBusStallStuck), aErrNone);
    EXPECT_EQ(aStream_Read(stream, read, 1), aErrIO);
}

// Records OUT transfers; after the first one the device refuses the next ten.
struct CutAfterFirst {
    // Set by the test before the handler is installed, because handle needs it to inject the
    // failures.
    aUSBBusDevice* device = nullptr;
    // Both handle and all lock this, so the recorded transfers can be read while the handler may
    // still be called.
    std::mutex mutex;
    std::vector<Bytes> transfers;
    static void handle(const uint8_t* bytes, size_t length, void* reference) {
        auto* self = static_cast<CutAfterFirst*>(reference);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->transfers.emplace_back(bytes, bytes + length);
        // Ten failures follow the first transfer: the count that, as the retry test shows, makes a
        // transfer give up.
        if (self->transfers.size() == 1) aUSBBus_FailOutTransfers(self->device, 10);
    }
    Bytes all() {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes joined;
        for (const Bytes& transfer : transfers) joined.insert(joined.end(), transfer.begin(), transfer.end());
        return joined;
    }
};

// The 100-byte write fails after its first 64-byte transfer. The next write must first send the 36
// bytes left over, so the recorded bytes end up as the whole first block followed by the 3 new
// bytes.
TEST_F(UsbStream, BlockCutShortIsCompletedBeforeTheNextOne) {
    plugAndOpen();
    CutAfterFirst cut;
    cut.device = device;
    ASSERT_EQ(aUSBBus_SetOutHandler(device, &CutAfterFirst::handle, &cut), aErrNone);
    Bytes pooled(100);
    for (size_t i = 0; i < pooled.size(); ++i) pooled[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(aStream_Write(stream, pooled.data(), pooled.size()), aErrWrite);
    EXPECT_EQ(cut.all(), Bytes(pooled.begin(), pooled.begin() + 64));
    const Bytes next{2, 1, 9};
    ASSERT_EQ(aStream_Write(stream, next.data(), next.size()), aErrNone);
    Bytes expected = pooled;
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(cut.all(), expected);
    // The handler is removed before cut goes out of scope, so the device keeps no pointer to a
    // destroyed local.
    aUSBBus_SetOutHandler(device, nullptr, nullptr);
}

TEST_F(UsbStream, OutHandlerReceivesEveryTransfer) {
    plugAndOpen(64, 512);
    struct Seen {
        std::mutex mutex;
        std::vector<size_t> sizes;
    } seen;
    ASSERT_EQ(aUSBBus_SetOutHandler(device, [](const uint8_t*, size_t length, void* reference) {
        auto* s = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->sizes.push_back(length);
    }, &seen), aErrNone);
    const Bytes block(1024, 7);
    ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The handler sees the same 511/511/2 split that the chunk case KilobyteOn512Pipe expects from
    // the queue.
    EXPECT_EQ(seen.sizes, (std::vector<size_t>{511, 511, 2}));
}

// Each OUT transfer is echoed back as an IN transfer. A writer thread sends 200 three-byte packets
// while this thread reads 3 bytes at a time. Reads that time out just loop until 600 bytes have
// arrived or 20 s have passed.
TEST_F(UsbStream, ReaderAndWriterRunTogether) {
    plugAndOpen(64, 64);
    // The device echoes every OUT transfer as an IN transfer.
    ASSERT_EQ(aUSBBus_SetOutHandler(device, [](const uint8_t* bytes, size_t length, void* reference) {
        aUSBBus_SendIn(static_cast<aUSBBusDevice*>(reference), bytes, length);
    }, device), aErrNone);
    constexpr int kPackets = 200;
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const uint8_t image[3] = {2, 1, static_cast<uint8_t>(i)};
            EXPECT_EQ(aStream_Write(stream, image, sizeof image), aErrNone);
        }
    });
    Bytes echoed;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (echoed.size() < 3u * kPackets && std::chrono::steady_clock::now() < deadline) {
        uint8_t image[3];
        if (aStream_Read(stream, image, sizeof image) == aErrNone) echoed.insert(echoed.end(), image, image + 3);
    }
    writer.join();
    ASSERT_EQ(echoed.size(), 3u * kPackets);
    // The third byte of each packet is its index, so order is checked too. For example packet 5
    // sits at echoed[17].
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(echoed[3 * i + 2], static_cast<uint8_t>(i));
}

// Once the device is gone, reads and writes report aErrIO, yet the stream can still be destroyed
// without error.
TEST_F(UsbStream, UnpluggedDeviceGivesIOErrors) {
    plugAndOpen();
    ASSERT_EQ(aUSBBus_Unplug(&device), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Write(stream, "ab", 2), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(UsbStream, DestroyReleasesTheDevice) {
    plugAndOpen();
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_FALSE(aUSBBus_IsOpen(device));
    // Reopening the same serial succeeds, unlike the aErrBusy case while the first stream is still
    // open.
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
}

// One opening case: endpoint sizes of 0 make the device lack that bulk endpoint, held marks the
// device as taken by another program, and serial is what the stream asks for.
struct OpenCase {
    const char* name;
    uint16_t inSize;
    uint16_t outSize;
    bool held;
    uint32_t serial;
    aErr expected;
    aUSBBusStall inStall = aUSBBusStallNone;  // a halt the device has when it is opened
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class UsbOpen : public UsbStream, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(UsbOpen, Outcome) {
    const OpenCase& c = GetParam();
    // The device always uses kSerial, so a case passing another serial finds nothing.
    device = aUSBBus_Plug(kSerial, 0x13, c.inSize, c.outSize);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(aUSBBus_SetHeld(device, c.held), aErrNone);
    ASSERT_EQ(aUSBBus_StallEndpoint(device, true, c.inStall), aErrNone);
    EXPECT_EQ(aStream_CreateUSB(c.serial, &stream), c.expected);
    // The stream pointer is filled and the device left open exactly when opening succeeds.
    EXPECT_EQ(stream != nullptr, c.expected == aErrNone);
    EXPECT_EQ(aUSBBus_IsOpen(device), c.expected == aErrNone);
}

// A halt that can be cleared still lets the open succeed; a stuck one makes it fail as
// aErrInitialization, like a missing endpoint.
INSTANTIATE_TEST_SUITE_P(Cases, UsbOpen,
                         ::testing::Values(OpenCase{"Opens", 64, 64, false, kSerial, aErrNone},
                                           OpenCase{"HeldByAnotherProgram", 64, 64, true, kSerial, aErrBusy},
                                           OpenCase{"NoSuchSerialNumber", 64, 64, false, 0x12345678, aErrNotFound},
                                           OpenCase{"NoBulkIn", 0, 64, false, kSerial, aErrInitialization},
                                           OpenCase{"NoBulkOut", 64, 0, false, kSerial, aErrInitialization},
                                           OpenCase{"HaltLeftByAnEarlierHost", 64, 64, false, kSerial, aErrNone,
                                                    aUSBBusStallClearable},
                                           OpenCase{"PipeThatCannotBeReset", 64, 64, false, kSerial,
                                                    aErrInitialization, aUSBBusStallStuck}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UsbStream, SecondOpenOfOneDeviceIsBusy) {
    plugAndOpen();
    aStream* second = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
    EXPECT_EQ(second, nullptr);
    // A null output pointer is rejected as aErrParam.
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
}

TEST_F(UsbStream, BusListsItsDevices) {
    device = aUSBBus_Plug(kSerial, 0x13, 64, 64);
    aUSBBusDevice* other = aUSBBus_Plug(0x00000042, 0x21, 64, 64);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(aUSBBus_Plug(kSerial, 0x13, 64, 64), nullptr);  // one device per serial number
    aUSBDeviceInfo found[4];
    size_t count = 0;
    ASSERT_EQ(aUSBBus_ListDevices(found, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);  // in plug order
    EXPECT_EQ(found[0].serialNumber, kSerial);
    EXPECT_EQ(found[1].serialNumber, 0x42u);
    // The model reported is the second argument given to aUSBBus_Plug.
    EXPECT_EQ(found[1].model, 0x21);
    aUSBBus_Unplug(&other);
    // 65 bytes do not fit the 64-byte IN endpoint, so the bus refuses them with aErrSize.
    EXPECT_EQ(aUSBBus_SendIn(device, Bytes(65).data(), 65), aErrSize);
}

}  // namespace
