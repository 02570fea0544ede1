// The simulator's resident upgrade loader and its router, driven with packets this test writes
// byte by byte over a real TCP connection on loopback and over the in-memory USB bus: the
// flash it fills, each of its faults, what LOAD and REBOOT do to its link, and the modules on
// a router's I2C bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "SimHostLink.h"

using namespace simhost;

namespace {

// Short names for the simulated module's serial number and link address; the tests that reconnect
// by serial number or address the router's own module use these.
constexpr uint32_t kSerial = kSimSerial;
constexpr uint8_t kAddress = kSimAddress;
// First data byte of every loader request and reply in this file; the second byte picks the
// operation (0 INIT, 1 DATA, 2 LOAD, 3 PREPARE, 4 SUM, 5 WRITE, 6 REBOOT, as the helpers and tests
// below use them).
constexpr uint8_t kUpgrade = 0x5F;
// Second byte of the status reply that PREPARE, SUM and WRITE all get; its third byte is the
// status, 0 meaning done.
constexpr uint8_t kStatusReply = 7;

// The sum the loader's SUM reply must match: bytes added as unsigned values into a 32-bit total,
// e.g. {0xFF, 0xFF, 0x01} gives 0x1FF.
uint32_t byteSum(const Bytes& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), uint32_t{0});
}

