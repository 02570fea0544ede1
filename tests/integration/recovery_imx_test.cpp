// The i.MX path of the fingerprint and of recovery, in-process: with no NXP boot loader on the
// port, the liveloader image is chosen (the given file, or the module's latest download) and
// loaded through the boot ROM, here the simulator as the in-memory HID device the port "USB"
// names. When the ROM jumps, the started liveloader enumerates on the in-memory USB bus: a
// simulated module that answers System option 39 with the chip's identifier and runs the
// upgrade loader, whose flash must end up holding the image's firmware blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DebugCapture.h"
#include "HidBackend.h"
#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "SDPLoader.h"
#include "SimBootPty.h"
#include "SimSdpRom.h"
#include "TestSupport.h"
#include "UpdaterApp.h"
#include "UpdaterRun.h"
#include "object_test_support.h"

namespace {

using halcyonix_sim::EntityKey;
using halcyonix_sim::EntityValue;
using halcyonix_sim::SimSdpRom;
using objecttest::UsbTransport;
namespace kite = hxtest::kite;
using Flash = std::map<uint32_t, std::vector<uint8_t>>;

// Matches the "40F5849A" serial text in the recovery image's descriptor and in the command tests'
// repository, so an image and a module record line up under this number.
constexpr uint32_t kSerial = 0x40F5849A;
// Its hex text, "DEADDEAD", names the record directory of the liveloader that storeLiveloader
// fills and that the command repository lists as module DEADDEAD.
constexpr uint32_t kNoSerial = 0xDEADDEAD;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kChipIdentifier = 39;
constexpr uint8_t kReset = 11;
// What the liveloader answers for subindexes 0 to 3.
constexpr uint32_t kBySubindex[4] = {0x55556666, 0x33334444, 0x11112222, 0x0000C0DE};

std::string liveloaderBlocks(size_t size = 3000)
{
    // The four-byte type-5 block after the code at 0x20000000 sets the ROM's jump target; the
    // fingerprint test expects 0x20002000 from it.
    return kite::block(0, kite::addressed(0x20000000, hxtest::randomBytes(size, 1))) +
           kite::block(5, std::string("\x20\x00\x20\x00", 4));
}

std::string liveloader()
{
    // The count is 2 because the one string holds two blocks: the code block and the entry block.
    return kite::image(kite::payload(2, {liveloaderBlocks()}));
}

struct Firmware {
    uint32_t address;
    std::string code;
};

// An image that carries the liveloader and the firmware: what a given file is on this path.
std::string recoveryImage(const std::vector<Firmware>& parts, size_t liveloaderSize = 3000)
{
    // The first element is itself two blocks, so the count passed to kite::payload adds one to the
    // vector's size. For example, two firmware parts give four elements (liveloader, two firmware,
    // descriptor) and a count of 5.
    std::vector<kite::Bytes> blocks{liveloaderBlocks(liveloaderSize)};
    for (const Firmware& part : parts)
        blocks.push_back(kite::block(1, kite::addressed(part.address, part.code)));
    // The version, serial text and name agree with the command repository's "modules/40F5849A"
    // record, build 200 of SelectorC.
    blocks.push_back(kite::descriptor("2.12.1", "40F5849A", "SelectorC"));
    return kite::image(kite::payload(static_cast<uint32_t>(blocks.size() + 1), blocks));
}

// The expected flash contents, keyed by start address. A repeated address keeps only the last
// part's bytes.
Flash flashOf(const std::vector<Firmware>& parts)
{
    Flash flash;
    for (const Firmware& part : parts)
        flash[part.address] = std::vector<uint8_t>(part.code.begin(), part.code.end());
    return flash;
}

class ImxRecovery : public testing::Test {
protected:
    ImxRecovery()
    {
        // Both the HID backend and the USB bus go in-memory, so the boot ROM and the liveloader
        // are simulators in this process. The destructor puts back hidapi and libusb.
        selectHidBackend(HidBackend::Memory);
        aUSBBus_SelectBackend(aUSBBackendMemory);
        // The lambda reads rom_ on each report rather than capturing the object. This is why a ROM
        // replaced by resetChip still receives the app's reports.
        device_->setOutputHandler([this](const uint8_t* report, size_t length) {
            return rom_->receiveReport(report, length);
        });
        // The no-liveloader test's lower bound of 15 × 100 ms rests on this pause.
        app_.setModuleWaitPause(100);
    }
    ~ImxRecovery() override
    {
        // The simulated liveloader is dropped while the memory USB backend is still the selected
        // one.
        liveloader_.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
        selectHidBackend(HidBackend::Hidapi);
    }

