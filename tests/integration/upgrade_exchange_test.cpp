// The upgrade exchange against the simulated module's loader, over TCP on the loopback and over
// the in-memory USB bus: what the module received and wrote to its flash, the retries, the
// resend and reboot bounds, the loader's start and its reconnections.
#include <chrono>
#include <cstdio>
#include <type_traits>

#include "DebugCapture.h"
#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "UpdaterEntity.h"
#include "object_test_support.h"

using namespace objecttest;
namespace kite = hxtest::kite;

namespace {

constexpr uint32_t kLoadAddress = 0x00010000;
constexpr uint32_t kLoaderAddress = 0x10000000;

// Short waits for the tests; the exchange itself is the same.
constexpr UpgradeTiming kTestTiming{3000, 100};

int count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

template <class Transport>
class UpgradeExchange : public ConnectedModule<Transport> {
protected:
    // An image file made of the blocks, loaded as the workflows load it.
    KiteFile image(const std::vector<kite::Bytes>& blocks)
    {
        const std::string path = dir / ("image" + std::to_string(++images) + ".kite");
        hxtest::writeFile(path, kite::image(kite::payload(static_cast<uint32_t>(blocks.size()), blocks)));
        return KiteFile(path);
    }
    // A firmware block at kLoadAddress with `size` bytes of code.
    KiteFile firmware(const std::string& code) { return image({kite::block(1, kite::addressed(kLoadAddress, code))}); }

    unsigned stat(const std::string& key) { return this->sim->number("loader stats", key); }
    // The flash bytes the module holds at the address, as upper-case hexadecimal.
    std::string flash(uint32_t address, size_t length)
    {
        char request[64];
        std::snprintf(request, sizeof request, "flash read %08X %zu", address, length);
        const std::string answer = this->sim->control(request);
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }
    // The data lengths of the DATA packets the module received, in order.
    std::vector<int> dataPacketLengths()
    {
        std::vector<int> lengths;
        for (const std::string& image : this->received()) {
            if (image.size() >= 8 && image.substr(4, 4) == "5F01")
                lengths.push_back(std::stoi(image.substr(2, 2), nullptr, 16));
        }
        return lengths;
    }
    // The serial number the module the link reaches reports; 0 when it does not answer.
    uint32_t reportedSerial()
    {
        SystemClass system;
        system.init(&this->module, 0);
        uint32_t serial = 0;
        return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
    }
    aErr transfer(const KiteFile& kite, bool skipLinkDropWait = false, bool tryUEI = false)
    {
        return TransferFirmware(display, this->module, kite, skipLinkDropWait, tryUEI, kTestTiming);
    }