// Deterministic filler whose seed shifts every byte, so blocks written over each other can be told
// apart; the i >> 8 term keeps byte 256 from repeating byte 0. Example: seed 1 gives 13, 20, 27
// for the first three bytes.
Bytes patternBytes(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

// The string's characters as bytes, without a terminating zero, as the firmware text the simulator
// scans for its version tag.
Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// What sha256sum makes of the bytes.
std::string sha256sum(const Bytes& bytes)
{
    // The digest is the first 64 characters of sha256sum's output; if the run prints nothing, the
    // result is empty and any comparison with the simulator's answer fails.
    hxtest::TempDir dir;
    hxtest::writeFile(dir / "image", std::string(bytes.begin(), bytes.end()));
    hxtest::RunResult result = hxtest::run({"/usr/bin/sha256sum", dir / "image"});
    return result.out.substr(0, 64);
}

// A packetized serial line on the simulator's pseudo-terminal. The framing is the simulator's
// own (checked against the library elsewhere); here only what crosses it matters.
class SerialHost : public Host {
public:
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal, and raw mode stops
    // the line discipline from echoing or translating bytes inside frames. A failed open leaves
    // fd_ at -1, so write returns false and readByte times out.
    explicit SerialHost(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~SerialHost() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Takes a packet image laid out as address, length, data (as ueiDataPackets builds it), drops
    // the length byte, since the simulator's framing carries the data without it, and succeeds
    // only if the whole frame goes out in one write.
    bool write(const Bytes& image) override
    {
        Bytes frame = encodeFrame(SimPacket{image[0], Bytes(image.begin() + 2, image.end())});
        return fd_ >= 0 && ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

    // Turns frames arriving on the line back into a stream of packet images, one byte per call.
    // Bytes already decoded are served first; the line is read only when they run out, and the
    // deadline is fixed once so several polls together wait no longer than wait.
    std::optional<uint8_t> readByte(std::chrono::milliseconds wait) override
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (at_ == images_.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A deadline already passed, a poll timeout or a poll error all end the wait with no
            // byte.
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            uint8_t chunk[256];
            // A failed read yields no bytes and the loop polls again until the deadline; a frame
            // split across reads stays half-parsed in parser_ until its rest arrives.
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            for (ssize_t i = 0; i < n; ++i)
                if (std::optional<SimPacket> packet = parser_.feed(chunk[i])) {
                    Bytes image = packet->image();
                    images_.insert(images_.end(), image.begin(), image.end());
                }
        }
        return images_[at_++];
    }

    // A serial line cannot drop, so the host never sees the module go; a rebooting module only
    // falls silent.
    bool gone() const override { return false; }

private:
    int fd_ = -1;
    // Keeps the state of a partly received frame between reads.
    FramePacketParser parser_;
    // Every image decoded so far, concatenated; at_ is the index of the next byte readByte hands
    // out, so both only grow.
    Bytes images_;
    std::size_t at_ = 0;
};

// ---- the exchange, as a host speaks it ----

Bytes prepareRequest(uint32_t address, uint8_t flags = 0)
{
    // PREPARE: flags, then the block's start address big-endian, e.g. 0x8000 gives {0x5F, 3, 0, 0,
    // 0, 0x80, 0}. Flag 1 is what LoaderBlocksStayInLoaderRamAndLoadIsAnswered uses to send a
    // block to loader RAM.
    return {kUpgrade, 3, flags, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

Bytes writeRequest(std::size_t count)
{
    // WRITE: the number of chunk bytes to commit as a 16-bit big-endian count, e.g. 1004 gives
    // 0x03, 0xEC.
    return {kUpgrade, 5, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// Sends the bytes as DATA packets of at most 26 bytes; false at the first wrong count.
bool sendData(Host& host, const Bytes& bytes)
{
    // Each DATA reply echoes the operation and carries in its third byte how many bytes were
    // taken; 40 bytes go as 26 and 14. Empty input sends nothing and succeeds, which the sum test
    // relies on.
    for (std::size_t at = 0; at < bytes.size(); at += 26) {
        const std::size_t count = std::min<std::size_t>(26, bytes.size() - at);
        Bytes request{kUpgrade, 1};
        request.insert(request.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + count));
        std::optional<Packet> reply = host.ask(request, {kUpgrade, 1});
        // A short count means the loader did not take those bytes; the caller must resend rather
        // than carry on.
        if (!reply || reply->data.size() < 3 || reply->data[2] != count)
            return false;
    }
    return true;
}

// The byte sequence of a UEI set of option 10, 24 content bytes a packet, each a packet image.
std::vector<Bytes> ueiDataPackets(const Bytes& content, uint8_t address = kAddress)
{
    // Each image is address, length, then 0x5F, 0x8A, 0x20, up to 24 content bytes and a sequence
    // byte whose low seven bits count from 0 and whose top bit says more follow. The do-while
    // yields one packet even for empty content; 500 bytes give 21 packets, the last holding 20
    // bytes.
    std::vector<Bytes> images;
    std::size_t at = 0;
    uint8_t sequence = 0;
    do {
        const std::size_t count = std::min<std::size_t>(24, content.size() - at);
        Bytes data{kUpgrade, 0x8A, 0x20};
        data.insert(data.end(), content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(at + count));
        at += count;
        data.push_back(static_cast<uint8_t>((sequence++ & 0x7F) | (at < content.size() ? 0x80 : 0)));
        // The length byte counts the data after it: 3 header bytes, the content and the sequence
        // byte, 28 for a full packet.
        Bytes image{address, static_cast<uint8_t>(data.size())};
        image.insert(image.end(), data.begin(), data.end());
        images.push_back(image);
    } while (at < content.size());
    return images;
}

std::optional<uint32_t> askSum(Host& host)
{
    // The reply must hold status 0 and a four-byte big-endian sum at bytes 3 to 6; a nonzero
    // status or a short reply gives no value, which then compares unequal to any expected sum.
    std::optional<Packet> reply = host.ask({kUpgrade, 4}, {kUpgrade, kStatusReply});
    if (!reply || reply->data.size() < 7 || reply->data[2] != 0)
        return std::nullopt;
    return bigEndian(reply->data, 3, 4);
}

std::optional<uint8_t> writeStatus(Host& host, std::size_t count)
{
    // Returns the raw status so tests can expect particular refusals (3 for an injected write
    // fault, 7 with no block); no reply gives no value.
    std::optional<Packet> reply = host.ask(writeRequest(count), {kUpgrade, kStatusReply});
    if (!reply || reply->data.size() < 3)
        return std::nullopt;
    return reply->data[2];
}

// PREPARE, then chunks of the block size, each with its SUM and WRITE.
void writeBlock(Host& host, uint32_t address, const Bytes& code)
{
    // The PREPARE reply is exactly five bytes: the two operation bytes, status, and the loader's
    // block size in two big-endian bytes. Fatal assertions here end only this helper, not the
    // calling test.
    std::optional<Packet> prepared = host.ask(prepareRequest(address), {kUpgrade, kStatusReply});
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->data.size(), 5u);
    ASSERT_EQ(prepared->data[2], 0);
    const std::size_t blockSize = bigEndian(prepared->data, 3, 2);
    // One chunk per block size, each sent, checked and committed before the next: 1004 bytes with
    // a block size of 512 go as 512 and 492.
    for (std::size_t at = 0; at < code.size(); at += blockSize) {
        Bytes chunk(code.begin() + static_cast<long>(at),
                    code.begin() + static_cast<long>(std::min(code.size(), at + blockSize)));
        ASSERT_TRUE(sendData(host, chunk));
        ASSERT_EQ(askSum(host), byteSum(chunk));
        ASSERT_EQ(writeStatus(host, chunk.size()), 0);
    }
}

std::optional<uint32_t> askSystem32(Host& host, uint8_t option, uint8_t address = kAddress)
{
    // Asks option n with {3, 0x40 | n, 0x20} and expects {3, n, status, four-byte value}; option 9
    // is the serial number and option 7 the firmware version as the tests read them.
    std::optional<Packet> reply = host.ask({3, static_cast<uint8_t>(0x40 | option), 0x20}, {3, option}, address);
    if (!reply || reply->data.size() != 7)
        return std::nullopt;
    return bigEndian(reply->data, 3, 4);
}

std::optional<uint32_t> askBuild(Host& host, uint8_t address = kAddress)
{
    // The build number sits in the four bytes after the two operation bytes of a six-byte reply.
    std::optional<Packet> reply = host.ask({73, 0xFF}, {73, 0xFF}, address);
    if (!reply || reply->data.size() != 6)
        return std::nullopt;
    return bigEndian(reply->data, 2, 4);
}

// Rebuilds the control's "flash" answer for the expected ranges: each as eight-digit hex start and
// exclusive end, e.g. 1004 bytes at 0x8000 give 00008000-000083EC, then the SHA-256 of all their
// bytes joined in order.
std::string flashDescription(const std::vector<std::pair<uint32_t, Bytes>>& ranges)
{
    std::string text = "ok";
    Bytes all;
    for (const auto& [address, bytes] : ranges) {
        char pair[32];
        std::snprintf(pair, sizeof pair, " %08X-%08X", address, static_cast<unsigned>(address + bytes.size()));
        text += pair;
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return text + " sha256=" + sha256sum(all);
}

// ---- a module behind TCP or USB ----

class LoaderOverWire : public ModuleOverWire {};

// Every LoaderOverWire test runs once over TCP and once over USB, with wireName naming the two
// instances.
INSTANTIATE_TEST_SUITE_P(Wires, LoaderOverWire, ::testing::Values(Wire::tcp, Wire::usb), wireName);

// The blocks are PREPAREd without flag 1, so they go to flash; the INIT reply carries 0x10000000,
// the same address that LoaderBlocksStayInLoaderRamAndLoadIsAnswered gives its loader block.
TEST_P(LoaderOverWire, WritesFirmwareBlocksIntoFlashChunkByChunk)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // A loader with no blocks of its own, started, then the firmware.
    std::optional<Packet> init = host->ask({kUpgrade, 0}, {kUpgrade, 0});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->address, kAddress);
    ASSERT_EQ(init->data.size(), 6u);
    EXPECT_EQ(bigEndian(init->data, 2, 4), 0x10000000u);
    ASSERT_TRUE(host->ask({kUpgrade, 2}, {kUpgrade, 2}));
    // 1004 bytes with a block size of 512: chunks of 512 and 492, each written after the other.
    const Bytes first = patternBytes(1004, 1), second = patternBytes(40, 2);
    writeBlock(*host, 0x8000, first);
    writeBlock(*host, 0x9000, second);
    EXPECT_EQ(ask("flash"), flashDescription({{0x8000, first}, {0x9000, second}}));
    // 0x83EA is 0x8000 + 1002, so the read covers the block's last two bytes and two bytes never
    // written, which read as 0xFF.
    EXPECT_EQ(ask("flash read 000083EA 4"), "ok " + toHex({first[1002], first[1003], 0xFF, 0xFF}));
    MemoryRanges ranges = module->flashRanges();
    EXPECT_EQ(ranges, (MemoryRanges{{0x8000, first}, {0x9000, second}}));
    EXPECT_EQ(ask("loaderram"), "ok empty");
    // data=41: the 512-byte chunk takes 20 DATA packets of at most 26 bytes, the 492-byte chunk 19
    // and the 40-byte block 2; three chunks give three sums and three writes.
    EXPECT_EQ(ask("loader stats"), "ok inits=1 prepares=2 data=41 datauei=0 sums=3 writes=3 loads=1 reboots=0");
    EXPECT_EQ(ask("flash clear"), "ok");
    EXPECT_EQ(ask("flash"), "ok empty");
}

TEST_P(LoaderOverWire, RewritingABlockReplacesItsBytesAndJoinsNeighbours)
{
    auto host = connect();
    ASSERT_TRUE(host);
    const Bytes low = patternBytes(100, 3), high = patternBytes(60, 4), overlap = patternBytes(30, 5);
    writeBlock(*host, 0x2000, low);
    // 100 bytes is 0x64, so the second block begins exactly where the first ends.
    writeBlock(*host, 0x2064, high);  // touches the first range's end
    writeBlock(*host, 0x2050, overlap);
    Bytes joined = low;
    joined.insert(joined.end(), high.begin(), high.end());
    // The overlap covers 0x2050 to 0x206E, across the join, so its bytes replace the tail of low
    // and the head of high.
    std::copy(overlap.begin(), overlap.end(), joined.begin() + 0x50);
    EXPECT_EQ(ask("flash"), flashDescription({{0x2000, joined}}));
}

// Writes that extend a range go into it in place; the others still join whatever they touch.
TEST_P(LoaderOverWire, WritesBetweenAndBeforeRangesJoinThemAll)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // Each block is 50 (0x32) bytes, so a ends at 0x3032 and c starts at 0x3064, leaving a gap of
    // exactly b.
    const Bytes a = patternBytes(50, 6), c = patternBytes(50, 7), b = patternBytes(50, 8), head = patternBytes(20, 9);
    writeBlock(*host, 0x3000, a);
    writeBlock(*host, 0x3064, c);
    writeBlock(*host, 0x3032, b);  // from a's end to c's start: all three become one
    writeBlock(*host, 0x2FF0, head);  // starts before the range and overlaps its first bytes
    Bytes joined = head;
    // head covers 0x2FF0 to 0x3004, so it replaces a's first four bytes.
    joined.insert(joined.end(), a.begin() + 4, a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(module->flashRanges(), (MemoryRanges{{0x2FF0, joined}}));
}

TEST_P(LoaderOverWire, SumsWrapAndRestartAfterEachCheck)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->ask(prepareRequest(0x100), {kUpgrade, kStatusReply}));
    struct Case {
        Bytes bytes;
        uint32_t sum;
    };
    // {} gives 0 only because each SUM restarts the total; 26 bytes of 0x80 make 0xD00.
    const Case cases[] = {{{0xFF, 0xFF, 0x01}, 0x1FF}, {{}, 0}, {Bytes(26, 0x80), 26 * 0x80}, {{0x00, 0x7F}, 0x7F}};
    for (const Case& c : cases) {
        ASSERT_TRUE(sendData(*host, c.bytes));
        EXPECT_EQ(askSum(*host), c.sum);
    }
}

TEST_P(LoaderOverWire, FaultsCountDownOnePerOccurrence)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // A 64-byte block size shows up in the refused PREPARE reply, whose last two bytes still carry
    // it.
    ask("loader blocksize 64");
    ask("loader fault prepare 9 1");
    std::optional<Packet> refused = host->ask(prepareRequest(0x4000), {kUpgrade, kStatusReply});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data, (Bytes{kUpgrade, kStatusReply, 9, 0, 64}));
    // No block was started, so there is nothing to write into.
    ASSERT_TRUE(sendData(*host, {1, 2, 3}));
    EXPECT_NE(writeStatus(*host, 3), 0);

    std::optional<Packet> prepared = host->ask(prepareRequest(0x4000), {kUpgrade, kStatusReply});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->data[2], 0);

    // A wrong count means the bytes were not taken: the host sends them again.
    ask("loader fault count 2");
    const Bytes data{10, 20, 30};
    // The first two replies report only 2 of the 3 bytes and the third reports all 3, so the fault
    // lasts for two DATA requests.
    for (uint8_t expected : {2, 2, 3}) {
        std::optional<Packet> reply = host->ask({kUpgrade, 1, 10, 20, 30}, {kUpgrade, 1});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->data[2], expected);
    }
    ask("loader fault sum 1");
    std::optional<Packet> wrongSum = host->ask({kUpgrade, 4}, {kUpgrade, kStatusReply});
    ASSERT_TRUE(wrongSum);
    // Even the faulty SUM restarts the total, so the resent bytes alone make the next sum.
    EXPECT_NE(bigEndian(wrongSum->data, 3, 4), byteSum(data));
    ASSERT_TRUE(sendData(*host, data));
    EXPECT_EQ(askSum(*host), byteSum(data));

    ask("loader fault write 3 1");
    EXPECT_EQ(writeStatus(*host, 3), 3);
    EXPECT_EQ(ask("flash"), "ok empty");
    // After the failed write the test sends the bytes again, and only these three end up in flash
    // at 0x4000.
    ASSERT_TRUE(sendData(*host, data));
    EXPECT_EQ(writeStatus(*host, 3), 0);
    EXPECT_EQ(ask("flash"), flashDescription({{0x4000, data}}));
}

