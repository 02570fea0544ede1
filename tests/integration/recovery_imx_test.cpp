// The i.MX path of the fingerprint, in-process: with no NXP boot loader on the port, the
// liveloader image is chosen (the given file, or the module's latest download) and loaded
// through the boot ROM, here the simulator as the in-memory HID device the port "USB" names.
// Reaching the started liveloader needs the module layer, which does not exist yet: the path
// must then fail, never pass off a fingerprint it did not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DebugCapture.h"
#include "HidBackend.h"
#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "SDPLoader.h"
#include "SimSdpRom.h"
#include "TestSupport.h"
#include "UpdaterApp.h"

namespace {

using halcyonix_sim::SimSdpRom;
namespace kite = hxtest::kite;

constexpr uint32_t kSerial = 0x40F5849A;

std::string liveloader(const std::string& code)
{
    return kite::image(kite::payload(2, {kite::block(0, kite::addressed(0x20000000, code)),
                                         kite::block(5, std::string("\x20\x00\x20\x00", 4))}));
}

class ImxFingerprint : public testing::Test {
protected:
    ImxFingerprint()
    {
        selectHidBackend(HidBackend::Memory);
        device_->setOutputHandler([this](const uint8_t* report, size_t length) {
            return rom_.receiveReport(report, length);
        });
    }
    ~ImxFingerprint() override { selectHidBackend(HidBackend::Hidapi); }

    bool fingerprint(uint32_t serialNumber, const std::string& kiteFile)
    {
        uint32_t words[4] = {1, 2, 3, 4};
        const bool got = app_.GetFingerprint(words, "USB", serialNumber, kiteFile, 115200, true);
        EXPECT_EQ(words[0], 1u);  // nothing is filled in that was not read
        return got;
    }

    SimSdpRom rom_;
    std::shared_ptr<MemoryHidDevice> device_ = plugMemoryHid(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
    hxtest::TempDir voltaris_;
    hxtest::RecordingDisplay display_;
    UpdaterApp app_{"http://127.0.0.1:1/cgi/u", voltaris_ / "updater", display_};
};

TEST_F(ImxFingerprint, LoadsTheGivenLiveloaderThenCannotReachIt)
{
    const std::string code = hxtest::randomBytes(3000, 1);
    hxtest::writeFile(voltaris_ / "live.kite", liveloader(code));
    hxtest::DebugCapture log(DEBUG_APP);
    EXPECT_FALSE(fingerprint(kSerial, voltaris_ / "live.kite"));
    EXPECT_EQ(app_.chipKind(), UpdaterApp::kChipIMX);
    const std::vector<SimSdpRom::Load> loads = rom_.loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].address, 0x20000000u);
    EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), code);
    EXPECT_TRUE(rom_.jumped());
    EXPECT_EQ(rom_.jumpAddress(), 0x20002000u);
    EXPECT_NE(log.text().find("Could not connect to device.\n"), std::string::npos) << log.text();
}

TEST_F(ImxFingerprint, WithoutAFileTakesTheModulesLatestDownload)
{
    const std::string code = hxtest::randomBytes(1500, 2);
    ASSERT_EQ(hxtest::run({"/bin/mkdir", "-p", voltaris_ / "updater/40F5849A"}).status, 0);
    hxtest::writeFile(voltaris_ / "updater/40F5849A/7.kite", liveloader(code));
    hxtest::writeFile(voltaris_ / "updater/40F5849A/.settings", "LATEST_DOWNLOAD=7.kite\n");
    EXPECT_FALSE(fingerprint(kSerial, ""));
    const std::vector<SimSdpRom::Load> loads = rom_.loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), code);
}

TEST_F(ImxFingerprint, AFileWithoutASerialNumberIsRefusedBeforeTheBootRomIsTouched)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader(hxtest::randomBytes(100, 3)));
    EXPECT_FALSE(fingerprint(0xDEADDEAD, voltaris_ / "live.kite"));
    EXPECT_EQ(display_.errors,
              std::vector<std::string>{"Add serial number or remove the kite filename to use a default recovery image."});
    EXPECT_TRUE(device_->outputReports().empty());
}

TEST_F(ImxFingerprint, ABootRomThatRefusesTheLiveloaderIsReported)
{
    hxtest::writeFile(voltaris_ / "live.kite", liveloader(hxtest::randomBytes(2000, 4)));
    rom_.setCompletionStatus(0x12345678);
    hxtest::DebugCapture log(DEBUG_APP);
    EXPECT_FALSE(fingerprint(kSerial, voltaris_ / "live.kite"));
    EXPECT_NE(log.text().find("Error loading liveloader.\n"), std::string::npos) << log.text();
    EXPECT_FALSE(rom_.jumped());
}

}  // namespace