    // A chip fresh from reset: its boot ROM waits for a loader.
    void resetChip()
    {
        liveloader_.reset();
        // A loop that runs recovery several times needs a ROM that has not yet jumped or recorded
        // loads on each pass.
        rom_ = std::make_unique<SimSdpRom>();
    }

    // Once the ROM jumps, a liveloader enumerates under `serial`, answering the subindexes
    // below `words` of the identifier; `prepare` may set it up further.
    void liveloaderComesUp(uint32_t serial = kNoSerial, uint8_t words = 4,
                           std::function<void(halcyonix_sim::SimModule&)> prepare = {})
    {
        // The handler is registered on the current rom_, so this must be called after any
        // resetChip. Otherwise it sits on a discarded ROM and no liveloader ever enumerates.
        rom_->onJump([this, serial, words, prepare](uint32_t) {
            halcyonix_sim::ModuleConfig config = objecttest::moduleConfig();
            config.serialNumber = serial;
            liveloader_ = UsbTransport::start(config);
            // Subindexes at or above `words` stay unset. With words = 2, only 0 and 1 are
            // answered, and reading subindex 2 fails with "Error getting Identifier 2."
            for (uint8_t subindex = 0; subindex < words; ++subindex) {
                std::string value;
                kite::put32(value, kBySubindex[subindex]);
                liveloader_->module.entities().setValue(EntityKey{kSystem, kChipIdentifier, 0, subindex},
                                                        EntityValue{{value.begin(), value.end()}, false});
            }
            if (prepare)
                prepare(liveloader_->module);
        });
    }

    bool fingerprint(uint32_t serialNumber, const std::string& kiteFile, bool resetAfter = true)
    {
        // Presetting the words to 1..4 lets a failed call be checked for leaving them untouched.
        std::copy(std::begin(kUnread), std::end(kUnread), words_);
        // "USB", exactly in that case, names the HID interface rather than a serial port.
        const bool got = app_.GetFingerprint(words_, "USB", serialNumber, kiteFile, 115200, resetAfter);
        if (!got) {
            EXPECT_TRUE(std::equal(words_, words_ + 4, kUnread));  // nothing is filled in that was not read
        }
        return got;
    }

    // The latest download of the module's record is its liveloader.
    void storeLiveloader(const std::string& serialText)
    {
        ASSERT_EQ(hxtest::run({"/bin/mkdir", "-p", voltaris_ / ("updater/" + serialText)}).status, 0);
        hxtest::writeFile(voltaris_ / ("updater/" + serialText + "/7.kite"), liveloader());
        // With an empty kite file name, the app takes the image named by LATEST_DOWNLOAD in the
        // record chosen by the module's serial.
        hxtest::writeFile(voltaris_ / ("updater/" + serialText + "/.settings"), "LATEST_DOWNLOAD=7.kite\n");
    }

    bool resetReceived()
    {
        // A reset is a packet whose first byte is the System index and whose second byte, under
        // mask 0x3F, is option 11. This needs liveloader_ set, so it is called only after the ROM
        // has jumped.
        for (const halcyonix_sim::SimPacket& packet : liveloader_->module.received())
            if (packet.data.size() >= 2 && packet.data[0] == kSystem && (packet.data[1] & 0x3F) == kReset)
                return true;
        return false;
    }

