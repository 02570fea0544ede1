// The raw and packetized serial streams on real pseudo-terminals: the test holds the master
// end and speaks the wire protocol with its own CRC-8 and COBS.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "StreamChecks.h"
#include "TestSupport.h"
#include "aStream_Serial.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The test's own framing, written from the published definitions.
uint8_t peerCrc8(const Bytes& bytes) {
    // Shifts each byte in lowest bit first, starting from zero with no final XOR: whenever the
    // outgoing bit differs from the register's low bit, 0x8C is mixed in after the shift. The
    // expected value is pinned by the check-string test further down.
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = (crc ^ byte) & 0x01;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

// Each zero in the input ends a run and becomes a code byte of run length plus one. For example,
// {0x11, 0x00, 0x22} encodes as {0x02, 0x11, 0x02, 0x22}. A run of 254 non-zero bytes is flushed
// as code 0xFF without consuming a zero. The closing flush always adds one code byte, so short
// inputs grow by exactly one byte.
Bytes peerCobs(const Bytes& in) {
    Bytes out;
    Bytes run;
    auto flush = [&] {
        out.push_back(static_cast<uint8_t>(run.size() + 1));
        out.insert(out.end(), run.begin(), run.end());
        run.clear();
    };
    for (uint8_t byte : in) {
        if (byte == 0) {
            flush();
        } else {
            run.push_back(byte);
            if (run.size() == 254) flush();
        }
    }
    flush();
    return out;
}

// Builds a frame as image, then the CRC of the image alone, COBS-encoded, then a single zero
// delimiter. Since COBS leaves no zeros inside, the delimiter is the only zero on the wire for
// that frame.
Bytes peerFrame(const Bytes& image) {
    Bytes withCrc = image;
    withCrc.push_back(peerCrc8(image));
    Bytes frame = peerCobs(withCrc);
    frame.push_back(0);
    return frame;
}

// Sized first and filled in place: growing a two-byte vector draws a false -Warray-bounds from
// GCC 12 in optimised builds.
Bytes packetImage(uint8_t address, const Bytes& data) {
    // The layout is address, data length, data. For example, address 0x06 with {0x11, 0x00, 0x22}
    // gives {0x06, 0x03, 0x11, 0x00, 0x22}.
    Bytes image(2 + data.size());
    image[0] = address;
    image[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), image.begin() + 2);
    return image;
}

class PseudoTerminal : public ::testing::Test {
protected:
    // The test keeps the master end and the stream opens the slave by path. The master is made
    // non-blocking so that read and write there can never stall a test.
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        // The stream is destroyed before either end is closed, so its restore of the terminal
        // settings still finds an open device. A master already closed by a test is marked -1 and
        // skipped.
        if (stream) aStream_Destroy(&stream);
        if (master >= 0) close(master);
        close(slave);
    }
    void send(const Bytes& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads from the master end until `count` bytes came or the bound passed.
    Bytes receive(size_t count) {
        // Polls 50 ms at a time and stops once at least `count` bytes have arrived. If the bound
        // passes it returns fewer; if more bytes arrived it returns those too. In both cases the
        // caller's equality check fails.
        Bytes got;
        hxtest::waitFor([&] {
            pollfd poller{master, POLLIN, 0};
            if (poll(&poller, 1, 50) > 0) {
                uint8_t buffer[256];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) got.insert(got.end(), buffer, buffer + n);
            }
            return got.size() >= count;
        }, 10s, 1ms);
        return got;
    }
    void openPacketized() {
        // Baud index 6, which the settings test shows becomes 115200.
        ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    }
    // Reads single bytes until `wanted` data bytes came, counting aErrPacket results.
    Bytes readBytes(size_t wanted, int* packetErrors = nullptr) {
        // aErrNotReady only means keep trying. An aErrPacket is tolerated, and counted only when a
        // counter is given. Any other result is a failure, but the loop still runs to the
        // deadline.
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            uint8_t byte = 0;
            const aErr err = aStream_Read(stream, &byte, 1);
            if (err == aErrNone) got.push_back(byte);
            else if (err == aErrPacket && packetErrors) ++*packetErrors;
            else if (err != aErrNotReady && err != aErrPacket) ADD_FAILURE() << "read gave " << err;
        }
        return got;
    }

    int master = -1;
    int slave = -1;
    std::string path;
    aStream* stream = nullptr;
};

TEST(SerialPeer, CrcCheckValue) {
    const std::string check = "123456789";
    // The nine ASCII digits are the usual CRC check input, so the test's own CRC is checked before
    // it is used to judge the stream.
    EXPECT_EQ(peerCrc8(Bytes(check.begin(), check.end())), 0xA1);
}