TEST_P(LoaderOverWire, RefusesWritesItCannotHonour)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // More than the chunk holds, and a block running past the end of the address space.
    ASSERT_TRUE(host->ask(prepareRequest(0xFFFFFFF0), {kUpgrade, kStatusReply}));
    ASSERT_TRUE(sendData(*host, patternBytes(20, 6)));
    EXPECT_NE(writeStatus(*host, 21), 0);
    ASSERT_TRUE(sendData(*host, patternBytes(20, 6)));
    EXPECT_NE(writeStatus(*host, 20), 0);
    ASSERT_TRUE(sendData(*host, patternBytes(16, 6)));
    EXPECT_EQ(writeStatus(*host, 16), 0);
    // The control writes the range's end as 100000000, one past the last address.
    EXPECT_EQ(ask("flash").rfind("ok FFFFFFF0-100000000 sha256=", 0), 0u);
    // A PREPARE with two bytes where four address bytes belong must be refused.
    std::optional<Packet> shortPrepare = host->ask({kUpgrade, 3, 0, 1}, {kUpgrade, kStatusReply});
    ASSERT_TRUE(shortPrepare);
    EXPECT_NE(shortPrepare->data[2], 0);
}

TEST_P(LoaderOverWire, LoaderBlocksStayInLoaderRamAndLoadIsAnswered)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->ask({kUpgrade, 0}, {kUpgrade, 0}));
    const Bytes loader = patternBytes(300, 7);
    // Flag 1 sends this block to loader RAM at INIT's address; no WRITE follows, only DATA and
    // SUM.
    ASSERT_TRUE(host->ask(prepareRequest(0x10000000, 1), {kUpgrade, kStatusReply}));
    ASSERT_TRUE(sendData(*host, loader));
    EXPECT_EQ(askSum(*host), byteSum(loader));
    std::optional<Packet> started = host->ask({kUpgrade, 2}, {kUpgrade, 2});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->data, (Bytes{kUpgrade, 2}));
    EXPECT_EQ(ask("loaderram"), flashDescription({{0x10000000, loader}}));
    EXPECT_EQ(ask("flash"), "ok empty");
    // Once started, blocks go to flash again.
    writeBlock(*host, 0x8000, {1, 2, 3, 4});
    EXPECT_EQ(ask("flash"), flashDescription({{0x8000, {1, 2, 3, 4}}}));
    EXPECT_EQ(module->loader().loaderRam(), (MemoryRanges{{0x10000000, loader}}));
}