    hxtest::TempDir dir;
    int images = 0;
    hxtest::RecordingDisplay display;
};

TYPED_TEST_SUITE(UpgradeExchange, Transports, TransportNames);

// 1000 code bytes with a block size of 512: chunks of 512 and 488 bytes, each sent as DATA
// packets of 26 bytes and a shorter last one, summed, written; then the reboot.
TYPED_TEST(UpgradeExchange, BlockGoesInChunksOfTheBlockSizeAndEndsWithTheReboot)
{
    this->sim->control("loader blocksize 512");
    const std::string code = hxtest::randomBytes(1000, 14);
    const KiteFile kite = this->firmware(code);
    EXPECT_EQ(this->transfer(kite), aErrNone);

    std::vector<int> expected(19, 2 + 26);
    expected.push_back(2 + 18);  // 19 x 26 + 18 = 512
    expected.insert(expected.end(), 18, 2 + 26);
    expected.push_back(2 + 20);  // 18 x 26 + 20 = 488
    EXPECT_EQ(this->dataPacketLengths(), expected);
    EXPECT_EQ(this->stat("prepares"), 1u);
    EXPECT_EQ(this->stat("sums"), 3u);  // one a chunk, and one that closes the block
    EXPECT_EQ(this->stat("writes"), 2u);
    EXPECT_EQ(this->stat("reboots"), 1u);
    EXPECT_EQ(this->flash(kLoadAddress, code.size()), hxtest::hexText(code));
    EXPECT_EQ(count(this->display.infos, "Transferring firmware block 1 of 1, 1004 bytes"), 1);
    EXPECT_EQ(count(this->display.infos, "Transferred 1 blocks, 1004 total bytes"), 1);
    EXPECT_FALSE(this->module.isConnected()) << "the module rebooted: its link dropped";
}

// The host sums what it sent: FF FF 01 is 0x000001FF. A module that reports another sum fails
// the chunk, and the block goes again from its PREPARE.
TYPED_TEST(UpgradeExchange, ChunkSumIsCheckedAndAWrongOneRetriesTheBlock)
{
    hxtest::DebugCapture log(DEBUG_Network_FIRM);
    this->sim->control("loader fault sum 1");
    const KiteFile kite = this->firmware(std::string("\xFF\xFF\x01", 3));
    EXPECT_EQ(this->transfer(kite), aErrNone);
    const std::string text = log.text();
    EXPECT_NE(text.find("Unable to validate transfer [00] [000001FF != "), std::string::npos) << text;
    EXPECT_NE(text.find("Validate transfer [00] [000001FF == 000001FF]"), std::string::npos) << text;
    EXPECT_EQ(count(this->display.infos, "  Retry 1"), 1);
    EXPECT_EQ(this->stat("prepares"), 2u);
    EXPECT_EQ(this->flash(kLoadAddress, 3), "FFFF01");
}

// A reply that comes after the host gave up on it must not pass for the answer to a later
// request. Here the fifth DATA packet's reply is late, the block goes again from its PREPARE,
// and the chunk ends in zero bytes, whose repetition no byte sum can see: a late count taken
// for the current packet's would make the host resend a packet the module already took, and
// the module would write the chunk shifted.
TYPED_TEST(UpgradeExchange, ALateReplyIsNotTakenForALaterOne)
{
    this->sim->control("loader blocksize 512");
    const std::string code = hxtest::randomBytes(512 - 18, 15) + std::string(18, '\0');
    const KiteFile kite = this->firmware(code);
    // PREPARE is request 1, the fifth DATA packet request 6; the PREPARE of the retry is answered at once.
    ASSERT_EQ(this->sim->control("fault after 6 fault delay 1500;fault after 1 fault delay 0"), "ok");
    EXPECT_EQ(this->transfer(kite), aErrNone);
    EXPECT_EQ(count(this->display.infos, "  Retry 1"), 1);
    EXPECT_EQ(this->flash(kLoadAddress, code.size()), hxtest::hexText(code));
}

// Every way the module and the host can come to disagree about which bytes the module holds
// must fail the chunk, never shift it. The chunk is 520 bytes whose second DATA packet (bytes
// 26 to 51) is all zeros, so that a packet taken twice or partly keeps the byte sum. Requests
// are counted from PREPARE (1): DATA packets 2 to 21, SUM 22, WRITE 23.
struct DisagreementCase {
    const char* name;
    const char* fault;
};

const DisagreementCase kDisagreements[] = {
    {"a stray wrong DATA count", "fault after 3 fault stray 02035F0100"},
    {"a module that takes a packet partly", "fault after 3 loader fault partial 1"},
    {"a stray right count over a partial take", "fault after 3 fault stray 02035F011A;loader fault partial 1"},
    {"a duplicated DATA reply", "fault after 3 fault stray 02035F011A"},
    {"a DATA reply just past the time-out", "fault after 3 fault delay 1100;fault after 1 fault delay 0"},
    {"a SUM reply just past the time-out", "fault after 22 fault delay 1100;fault after 1 fault delay 0"},
    {"a stray SUM reply", "fault after 22 fault stray 02075F070000000000"},
    {"a stray status over a refused write", "fault after 23 fault stray 02035F0700;loader fault write 3 1"},
    {"a WRITE reply just past the time-out", "fault after 23 fault delay 1100;fault after 1 fault delay 0"},
    {"a duplicated PREPARE reply", "fault after 1 fault stray 02055F07000208"},
};

TYPED_TEST(UpgradeExchange, DisagreementAboutTheChunkFailsItAndNeverShiftsIt)
{
    std::string code = hxtest::randomBytes(520, 16);
    std::fill(code.begin() + 26, code.begin() + 52, '\0');
    for (const DisagreementCase& disagreement : kDisagreements) {
        SCOPED_TRACE(disagreement.name);
        this->sim->control("fault clear");
        this->sim->control("flash clear");
        this->sim->control("loader reboot stay");
        this->sim->control("loader blocksize 520");
        ASSERT_EQ(this->sim->control(disagreement.fault), "ok");
        const KiteFile kite = this->firmware(code);
        EXPECT_EQ(this->transfer(kite, true), aErrNone);
        EXPECT_EQ(this->flash(kLoadAddress, code.size()), hxtest::hexText(code));
        EXPECT_EQ(this->sim->control("flash").substr(0, 21), "ok 00010000-00010208 ");
    }
}

// A write the module refuses fails the block; after five attempts the transfer gives up and
// the module is not told to reboot.
TYPED_TEST(UpgradeExchange, RefusedWriteCostsFiveAttemptsAndNoReboot)
{
    this->sim->control("loader fault write 3 5");
    const KiteFile kite = this->firmware(hxtest::randomBytes(100, 3));
    EXPECT_EQ(this->transfer(kite), aErrInvalidOption);
    for (int retry = 1; retry <= 4; ++retry)
        EXPECT_EQ(count(this->display.infos, "  Retry " + std::to_string(retry)), 1) << retry;
    EXPECT_EQ(count(this->display.infos, "  Retry 5"), 0);
    EXPECT_EQ(this->stat("prepares"), 5u);
    EXPECT_EQ(this->stat("writes"), 5u);
    EXPECT_EQ(this->stat("reboots"), 0u);
    EXPECT_EQ(this->display.errors.size(), 1u);
    EXPECT_TRUE(this->module.isConnected());
}

TYPED_TEST(UpgradeExchange, RefusedPrepareIsNotRetried)
{
    this->sim->control("loader fault prepare 2 1");
    const KiteFile kite = this->firmware(hxtest::randomBytes(100, 4));
    EXPECT_EQ(this->transfer(kite), aErrInvalidOption);
    EXPECT_EQ(this->stat("prepares"), 1u);
    EXPECT_EQ(this->stat("data"), 0u);
    EXPECT_EQ(this->stat("reboots"), 0u);
    EXPECT_EQ(count(this->display.infos, "  Retry 1"), 0);
}

TYPED_TEST(UpgradeExchange, ImageWithoutFirmwareStillReboots)
{
    const KiteFile kite = this->image({kite::descriptor("2.12.1", "40F5849A", "Model")});
    EXPECT_EQ(this->transfer(kite), aErrNone);
    EXPECT_EQ(this->stat("prepares"), 0u);
    EXPECT_EQ(this->stat("reboots"), 1u);
    EXPECT_EQ(count(this->display.infos, "Transferred 0 blocks, 0 total bytes"), 1);
}

// A module that keeps answering DATA with a wrong count fails the chunk at its first packet,
// and the block's retries are the bound: five attempts of one packet each.
TYPED_TEST(UpgradeExchange, WrongDataCountsFailTheChunkAndTheBlockGivesUpAfterFiveAttempts)
{
    this->sim->control("loader fault count 1000");
    const KiteFile kite = this->firmware(hxtest::randomBytes(100, 5));
    EXPECT_EQ(this->transfer(kite), aErrPacket);
    EXPECT_EQ(this->stat("prepares"), 5u);
    EXPECT_EQ(this->stat("data"), 5u);
    EXPECT_EQ(this->stat("writes"), 0u);
    EXPECT_EQ(this->stat("reboots"), 0u);
}

// Through a router the host does not wait for the link to drop: one pass, then on.
TYPED_TEST(UpgradeExchange, SkippingTheLinkDropWaitReturnsAfterOnePass)
{
    this->sim->control("loader reboot stay");
    const KiteFile kite = this->firmware(hxtest::randomBytes(30, 6));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(this->transfer(kite, true), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kTestTiming.linkDropBoundMs / 1000));
    const std::vector<std::pair<bool, std::string>> activity{{true, "Verifying Update"}, {false, "Verifying Update"}};
    EXPECT_EQ(this->display.activity, activity);
    EXPECT_TRUE(this->module.isConnected());
}