// One argument set for opening a raw serial stream, with the result it must give.
struct OpenCase {
    const char* name;
    const char* port;  // nullptr: the pseudo-terminal
    // An index rather than a rate: 6 and 7 open, 8 is refused with aErrRange.
    uint32_t baud;
    // 0 and 1 are taken; 2 is refused with aErrMode, as is the same value for two stop bits.
    int sevenBits;
    int twoStopBits;
    aErr expected;
};

// Lets gtest print the case by name in failure messages.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class SerialOpen : public PseudoTerminal, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SerialOpen, RefusesBadArgumentsAndPorts) {
    const OpenCase& c = GetParam();
    // A null port means the slave end of this fixture's pseudo-terminal.
    const std::string port = c.port ? c.port : path;
    EXPECT_EQ(aStream_CreateSerial(port.c_str(), c.baud, 0, c.sevenBits, c.twoStopBits, &stream), c.expected);
    if (c.expected != aErrNone) {
        // A refused open must leave the output pointer null, so callers cannot mistake it for a
        // stream.
        EXPECT_EQ(stream, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialOpen,
                         ::testing::Values(OpenCase{"Opens", nullptr, 7, 0, 0, aErrNone},
                                           OpenCase{"BaudIndexEight", nullptr, 8, 0, 0, aErrRange},
                                           OpenCase{"SevenBitsTwo", nullptr, 6, 2, 0, aErrMode},
                                           OpenCase{"StopBitsTwo", nullptr, 6, 0, 2, aErrMode},
                                           OpenCase{"MissingPort", "/dev/no-such-port", 6, 0, 0, aErrIO},
                                           OpenCase{"NotATerminal", "/dev/null", 6, 0, 0, aErrIO}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PseudoTerminal, NullArgumentsAreRefused) {
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, 0, 0, 0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, nullptr), aErrParam);
    // The packetized variant checks its baud index too: 9 is out of range.
    EXPECT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 9, 0, 0, 0, &stream), aErrRange);
}

bool sameSettings(const termios& a, const termios& b) {
    // Only flags, speeds and control characters are compared, so fields of termios outside these
    // do not decide the result.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST_F(PseudoTerminal, SettingsAreRawWhileOpenAndRestoredAtClose) {
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Cooked settings are set first so that the stream's raw mode visibly clears them.
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 5;
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    // Read back after setting, because the driver need not keep every requested bit; the
    // comparison at close must use what it actually kept.
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    // The nonzero third argument is checked through INPCK below, and the nonzero last flag through
    // CSTOPB.
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 1, 0, 1, &stream), aErrNone);
    termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(during.c_iflag & (IXON | ICRNL));
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(during.c_iflag & INPCK);  // a pseudo-terminal keeps no parity bits of its own
    EXPECT_TRUE(during.c_cflag & CSTOPB);
    // VMIN of 0 lets a read return with no byte, which the raw read test relies on.
    EXPECT_EQ(during.c_cc[VMIN], 0);

    // Destroying the stream puts back the settings it found, including the 9600 baud and cooked
    // flags.
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(sameSettings(before, after));
}

TEST_F(PseudoTerminal, RawStreamCarriesEveryByteValueAndReadsReturnAtOnce) {
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    // Nothing has been sent, so the read must report aErrNotReady promptly rather than block.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // All 256 values include zero, carriage return and flow-control characters, which only a fully
    // raw line passes through unchanged in both directions.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(aStream_Write(stream, all.data(), all.size()), aErrNone);
    EXPECT_EQ(receive(all.size()), all);

    send(all);
    Bytes got;
    ASSERT_TRUE(hxtest::waitFor([&] {
        uint8_t in;
        while (aStream_Read(stream, &in, 1) == aErrNone) got.push_back(in);
        return got.size() >= all.size();
    }));
    EXPECT_EQ(got, all);
}

TEST_F(PseudoTerminal, RawStreamReportsAHungUpPort) {
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    // With the master gone the slave reads as hung up. Setting master to -1 keeps TearDown from
    // closing it twice.
    close(master);
    master = -1;
    uint8_t byte;
    // The raw stream reports the hang-up as aErrIO. The idle test below shows the packetized
    // stream keeps answering aErrNotReady in the same state.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
}

TEST_F(PseudoTerminal, PacketGoesOutFramed) {
    openPacketized();
    const Bytes image{0x02, 0x01, 0x05};
    ASSERT_EQ(aStream_Write(stream, image.data(), image.size()), aErrNone);
    // The image and its CRC 0xB4 form one zero-free run of four, so a single code 0x05 precedes
    // them and 0x00 ends the frame.
    EXPECT_EQ(receive(6), (Bytes{0x05, 0x02, 0x01, 0x05, 0xB4, 0x00}));
}