TEST_P(LoaderOverWire, SilentLoadLeavesTheLinkUp)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ask("loader load silent");
    ASSERT_TRUE(host->send(kAddress, {kUpgrade, 2}));
    // The echo asked after LOAD comes back first: LOAD was not answered.
    std::optional<Packet> next = host->ask({23, 0x42}, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, (Bytes{23, 0x42}));
    EXPECT_EQ(ask("loader stats").find("loads=1") != std::string::npos, true);
}

// After a restart on LOAD the module answers LOAD by itself, once a host has found it again
// and synchronised; under its own serial number or the loader's.
TEST_P(LoaderOverWire, RestartOnLoadReportsTheStartAfterTheHostIsBack)
{
    struct Case {
        const char* behaviour;
        uint32_t serialNumber;
    };
    // restart-own comes back under the module's serial number, restart-default under the loader's,
    // which the reconnect must name.
    for (const Case& c : {Case{"restart-own", kSerial}, Case{"restart-default", 0xDEADDEAD}}) {
        SCOPED_TRACE(c.behaviour);
        auto host = connect();
        ASSERT_TRUE(host);
        ask(std::string("loader load ") + c.behaviour);
        ASSERT_TRUE(host->send(kAddress, {kUpgrade, 2}));
        EXPECT_TRUE(host->awaitGone());
        host = reconnect(c.serialNumber);
        ASSERT_TRUE(host);
        // The empty packet to 0xAD is the synchronisation; the module answers it with an empty
        // packet from its own address, then sends the LOAD reply unasked.
        ASSERT_TRUE(host->send(0xAD, {}));
        std::optional<Packet> sync = host->receive();
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->address, kAddress);
        EXPECT_TRUE(sync->data.empty());
        std::optional<Packet> load = host->receive();
        ASSERT_TRUE(load);
        EXPECT_EQ(load->data, (Bytes{kUpgrade, 2}));
        EXPECT_EQ(askSystem32(*host, 9), c.serialNumber);
    }
}