    std::unique_ptr<SimSdpRom> rom_ = std::make_unique<SimSdpRom>();
    std::unique_ptr<UsbTransport::Sim> liveloader_;
    // Plugged under the vendor and product that HID_SDPLoader searches for, so the app finds the
    // simulated ROM.
    std::shared_ptr<MemoryHidDevice> device_ = plugMemoryHid(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
    hxtest::TempDir voltaris_;
    hxtest::RecordingDisplay display_;
    // Nothing listens on port 1 at this address, so these tests work from local files only.
    UpdaterApp app_{"http://127.0.0.1:1/cgi/u", voltaris_ / "updater", display_};
    static constexpr uint32_t kUnread[4] = {1, 2, 3, 4};
    uint32_t words_[4] = {};
};

TEST_F(ImxRecovery, FingerprintIsTheLiveloadersIdentifierLastSubindexFirst)
{
    storeLiveloader("DEADDEAD");
    for (const bool resetAfter : {true, false}) {
        SCOPED_TRACE(resetAfter);
        resetChip();
        liveloaderComesUp();
        ASSERT_TRUE(fingerprint(kNoSerial, "", resetAfter)) << testing::PrintToString(display_.errors);
        EXPECT_EQ(app_.chipKind(), UpdaterApp::kChipIMX);
        // The liveloader's subindex 3 word lands in words_[0] and subindex 0's in words_[3]: the
        // answers are reversed.
        const uint32_t expected[4] = {0x0000C0DE, 0x11112222, 0x33334444, 0x55556666};
        EXPECT_TRUE(std::equal(words_, words_ + 4, expected));
        // A reset reaches the liveloader exactly when resetAfter is set.
        EXPECT_EQ(resetReceived(), resetAfter);
        EXPECT_EQ(rom_->jumpAddress(), 0x20002000u);
    }
}

TEST_F(ImxRecovery, ALiveloaderIsFoundUnderTheModulesSerialNumberOrWithoutOne)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader());
    // The liveloader enumerates either under the module's serial or under kNoSerial. Both must be
    // found when the given serial is kSerial.
    for (const uint32_t enumeratedAs : {kSerial, kNoSerial}) {
        SCOPED_TRACE(enumeratedAs);
        resetChip();
        liveloaderComesUp(enumeratedAs);
        EXPECT_TRUE(fingerprint(kSerial, voltaris_ / "live.kite"));
        // words_[3] holds subindex 0's answer, 0x55556666.
        EXPECT_EQ(words_[3], 0x55556666u);
    }
}

TEST_F(ImxRecovery, NoLiveloaderCostsFifteenAttemptsThenFails)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader());
    hxtest::DebugCapture log(DEBUG_APP);
    const auto started = std::chrono::steady_clock::now();
    // liveloaderComesUp is never called, so the ROM jumps but nothing enumerates. The app's
    // attempts then run until it gives up.
    EXPECT_FALSE(fingerprint(kSerial, voltaris_ / "live.kite"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(15 * 100));
    EXPECT_TRUE(rom_->jumped());
    const std::string text = log.text();
    size_t refreshes = 0;
    // Advancing one past each match keeps the same match from being counted twice.
    for (size_t at = 0; (at = text.find("refreshing libusb context.\n", at)) != std::string::npos; ++at)
        ++refreshes;
    EXPECT_EQ(refreshes, 5u) << text;
    EXPECT_NE(text.find("Could not connect to device.\n"), std::string::npos) << text;
}

TEST_F(ImxRecovery, AnIdentifierWordThatCannotBeReadIsNoFingerprint)
{
    storeLiveloader("DEADDEAD");
    // No resetChip is needed here: the fixture's first ROM is already fresh.
    liveloaderComesUp(kNoSerial, 2);
    hxtest::DebugCapture log(DEBUG_APP);
    EXPECT_FALSE(fingerprint(kNoSerial, ""));
    EXPECT_NE(log.text().find("Error getting Identifier 2.\n"), std::string::npos) << log.text();
}

TEST_F(ImxRecovery, AFileWithoutASerialNumberIsRefusedBeforeTheBootRomIsTouched)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader());
    // A kite file given with kNoSerial is refused before any report is sent, as the empty
    // output-report list confirms.
    EXPECT_FALSE(fingerprint(kNoSerial, voltaris_ / "live.kite"));
    EXPECT_EQ(display_.errors,
              std::vector<std::string>{"Add serial number or remove the kite filename to use a default recovery image."});
    EXPECT_TRUE(device_->outputReports().empty());
}

TEST_F(ImxRecovery, ABootRomThatRefusesTheLiveloaderIsReported)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader());
    // A completion status other than the ROM's OK value makes the load fail, so the ROM never
    // jumps.
    rom_->setCompletionStatus(0x12345678);
    liveloaderComesUp();
    hxtest::DebugCapture log(DEBUG_APP);
    EXPECT_FALSE(fingerprint(kSerial, voltaris_ / "live.kite"));
    EXPECT_NE(log.text().find("Error loading liveloader.\n"), std::string::npos) << log.text();
    EXPECT_FALSE(rom_->jumped());
}