TEST_F(PseudoTerminal, SingleBytesGoUnframedAndNonPacketsAreRefused) {
    openPacketized();
    // A single byte is not treated as a packet and goes out as it is.
    ASSERT_EQ(aStream_Write(stream, "\x7E", 1), aErrNone);
    EXPECT_EQ(receive(1), (Bytes{0x7E}));
    const Bytes junk{0x02, 0x1F, 0x01};  // announces 31 data bytes
    // The length byte announces more data than a packet may hold, so the write is refused at once
    // instead of waiting for bytes that will not fit.
    EXPECT_EQ(aStream_Write(stream, junk.data(), junk.size()), aErrPacket);
    const Bytes image{0x02, 0x01, 0x05};  // the assembler starts afresh
    ASSERT_EQ(aStream_Write(stream, image.data(), image.size()), aErrNone);
    EXPECT_EQ(receive(6), peerFrame(image));
}

TEST_F(PseudoTerminal, PacketsOfEverySizeMatchTheTestsOwnFraming) {
    openPacketized();
    std::mt19937 random(7);
    Bytes pooled;
    Bytes expected;
    // Sizes 0 through 28 cover every legal data length. About a quarter of the data bytes are
    // zero, to exercise COBS code placement.
    for (uint8_t size = 0; size <= 28; ++size) {
        Bytes data(size);
        for (auto& byte : data) byte = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
        // Addresses cycle through even values 2 to 16.
        const Bytes image = packetImage(static_cast<uint8_t>(2 + 2 * (size % 8)), data);
        pooled.insert(pooled.end(), image.begin(), image.end());
        const Bytes frame = peerFrame(image);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // One pooled block, split mid-packet: the tail waits in the assembler for the next call.
    const size_t split = 17;
    // Images of sizes 0 to 3 take 2, 3, 4 and 5 bytes, ending at offset 14. Offset 17 therefore
    // falls inside the fifth image (offsets 14 to 19), three bytes into it.
    ASSERT_EQ(aStream_Write(stream, pooled.data(), split), aErrNone);
    ASSERT_EQ(aStream_Write(stream, pooled.data() + split, pooled.size() - split), aErrNone);
    EXPECT_EQ(receive(expected.size()), expected);
}

TEST_F(PseudoTerminal, GoodFrameIsDeliveredFromTheFirstRead) {
    openPacketized();
    const Bytes image = packetImage(0x06, {0x11, 0x00, 0x22});
    send(peerFrame(image));
    uint8_t byte = 0;
    ASSERT_TRUE(hxtest::waitFor([&] {
        // Waiting until the slave is readable ensures the frame has reached the port before the
        // first read.
        pollfd poller{slave, POLLIN, 0};
        return poll(&poller, 1, 0) > 0;
    }));
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);  // no aErrNotReady in between
    EXPECT_EQ(byte, 0x06);
    Bytes rest(image.size() - 1);
    // The remaining four bytes come from the same decoded frame in one call.
    ASSERT_EQ(aStream_Read(stream, rest.data(), rest.size()), aErrNone);
    EXPECT_EQ(rest, Bytes(image.begin() + 1, image.end()));
}

// The rest of a decoded frame is there to take without a read of the port; the next frame,
// already written by the peer, is not taken so.
TEST_F(PseudoTerminal, BufferedReadsTakeTheRestOfADecodedFrameOnly) {
    openPacketized();
    const Bytes first = packetImage(0x06, {0x11, 0x00, 0x22}), second = packetImage(0x04, {0x33});
    Bytes frames = peerFrame(first);
    const Bytes next = peerFrame(second);
    frames.insert(frames.end(), next.begin(), next.end());
    send(frames);
    uint8_t byte = 0;
    // Bytes are waiting on the port, but a buffered read does not read the port, so nothing is
    // decoded yet.
    EXPECT_EQ(aStream_ReadBuffered(stream, &byte), aErrNotReady);  // nothing decoded yet
    ASSERT_EQ(aStream_ReadWithin(stream, &byte, 5000), aErrNone);
    Bytes got{byte};
    while (aStream_ReadBuffered(stream, &byte) == aErrNone) got.push_back(byte);
    EXPECT_EQ(got, first);
    // The second frame is already on the wire, but only a read that goes to the port reaches it.
    ASSERT_EQ(aStream_ReadWithin(stream, &byte, 5000), aErrNone);
    EXPECT_EQ(byte, second[0]);
}