TEST_P(LoaderOverWire, RebootDropsTheLinkAndComesBackRunningTheFlashedFirmware)
{
    ask("loader reboot-ms 3000");
    ask("loader load restart-default");
    auto host = connect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->send(kAddress, {kUpgrade, 2}));
    ASSERT_TRUE(host->awaitGone());
    host = reconnect(0xDEADDEAD);
    ASSERT_TRUE(host);

    // Of the two tags in the text the three-part one takes effect;
    // RebootWithoutATagKeepsTheVersionAndStayKeepsTheLink shows that a two-part tag alone is not
    // taken.
    Bytes firmware = textBytes("firmware code SIMFW:2.9 7; SIMFW:3.1.4 4242; more code");
    writeBlock(*host, 0x8000, firmware);
    ASSERT_TRUE(host->send(kAddress, {kUpgrade, 6}));
    ASSERT_TRUE(host->awaitGone());
    // Unreachable for the reboot time.
    EXPECT_FALSE(connect(kSerial) || connect(0xDEADDEAD));
    host = reconnect(kSerial);
    ASSERT_TRUE(host);
    // The version's three parts sit one per byte below the top byte: 3.1.4 gives 0x2F030104.
    EXPECT_EQ(askSystem32(*host, 7), 0x2F030104u);
    EXPECT_EQ(askBuild(*host), 4242u);
    EXPECT_EQ(askSystem32(*host, 9), kSerial);
    EXPECT_EQ(ask("firmware"), "ok version=3.1.4 build=4242 serial=40F5849A");
    EXPECT_EQ(ask("loader stats").find("reboots=1") != std::string::npos, true);
}

// A fault armed for a later request strikes just before the module handles that request, and
// not before: here the reply to the third DATA packet is lost, the others arrive.
TEST_P(LoaderOverWire, FaultAfterStrikesAtTheChosenRequest)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->ask(prepareRequest(0x8000), {kUpgrade, kStatusReply}));
    // One control line arms a fault for the third request after it; "fault armed" then reports a
    // single pending entry.
    EXPECT_EQ(ask("fault after 3 fault silence on;fault after 1 fault silence off"), "ok");
    EXPECT_EQ(ask("fault armed"), "ok 1");
    for (int packet = 1; packet <= 4; ++packet) {
        SCOPED_TRACE(packet);
        ASSERT_TRUE(host->send(kAddress, {kUpgrade, 1, 7, 7}));
        // The wait for the reply expected to be lost is kept short; the others get time to arrive.
        EXPECT_EQ(host->await({kUpgrade, 1}, packet == 3 ? 1s : 5s).has_value(), packet != 3);
    }
    EXPECT_EQ(ask("fault armed"), "ok 0");
    // Each DATA packet carries 7 + 7 = 14, so 56 shows all four were handled, the silenced third
    // included.
    EXPECT_EQ(askSum(*host), 4u * 14u) << "the silenced request was still heard";
    EXPECT_EQ(ask("fault after 2 loader fault sum 1"), "ok");
    EXPECT_EQ(ask("fault clear"), "ok");
    EXPECT_EQ(ask("fault armed"), "ok 0");
    // A count of 0, a missing command and a count that is not a number must each be refused.
    for (const char* wrong : {"fault after 0 fault drop 1", "fault after 2", "fault after x fault drop 1"})
        EXPECT_EQ(control->execute(wrong).rfind("error", 0), 0u) << wrong;
}

// A restart in the middle of a block, as after a power cycle: the link drops, and the module
// that comes back has lost the block, so the rest of it cannot be written; what was written
// before stays.
TEST_P(LoaderOverWire, RestartMidBlockLosesTheBlockButKeepsTheFlash)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ask("loader blocksize 16");
    ASSERT_TRUE(host->ask(prepareRequest(0x8000), {kUpgrade, kStatusReply}));
    const Bytes first = patternBytes(16, 7), second = patternBytes(16, 8);
    // With a block size of 16 each 16-byte piece is one whole chunk, so the first is written
    // before the restart.
    ASSERT_TRUE(sendData(*host, first));
    ASSERT_EQ(askSum(*host), byteSum(first));
    ASSERT_EQ(writeStatus(*host, 16), 0);
    ASSERT_TRUE(sendData(*host, second));
    EXPECT_EQ(ask("fault restart 200"), "ok");
    EXPECT_TRUE(host->awaitGone());
    host = reconnect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(sendData(*host, second));
    // Only the resent bytes are summed, so the bytes sent before the restart went with it.
    EXPECT_EQ(askSum(*host), byteSum(second)) << "the sum restarts with the module";
    EXPECT_EQ(writeStatus(*host, 16), 7) << "no block after the restart";
    EXPECT_EQ(ask("flash"), flashDescription({{0x8000, first}}));
    // A restart of 60001 is refused while 200 is accepted.
    EXPECT_EQ(control->execute("fault restart 60001").rfind("error", 0), 0u);
}

TEST_P(LoaderOverWire, RebootWithoutATagKeepsTheVersionAndStayKeepsTheLink)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // "SIMFW:2.12 200" has two parts only, so this firmware carries no version tag and the build
    // stays 1234.
    writeBlock(*host, 0x8000, textBytes("no tag here: SIMFW:2.12 200;"));
    ask("loader reboot stay");
    ASSERT_TRUE(host->send(kAddress, {kUpgrade, 6}));
    EXPECT_EQ(askBuild(*host), 1234u);
    EXPECT_FALSE(host->gone());

    ask("loader reboot drop");
    ask("loader reboot-ms 0");
    ASSERT_TRUE(host->send(kAddress, {kUpgrade, 6}));
    ASSERT_TRUE(host->awaitGone());
    host = reconnect();
    ASSERT_TRUE(host);
    // The version is still the default one, the same a bus module gets when its option names none.
    EXPECT_EQ(askSystem32(*host, 7), 0x2F020C01u);
    EXPECT_EQ(askBuild(*host), 1234u);
}