// A module that never drops its link after the reboot request has not rebooted: the wait
// ends at its bound and the transfer fails with one line saying so.
TYPED_TEST(UpgradeExchange, LinkThatNeverDropsEndsTheWaitAtItsBound)
{
    this->sim->control("loader reboot stay");
    const KiteFile kite = this->firmware(hxtest::randomBytes(30, 7));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(this->transfer(kite), aErrTimeout);
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_GE(spent, std::chrono::milliseconds(kTestTiming.linkDropBoundMs));
    EXPECT_LT(spent, std::chrono::milliseconds(kTestTiming.linkDropBoundMs + 10000));
    ASSERT_EQ(this->display.errors.size(), 1u);
    EXPECT_NE(this->display.errors[0].find("did not restart"), std::string::npos) << this->display.errors[0];
}

// With the UEI data mode on, each chunk goes as one UEI byte sequence, its packets pooled.
TYPED_TEST(UpgradeExchange, UeiDataModeSendsEachChunkAsOneSequence)
{
    hxtest::DebugCapture log(DEBUG_Network_FIRM);
    this->sim->control("loader uei on");
    this->sim->control("loader blocksize 512");
    const std::string code = hxtest::randomBytes(1000, 8);
    const KiteFile kite = this->firmware(code);
    EXPECT_EQ(this->transfer(kite, false, true), aErrNone);
    EXPECT_EQ(this->stat("datauei"), 2u);
    EXPECT_EQ(this->stat("data"), 0u);
    EXPECT_EQ(this->stat("sums"), 3u);  // one a chunk, and one that closes the block
    EXPECT_EQ(this->flash(kLoadAddress, code.size()), hxtest::hexText(code));
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: CheckUEIDataSupport: Error: 0\n"), std::string::npos) << text;
    // Feature bit 31: the link pools the sequence's packets.
    EXPECT_NE(text.find("NETWORK: Protocol Version: -2147483648 Error: 0\n"), std::string::npos) << text;
}