TEST_F(ImxRecovery, AGivenImageGoesInThroughTheLiveloader)
{
    const std::vector<Firmware> firmware{{0x8000, hxtest::randomBytes(1300, 2)},
                                         {0x20000, hxtest::randomBytes(517, 3)}};
    hxtest::writeFile(voltaris_ / "given.kite", recoveryImage(firmware));
    for (const bool ueiBytes : {false, true}) {
        SCOPED_TRACE(ueiBytes);
        resetChip();
        // The simulated loader and the app are both switched to the same UEI setting on each pass.
        liveloaderComesUp(kNoSerial, 4, [ueiBytes](halcyonix_sim::SimModule& module) {
            module.loader().setUeiData(ueiBytes);
        });
        app_.setUseUEIBytes(ueiBytes);
        ASSERT_TRUE(app_.Recover_Firmware("USB", 0, 115200, kSerial, voltaris_ / "given.kite", false))
            << testing::PrintToString(display_.errors);
        EXPECT_EQ(liveloader_->module.flashRanges(), flashOf(firmware));
        // One reboot follows a completed write. The failing command test expects none.
        EXPECT_EQ(liveloader_->module.loader().stats().reboots, 1u);
        EXPECT_EQ(liveloader_->module.loader().stats().dataUei > 0, ueiBytes);
    }
}

// Over a serial port the NXP boot loader is asked first: its "?" reaches the boot ROM, which
// takes it as the first byte of a command and has no way back into step. The recovery must
// realign the ROM's framing, and wait for each transfer's answer as long as the line at
// 115200 needs for a liveloader of 40 KiB.
TEST_F(ImxRecovery, OverASerialPortTheBootRomIsReachedAfterTheBootLoaderProbe)
{
    halcyonix_sim::SimBootPty line([this](uint8_t byte, uint32_t lineBaud) { return rom_->receive(byte, lineBaud); },
                                   SimSdpRom::kUartBaud);
    const std::vector<Firmware> firmware{{0x8000, hxtest::randomBytes(1300, 6)}};
    // The liveloader is 40 KiB, so each transfer's answer comes only after that much data has
    // crossed the paced line.
    hxtest::writeFile(voltaris_ / "given.kite", recoveryImage(firmware, 40 * 1024));
    liveloaderComesUp();
    ASSERT_TRUE(app_.Recover_Firmware(line.slavePath(), 0, 115200, kSerial, voltaris_ / "given.kite", false))
        << testing::PrintToString(display_.errors);
    const std::vector<SimSdpRom::Load> loads = rom_->loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].address, 0x20000000u);
    EXPECT_EQ(loads[0].data.size(), 40u * 1024);
    std::vector<uint16_t> kinds;
    for (const SimSdpRom::Command& command : rom_->commands())
        kinds.push_back(command.type);
    // The probe and its padding make one command the ROM refuses; every later one is whole.
    EXPECT_EQ(kinds, (std::vector<uint16_t>{0x3F00, 0x0505, 0x0404, 0x0B0B})) << testing::PrintToString(kinds);
    EXPECT_EQ(liveloader_->module.flashRanges(), flashOf(firmware));
}