// Reboots that end at once, asked for back to back in one write: each comeback meets the
// next reboot still being read, and the module must come out of it all reachable.
TEST_P(LoaderOverWire, RebootsBackToBackEndReachable)
{
    ask("loader reboot-ms 0");
    auto host = connect();
    ASSERT_TRUE(host);
    // Sixteen of them fill one USB transfer, so that the device takes them all before it goes.
    Bytes pooled;
    // Each image is four bytes, so sixteen make a 64-byte write.
    for (int i = 0; i < 16; ++i)
        pooled.insert(pooled.end(), {kAddress, 2, kUpgrade, 6});
    ASSERT_TRUE(host->write(pooled));
    ASSERT_TRUE(host->awaitGone());
    host = reconnect();
    ASSERT_TRUE(host);
    EXPECT_EQ(askBuild(*host), 1234u);
    EXPECT_TRUE(module->reachable());
}

TEST_P(LoaderOverWire, WholeChunksAsUeiSetsWhenOffered)
{
    auto host = connect();
    ASSERT_TRUE(host);
    // The reply's last byte is 21 while UEI data is not offered and 0 once it is; option 45's top
    // bit follows the same switch.
    const Bytes hasUei{73, 1, kUpgrade, 10, 0, 0x80};
    std::optional<Packet> offered = host->ask(hasUei, {73, 1});
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->data.back(), 21);
    EXPECT_EQ(askSystem32(*host, 45).value_or(1) & 0x80000000u, 0u);

    ask("loader uei on");
    offered = host->ask(hasUei, {73, 1});
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->data.back(), 0);
    EXPECT_EQ(askSystem32(*host, 45).value_or(0) & 0x80000000u, 0x80000000u);

    ASSERT_TRUE(host->ask(prepareRequest(0xA000), {kUpgrade, kStatusReply}));
    // Pooled: every packet of the sequence in one write; one acknowledgement after the last.
    const Bytes chunk = patternBytes(500, 8);
    Bytes pooled;
    // 500 bytes make 21 images, all sent in one write; only the last one is acknowledged.
    for (const Bytes& image : ueiDataPackets(chunk))
        pooled.insert(pooled.end(), image.begin(), image.end());
    ASSERT_TRUE(host->write(pooled));
    std::optional<Packet> ack = host->receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, (Bytes{kUpgrade, 0xCA, 0}));
    // A UEI sequence feeds the same sum and chunk as DATA packets, so SUM and WRITE work as for
    // ordinary data.
    EXPECT_EQ(askSum(*host), byteSum(chunk));
    EXPECT_EQ(writeStatus(*host, chunk.size()), 0);
    EXPECT_EQ(ask("flash"), flashDescription({{0xA000, chunk}}));
    // The whole sequence counts once in datauei.
    EXPECT_EQ(ask("loader stats").find("datauei=1") != std::string::npos, true);
}

TEST_P(LoaderOverWire, UeiSequencesThatCannotBeTakenAreRefused)
{
    auto host = connect();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->ask(prepareRequest(0xA000), {kUpgrade, kStatusReply}));
    // Not offered: refused after the last packet.
    for (const Bytes& image : ueiDataPackets(patternBytes(30, 9)))
        ASSERT_TRUE(host->write(image));
    std::optional<Packet> refused = host->await({kUpgrade, 0xCA});
    ASSERT_TRUE(refused);
    // The refusal comes with 21, the same value the offer reply carries while UEI data is not
    // offered.
    EXPECT_EQ(refused->data, (Bytes{kUpgrade, 0xCA, 0x80, 21}));

    // A lost packet: refused once, and nothing of the sequence is kept.
    ask("loader uei on");
    // 80 bytes make four packets (24, 24, 24, 8); dropping the second breaks the sequence numbers.
    std::vector<Bytes> images = ueiDataPackets(patternBytes(80, 10));
    images.erase(images.begin() + 1);
    for (const Bytes& image : images)
        ASSERT_TRUE(host->write(image));
    refused = host->await({kUpgrade, 0xCA});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data, (Bytes{kUpgrade, 0xCA, 0x80, 24}));
    // A zero sum shows none of the refused sequence's bytes reached the chunk.
    EXPECT_EQ(askSum(*host), 0u);
}