TEST_F(PseudoTerminal, FullSizePacketIsReceivedWhole) {
    openPacketized();
    Bytes data(28);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes image = packetImage(0x08, data);
    // The image is 30 bytes, plus the CRC makes 31, plus one COBS code makes 32, plus the
    // delimiter makes 33. This holds even if the CRC is zero, since that zero is replaced by a
    // code byte.
    ASSERT_EQ(peerFrame(image).size(), 33u);  // 32 bytes before the delimiter
    send(peerFrame(image));
    int packetErrors = 0;
    EXPECT_EQ(readBytes(image.size(), &packetErrors), image);
    EXPECT_EQ(packetErrors, 0);
}

struct DamageCase {
    const char* name;
    // Takes a good frame and returns the damaged bytes to put on the wire in its place.
    Bytes (*damage)(Bytes frame);
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class CorruptFrame : public PseudoTerminal, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CorruptFrame, CostsExactlyItsPacket) {
    openPacketized();
    const Bytes first = packetImage(0x02, {0x01, 0x02});
    const Bytes lost = packetImage(0x04, {0x03, 0x04, 0x05});
    const Bytes last = packetImage(0x06, {0x07});
    Bytes wire = peerFrame(first);
    const Bytes bad = GetParam().damage(peerFrame(lost));
    wire.insert(wire.end(), bad.begin(), bad.end());
    const Bytes good = peerFrame(last);
    wire.insert(wire.end(), good.begin(), good.end());
    send(wire);
    int packetErrors = 0;
    Bytes expected = first;
    expected.insert(expected.end(), last.begin(), last.end());
    // The frames on each side of the damaged one must arrive intact, with exactly one aErrPacket
    // for the lost packet.
    EXPECT_EQ(readBytes(expected.size(), &packetErrors), expected);
    EXPECT_EQ(packetErrors, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, CorruptFrame,
    ::testing::Values(
        DamageCase{"WrongCrc", [](Bytes frame) { frame[frame.size() - 2] ^= 0x40; return frame; }},
        DamageCase{"WrongLength", [](Bytes frame) { frame[2] = 0x09; return frame; }},
        DamageCase{"BadCobsCode", [](Bytes frame) { frame[0] = 0x30; return frame; }},
        DamageCase{"Overlong", [](Bytes frame) {
            // The delimiter is dropped and 40 more non-zero bytes are added before a new one. The
            // frame is then longer than any packet, and the receiver must still resynchronise at
            // that delimiter.
            Bytes longer(frame.begin(), frame.end() - 1);
            longer.insert(longer.end(), 40, 0x55);
            longer.push_back(0);
            return longer;
        }}),
    [](const auto& info) { return info.param.name; });

TEST_F(PseudoTerminal, InterruptEndsAWaitingPacketizedReadAtOnce) {
    openPacketized();
    // After the interrupted wait, the stream must still deliver a frame normally.
    hxtest::expectInterruptEndsAWaitingRead(stream);
    const Bytes image = packetImage(0x06, {0x11});
    send(peerFrame(image));
    EXPECT_EQ(readBytes(image.size()), image);
}

TEST_F(PseudoTerminal, BoundedPacketizedReadWaitsItsOwnTime) {
    openPacketized();
    const Bytes image = packetImage(0x06, {0x11});
    // The helper is given the first byte it should see and the action that sends it.
    hxtest::expectReadWithinKeepsItsBound(stream, image[0], [&] { send(peerFrame(image)); });
}

TEST_F(PseudoTerminal, RawStreamHasNoBoundedRead) {
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    uint8_t byte = 0;
    // The raw stream has no bounded read: it says so, and a call anyway gives aErrMode.
    EXPECT_FALSE(aStream_CanReadWithin(stream));
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 10), aErrMode);
}

// An idle packetized stream read in a loop waits in the system, it does not spin; nor does one
// whose other end has hung up.
class IdlePacketized : public PseudoTerminal, public ::testing::WithParamInterface<bool> {};

TEST_P(IdlePacketized, CostsNoCpu) {
    openPacketized();
    // The true parameter closes the master first, so the same loop runs against a hung-up port.
    if (GetParam()) {
        close(master);
        master = -1;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = hxtest::processCpuTime();
    while (std::chrono::steady_clock::now() - wallStart < 1s) {
        uint8_t byte;
        // Unlike the raw stream, a hung-up packetized stream keeps answering aErrNotReady.
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    }
    const auto cpu = hxtest::processCpuTime() - cpuStart;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallStart);
    // CPU time under a quarter of the wall time means the reads waited in the system rather than
    // looping.
    EXPECT_LT(cpu.count(), wall.count() / 4) << "cpu " << cpu.count() << " us over " << wall.count() << " us";
}

INSTANTIATE_TEST_SUITE_P(Ends, IdlePacketized, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HungUp" : "Quiet"; });

}  // namespace