TYPED_TEST(UpgradeExchange, UeiDataModeIsNotUsedWhenTheModuleLacksIt)
{
    const KiteFile kite = this->firmware(hxtest::randomBytes(60, 9));
    EXPECT_EQ(this->transfer(kite, false, true), aErrNone);
    EXPECT_EQ(this->stat("datauei"), 0u);
    EXPECT_EQ(this->stat("data"), 3u);
}

// The loader blocks go into the loader's RAM (no WRITE), then LOAD starts it.
TYPED_TEST(UpgradeExchange, LoaderBlocksAreSentAndStarted)
{
    const std::string code = hxtest::randomBytes(300, 10);
    const KiteFile kite = this->image({kite::block(0, kite::addressed(kLoaderAddress, code)),
                                       kite::block(1, kite::addressed(kLoadAddress, "firmware"))});
    EXPECT_EQ(TransferLoader(this->display, this->module, kite, kTestTiming), aErrNone);
    EXPECT_EQ(this->stat("inits"), 1u);
    EXPECT_EQ(this->stat("loads"), 1u);
    EXPECT_EQ(this->stat("writes"), 0u);
    EXPECT_EQ(this->sim->control("flash"), "ok empty");
    EXPECT_NE(this->sim->control("loaderram").find("10000000-1000012C"), std::string::npos);
    EXPECT_EQ(count(this->display.infos, "Starting Load on Device"), 1);
}

// A loader that restarts on LOAD drops the link; the host is back on it (over TCP the link
// reconnects by itself, over USB the exchange reconnects). The restarted loader answers LOAD
// right after its first synchronisation answer: that answer must reach the exchange, neither
// taken for synchronisation bytes nor dropped with the synchronisation's late answers when a
// USB link is made afresh, so the start never costs a time-out.
TYPED_TEST(UpgradeExchange, LoaderThatRestartsIsReconnected)
{
    hxtest::DebugCapture log(DEBUG_Network | DEBUG_Network_FIRM | DEBUG_Updater);
    this->sim->control("loader load restart-own");
    const KiteFile kite = this->image({kite::block(0, kite::addressed(kLoaderAddress, "loader"))});
    EXPECT_EQ(TransferLoader(this->display, this->module, kite, kTestTiming), aErrNone);
    const std::string text = log.text();
    if constexpr (std::is_same_v<TypeParam, TcpTransport>) {
        EXPECT_NE(text.find("NETWORK: Loader validated start\n"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Timeout on LoaderStart."), std::string::npos) << text;
    EXPECT_EQ(text.find("DEFAULT sn"), std::string::npos) << text;
    EXPECT_TRUE(this->module.isConnected());
    EXPECT_EQ(this->reportedSerial(), kSerial);
}

// A LOAD nobody answers, on a link that stays up: reconnecting works, the answer still does
// not come, and the loader counts as started all the same.
TYPED_TEST(UpgradeExchange, UnansweredLoadOnALinkThatStaysUpCountsAsStarted)
{
    hxtest::DebugCapture log(DEBUG_Network | DEBUG_Network_FIRM | DEBUG_Updater);
    this->sim->control("loader load silent");
    const KiteFile kite = this->image({kite::block(0, kite::addressed(kLoaderAddress, "loader"))});
    EXPECT_EQ(TransferLoader(this->display, this->module, kite, kTestTiming), aErrNone);
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Invalid or reply when starting loader (Reconnect)."), std::string::npos) << text;
    EXPECT_NE(text.find("Timeout on LoaderStart."), std::string::npos) << text;
}

// Over USB a loader that comes back under the default serial number is not found under the
// module's own: five attempts, then five under 0xDEADDEAD, the first of which finds it, and
// the loader's answer to LOAD, its first word there, is heard.
class UpgradeExchangeUsb : public UpgradeExchange<UsbTransport> {};

TEST_F(UpgradeExchangeUsb, LoaderUnderTheDefaultSerialNumberIsReachedAfterFiveAttempts)
{
    hxtest::DebugCapture log(DEBUG_Network | DEBUG_Network_FIRM);
    sim->control("loader load restart-default");
    const KiteFile kite = image({kite::block(0, kite::addressed(kLoaderAddress, "loader"))});
    EXPECT_EQ(TransferLoader(display, module, kite, kTestTiming), aErrNone);
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos) << text;
    EXPECT_TRUE(module.isConnected());
    // The module the link reaches now is the loader under the default serial number.
    EXPECT_EQ(reportedSerial(), 0xDEADDEADu);
}

}  // namespace