// A serial line cannot be dropped: a rebooting module on one falls silent for the reboot time.
TEST(LoaderOverSerial, RebootSilencesTheModuleThenItRunsTheFlashedFirmware)
{
    SimModule module;
    SimSerialTransport transport(module);
    SerialHost host(transport.slavePath());
    // The blocks go in with no INIT first; flag 0 sends them to flash.
    module.loader().setRebootTime(3000ms);
    writeBlock(host, 0x8000, textBytes("SIMFW:1.4.2 77;"));
    ASSERT_TRUE(host.send(kAddress, {kUpgrade, 6}));
    const auto rebooted = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.send(kAddress, {23, 1}));
    // The echo sent during the reboot is never answered, not even late.
    EXPECT_FALSE(host.await({23}, 500ms));
    EXPECT_FALSE(module.reachable());
    // The echo is tried again until one is answered, which must not happen before the 3000 ms are
    // over.
    EXPECT_TRUE(hxtest::waitFor([&] { return host.ask({23, 2}, {23, 2}).has_value(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - rebooted, 3000ms);
    EXPECT_EQ(askBuild(host), 77u);
    EXPECT_EQ(askSystem32(host, 7), 0x2F010402u);
}

// ---- the router and its bus ----

class SimRouter : public ::testing::Test {
protected:
    // Only serial number, address and build are set; everything else keeps ModuleConfig's
    // defaults.
    static ModuleConfig busConfig(uint32_t serialNumber, uint8_t address, uint32_t build)
    {
        ModuleConfig config;
        config.serialNumber = serialNumber;
        config.address = address;
        config.build = build;
        return config;
    }

    // Two bus modules at addresses 4 and 8 with their own serial numbers and builds, behind a
    // router on the usual address with build 1234; only the router has a transport.
    SimModule busFour{busConfig(0x0A0B0C0D, 4, 100)};
    SimModule busEight{busConfig(0x01020304, 8, 200)};
    SimModule router{busConfig(kSerial, kAddress, 1234)};
    SimTcpTransport transport{router, 0};
    SimControl control{router, transport};

    void SetUp() override
    {
        // Attached per test, so each test starts with both modules on the bus.
        router.attachBusModule(busFour);
        router.attachBusModule(busEight);
    }

    std::string ask(const std::string& line)
    {
        // Any answer that does not start with "ok" fails the test, with the line and answer shown;
        // the answer is returned for exact checks.
        std::string answer = control.execute(line);
        EXPECT_EQ(answer.rfind("ok", 0), 0u) << line << " -> " << answer;
        return answer;
    }

    // The status byte of an I2C write of two zero bytes to the bus address.
    static std::optional<uint8_t> probe(Host& host, uint8_t busAddress)
    {
        // The reply echoes the three request bytes; its fifth byte is the status, 0 where a module
        // acknowledged and with the top bit set where none sits.
        std::optional<Packet> reply = host.ask({8, 0, busAddress, 2, 3, 0, 0}, {8, 0, busAddress});
        if (!reply || reply->data.size() < 5)
            return std::nullopt;
        return reply->data[4];
    }
};

TEST_F(SimRouter, ProbesAcknowledgeWhereAModuleSitsAndAreRecorded)
{
    TcpHost host(transport.port());
    ASSERT_TRUE(host.connected());
    EXPECT_EQ(probe(host, 4), 0);
    EXPECT_EQ(probe(host, 8), 0);
    for (uint8_t empty : {6, 10, 254}) {
        std::optional<uint8_t> status = probe(host, empty);
        ASSERT_TRUE(status);
        EXPECT_NE(*status & 0x80, 0) << int(empty);
    }
    // Probes are recorded in the order sent, misses included.
    EXPECT_EQ(ask("i2c probes"), "ok 4 8 6 10 254");
    EXPECT_EQ(router.i2cProbes(), (std::vector<int>{4, 8, 6, 10, 254}));
}

TEST_F(SimRouter, RecordsRouteToMeSets)
{
    TcpHost host(transport.port());
    ASSERT_TRUE(host.connected());
    for (uint8_t value : {1, 0}) {
        // Option 0x14 set with value 1, then 0; each set is acknowledged with {3, 0xD4}.
        std::optional<Packet> ack = host.ask({3, 0x94, 0x20, value}, {3, 0xD4});
        ASSERT_TRUE(ack);
    }
    EXPECT_EQ(ask("routetome"), "ok 1 0");
}

TEST_F(SimRouter, BusModulesAnswerOverTheRoutersLinkFromTheirOwnAddress)
{
    TcpHost host(transport.port());
    ASSERT_TRUE(host.connected());
    EXPECT_EQ(askSystem32(host, 9, 4), 0x0A0B0C0Du);
    EXPECT_EQ(askSystem32(host, 9, 8), 0x01020304u);
    EXPECT_EQ(askSystem32(host, 9, kAddress), kSerial);
    // A bus module answers from its own address, and its router option names the router's address.
    std::optional<Packet> router = host.ask({3, 0x42, 0x20}, {3, 2}, 4);
    ASSERT_TRUE(router);
    EXPECT_EQ(router->address, 4);
    EXPECT_EQ(router->data, (Bytes{3, 2, 0, kAddress}));
    // Nothing answers for an address with no module.
    ASSERT_TRUE(host.send(6, {23, 1}));
    // The echo to the router comes back first, so the packet to 6 went unanswered.
    std::optional<Packet> echo = host.ask({23, 2}, {23});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, (Bytes{23, 2}));
    EXPECT_EQ(ask("bus 4 syncs"), "ok 0");
    // The module at 4 logged the two images addressed to it: address, length 3, then the request
    // bytes.
    EXPECT_EQ(ask("bus 4 received"), "ok 0403034920 0403034220");
    EXPECT_EQ(control.execute("bus 6 status").rfind("error", 0), 0u);
}

TEST_F(SimRouter, ABusModuleUpdatesAndRebootsWhileTheRoutersLinkStaysUp)
{
    TcpHost host(transport.port());
    ASSERT_TRUE(host.connected());
    ask("bus 4 loader reboot-ms 2000");
    const Bytes firmware = textBytes("SIMFW:2.13.7 200;");
    Bytes prepare = prepareRequest(0x8000);
    ASSERT_TRUE(host.ask(prepare, {kUpgrade, kStatusReply}, 4));
    Bytes data{kUpgrade, 1};
    data.insert(data.end(), firmware.begin(), firmware.end());
    // The 17-byte firmware fits one DATA packet, and the reply comes from address 4.
    std::optional<Packet> taken = host.ask(data, {kUpgrade, 1}, 4);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->address, 4);
    std::optional<Packet> written = host.ask(writeRequest(firmware.size()), {kUpgrade, kStatusReply}, 4);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->data[2], 0);
    EXPECT_EQ(ask("bus 4 flash"), flashDescription({{0x8000, firmware}}));
    // The block landed in the bus module's flash only; the router's flash stays empty.
    EXPECT_EQ(ask("flash"), "ok empty");

    ASSERT_TRUE(host.send(4, {kUpgrade, 6}));
    // Off the bus, while the router still answers.
    EXPECT_TRUE(hxtest::waitFor([&] { return probe(host, 4).value_or(0) != 0; }));
    EXPECT_EQ(askBuild(host), 1234u);
    EXPECT_TRUE(hxtest::waitFor([&] { return probe(host, 4) == 0; }));
    EXPECT_EQ(askBuild(host, 4), 200u);
    // 2.13.7 from the tag, one byte per part, and build 200.
    EXPECT_EQ(askSystem32(host, 7, 4), 0x2F020D07u);
    EXPECT_FALSE(host.gone());
}