// -N and -U -t RECOVER as the program runs them, in this process so that the boot ROM and the
// liveloader are the simulated ones, against update-server over a repository the test writes.
class ImxRecoveryCommand : public ImxRecovery {
protected:
    void SetUp() override
    {
        // The record and image of the "DEADDEAD" liveloader, which -N downloads into the records
        // directory.
        hxtest::writeFile(repository_ / "modules/DEADDEAD", "current 7 Liveloader\nbuild 7 1.0.0\n");
        hxtest::writeFile(repository_ / "images/Liveloader/7.kite", liveloader());
        hxtest::writeFile(repository_ / "modules/40F5849A", "current 200 SelectorC\nbuild 200 2.12.1\n");
        hxtest::writeFile(repository_ / "images/SelectorC/200.kite", recoveryImage(firmware_));
        // The fingerprint words, in the order the app prints them, map to module 40F5849A and
        // build 200.
        hxtest::writeFile(repository_ / "recovery", "0000C0DE 11112222 33334444 55556666 40F5849A 200\n");
        // Port 0 lets the server pick a free port. The URL takes the number after the last ':' of
        // the line the server prints.
        const std::optional<std::string> line = server_.waitForLine("listening on 127.0.0.1:");
        ASSERT_TRUE(line.has_value());
        url_ = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/cgi/u";
    }
    // It is static and returns the path, so it can run inside server_'s initializer. This works
    // because repository_ is declared before server_ and already exists.
    static std::string makeRepository(const hxtest::TempDir& dir)
    {
        hxtest::run({"/bin/mkdir", "-p", dir / "modules", dir / "images/SelectorC", dir / "images/Liveloader"});
        return dir.path();
    }
    int updater(std::vector<std::string> words)
    {
        // The program name goes first. Every call then adds the HID port, the server URL and the
        // test's records directory.
        words.insert(words.begin(), "Updater");
        for (const std::string& more : {std::string("-s"), std::string("USB"), std::string("-u"), url_,
                                        std::string("-i"), voltaris_.path()})
            words.push_back(more);
        std::vector<const char*> argv;
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // argc is passed explicitly, and the pointers stay valid because `words` outlives the
        // call.
        const int status = RunUpdater(static_cast<int>(argv.size()), argv.data());
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return status;
    }

    // It is declared before SetUp runs, so the repository's build-200 image is made from these
    // parts.
    const std::vector<Firmware> firmware_{{0x8000, hxtest::randomBytes(2000, 4)}, {0x30000, hxtest::randomBytes(99, 5)}};
    hxtest::TempDir repository_;
    hxtest::Process server_{{hxtest::programPath("update-server"), "--repository", makeRepository(repository_),
                             "--address", "127.0.0.1", "--port", "0"}};
    std::string url_;
    std::string out_, err_;
};

TEST_F(ImxRecoveryCommand, FingerprintDownloadsTheLiveloaderAndPrintsTheWords)
{
    liveloaderComesUp();
    EXPECT_EQ(updater({"-N"}), 0) << out_ << err_;
    // -N prints the four words in brackets, subindex 3's first.
    EXPECT_NE(out_.find("[ 0000C0DE 11112222 33334444 55556666 ]\n"), std::string::npos) << out_;
    EXPECT_TRUE(resetReceived());
    EXPECT_TRUE(hxtest::pathExists(voltaris_ / "updater/DEADDEAD/7.kite"));
}

TEST_F(ImxRecoveryCommand, RecoveryWritesTheServersBuildThroughTheLiveloader)
{
    liveloaderComesUp();
    EXPECT_EQ(updater({"-U", "-t", "RECOVER"}), 0) << out_ << err_;
    EXPECT_NE(out_.find("Recovering firmware with build: 200\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("Update time: "), std::string::npos) << out_;
    EXPECT_EQ(liveloader_->module.flashRanges(), flashOf(firmware_));
    // Recovery, unlike -N, sends the liveloader no reset.
    EXPECT_FALSE(resetReceived());
}

TEST_F(ImxRecoveryCommand, AFailedTransferIsStatusOneAndLeavesTheRecordsAlone)
{
    storeLiveloader("DEADDEAD");
    storeLiveloader("40F5849A");
    hxtest::writeFile(voltaris_ / "updater/40F5849A/200.kite", recoveryImage(firmware_));
    // These snapshots prove that a failed recovery rewrites neither record's settings.
    const std::string liveloaderSettings = hxtest::readFile(voltaris_ / "updater/DEADDEAD/.settings");
    const std::string moduleSettings = hxtest::readFile(voltaris_ / "updater/40F5849A/.settings");
    liveloaderComesUp(kNoSerial, 4, [](halcyonix_sim::SimModule& module) { module.loader().failWrites(3, 100); });
    EXPECT_EQ(updater({"-U", "-t", "RECOVER"}), 1) << out_ << err_;
    EXPECT_NE(err_.find("Failed to transfer firmware\n"), std::string::npos) << err_;
    // With writes failing, the loader never reboots, and the run exits with status 1.
    EXPECT_EQ(liveloader_->module.loader().stats().reboots, 0u);
    EXPECT_EQ(hxtest::readFile(voltaris_ / "updater/DEADDEAD/.settings"), liveloaderSettings);
    EXPECT_EQ(hxtest::readFile(voltaris_ / "updater/40F5849A/.settings"), moduleSettings);
}

}  // namespace
