// Update_Firmware in-process against a simulated module on the in-memory USB bus: the module
// that restarts into its loader and stays away longer than the loader's start waits for is
// looked for again, the USB context refreshed every third attempt, and the update completes.
#include "DebugCapture.h"
#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "UpdaterApp.h"
#include "object_test_support.h"

using namespace objecttest;
namespace kite = hxtest::kite;

namespace {

constexpr uint8_t kSelectorC = 21;

class UpdateWorkflowUsb : public ::testing::Test {
protected:
    UpdateWorkflowUsb()
    {
        ModuleConfig config = moduleConfig();
        config.model = kSelectorC;
        sim = UsbTransport::start(config);
    }
    ~UpdateWorkflowUsb() override
    {
        sim.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }

    std::unique_ptr<UsbTransport::Sim> sim;
    hxtest::TempDir store;
    hxtest::RecordingDisplay display;
    UpdaterApp app{"http://127.0.0.1:1/cgi/u", store.path(), display};
};

TEST_F(UpdateWorkflowUsb, ModuleThatComesBackLateIsFoundAgainAndUpdated)
{
    hxtest::DebugCapture log(DEBUG_APP);
    sim->control("loader load restart-own");
    // Away longer than the loader's start waits (its answer, then ten attempts half a second
    // apart) and two of the workflow's attempts a second apart: found again from the third on.
    sim->control("loader restart-ms 8500");
    const std::string code = hxtest::randomBytes(600, 31) + "SIMFW:2.13.0 300;";
    const std::string path = store / "late.kite";
    hxtest::writeFile(path, kite::image(kite::payload(3, {kite::block(0, kite::addressed(0x10000000, "loader")),
                                                          kite::block(1, kite::addressed(0x00030000, code)),
                                                          kite::descriptor("2.13.0", "40F5849A", "SelectorC")})));
    EXPECT_TRUE(app.Update_Firmware(kSerial, 0, path, 0, 0, false)) << ::testing::PrintToString(display.errors);
    EXPECT_EQ(sim->control("flash read 00030000 617"), "ok " + hxtest::hexText(code));
    EXPECT_NE(std::find(display.infos.begin(), display.infos.end(), "Module 40F5849A now runs 2.13.0 (300)"),
              display.infos.end())
        << ::testing::PrintToString(display.infos);
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed enumeration after 3 tries, refreshing libusb context.\n"), std::string::npos) << text;
    EXPECT_NE(hxtest::readFile(store / "40F5849A/.settings").find("LATEST_TRANSFER=" + path + "\n"),
              std::string::npos);
}

// The module must confirm the update over USB as well: one that stays away after the reboot,
// or comes back running another version, fails the update with one line, and nothing is
// recorded.
TEST_F(UpdateWorkflowUsb, UpdateThatTheModuleDoesNotConfirmFails)
{
    struct Case {
        const char* name;
        const char* tag;
        const char* rebootMs;
        const char* line;
    };
    const Case cases[] = {
        {"another version", "SIMFW:2.12.9 300;", "100",
         "Module 40F5849A runs 2.12.9 (300) after the update, not the image's 2.13.0"},
        // Last: it stays away.
        {"away for good", "SIMFW:2.13.0 300;", "60000",
         "Module 40F5849A did not come back after the update; its firmware is not confirmed"},
    };
    app.setModuleWaitPause(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->control("loader reboot-ms " + std::string(c.rebootMs));
        display.errors.clear();
        const std::string path = store / (std::string(c.tag).substr(6, 6) + ".kite");
        hxtest::writeFile(path, kite::image(kite::payload(
                                    2, {kite::block(1, kite::addressed(0x00030000, hxtest::randomBytes(100, 32) + c.tag)),
                                        kite::descriptor("2.13.0", "40F5849A", "SelectorC")})));
        EXPECT_FALSE(app.Update_Firmware(kSerial, 0, path, 0, 0, false));
        EXPECT_EQ(display.errors, std::vector<std::string>{c.line});
        EXPECT_FALSE(hxtest::pathExists(store / "40F5849A/.settings")) << "nothing recorded";
    }
}

}  // namespace