TEST_F(SimRouter, ABusModuleRestartingOnLoadReportsTheStartWhenBack)
{
    TcpHost host(transport.port());
    ASSERT_TRUE(host.connected());
    ask("bus 8 loader load restart-own");
    ASSERT_TRUE(host.send(8, {kUpgrade, 2}));
    // The unasked LOAD reply comes from address 8 over the router's link, which never dropped.
    std::optional<Packet> load = host.await({kUpgrade, 2});
    ASSERT_TRUE(load);
    EXPECT_EQ(load->address, 8);
}

TEST(SimRouterLifetime, EitherSideMayGoFirst)
{
    auto router = std::make_unique<SimModule>();
    ModuleConfig member;
    member.address = 4;
    {
        // Destroying a bus module detaches it, so the router no longer finds address 4.
        SimModule early(member);
        router->attachBusModule(early);
        EXPECT_NE(router->busModule(4), nullptr);
    }
    EXPECT_EQ(router->busModule(4), nullptr);
    SimModule late(member);
    router->attachBusModule(late);
    // Attaching the same module twice is refused, and so is attaching it to a second router while
    // attached.
    EXPECT_THROW(router->attachBusModule(late), std::invalid_argument);
    SimModule otherRouter;
    EXPECT_THROW(otherRouter.attachBusModule(late), std::invalid_argument);
    router.reset();
    // Destroying the router first leaves its bus module reachable.
    EXPECT_TRUE(late.reachable());
}

// ---- the program ----

struct RunningSim {
    explicit RunningSim(std::vector<std::string> arguments)
        : process([&] {
              arguments.insert(arguments.begin(), hxtest::programPath("halcyonix-sim"));
              return arguments;
          }())
    {
        // The program's first line announces its TCP port as the last word; if it is missing, port
        // stays 0 and the tests fail on it.
        std::optional<std::string> line = process.readLine();
        if (line && line->rfind("tcp ", 0) == 0)
            port = static_cast<uint16_t>(std::stoul(line->substr(line->rfind(' ') + 1)));
        process.waitForLine("ready");
    }
    hxtest::Process process;
    uint16_t port = 0;
};

TEST(SimProgram, OptionsSetTheLoaderVersionAndBusModules)
{
    // A bus-module option gives serial:address:model:version:build:name; the name keeps the colon
    // in "Bus: unit", so everything after the fifth colon is the name. "1F:6" gives only serial
    // and address.
    RunningSim sim({"--version", "2.11.0", "--block-size", "256", "--uei-data", "--bus-module",
                    "0A0B0C0D:4:5:2.10.4:100:Bus: unit", "--bus-module", "1F:6"});
    ASSERT_NE(sim.port, 0);
    TcpHost host(sim.port);
    ASSERT_TRUE(host.connected());
    EXPECT_EQ(askSystem32(host, 7), 0x2F020B00u);
    std::optional<Packet> prepared = host.ask(prepareRequest(0), {kUpgrade, kStatusReply});
    ASSERT_TRUE(prepared);
    // The block-size option sets the two-byte size in the PREPARE reply.
    EXPECT_EQ(bigEndian(prepared->data, 3, 2), 256u);
    std::optional<Packet> offered = host.ask({73, 1, kUpgrade, 10, 0, 0x80}, {73, 1});
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->data.back(), 0);

    EXPECT_EQ(askSystem32(host, 9, 4), 0x0A0B0C0Du);
    EXPECT_EQ(askSystem32(host, 7, 4), 0x2F020A04u);
    EXPECT_EQ(askBuild(host, 4), 100u);
    std::optional<Packet> model = host.ask({3, 0x48, 0x20}, {3, 8}, 4);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->data.back(), 5);
    EXPECT_EQ(askSystem32(host, 9, 6), 0x1Fu);
    // The module at 6 got the default version and the build 1234 the router also has.
    EXPECT_EQ(askSystem32(host, 7, 6), 0x2F020C01u);
    EXPECT_EQ(askBuild(host, 6), 1234u);
    std::optional<Packet> name = host.ask({3, 0x60, 0x20}, {3, 32}, 4);
    ASSERT_TRUE(name);
    // The name starts after the three reply-header bytes, and the last byte is left out.
    EXPECT_EQ(std::string(name->data.begin() + 3, name->data.end() - 1), "Bus: unit");
}

TEST(SimProgram, RefusesBadLoaderAndBusOptions)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Unreadable values exit with 2, readable ones that clash (the router's own address, two
    // modules on one address) with 1; 65536 does not fit the two-byte block size PREPARE reports,
    // and a two-part version is refused as a tag is ignored.
    const Case cases[] = {
        {{"--version", "2.12"}, 2},          {{"--version", "2.256.0"}, 2},
        {{"--block-size", "0"}, 2},          {{"--block-size", "65536"}, 2},
        {{"--bus-module", "0A0B0C0D:3"}, 2}, {{"--bus-module", "0:4"}, 2},
        {{"--bus-module", "1:4:x"}, 2},      {{"--bus-module", "1"}, 2},
        {{"--bus-module", "1:2"}, 1},  // the router's own address
        {{"--bus-module", "1:4", "--bus-module", "2:4"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{hxtest::programPath("halcyonix-sim")};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        hxtest::RunOptions options;
        options.timeout = 20s;
        hxtest::RunResult result = hxtest::run(argv, options);
        EXPECT_EQ(result.status, c.status) << c.arguments.back() << ": " << result.err;
        // Every refusal must also explain itself on standard error.
        EXPECT_FALSE(result.err.empty());
    }
}

}  // namespace
