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
    const std::string code = hxtest::randomBytes(600, 31);
    const std::string path = store / "late.kite";
    hxtest::writeFile(path, kite::image(kite::payload(3, {kite::block(0, kite::addressed(0x10000000, "loader")),
                                                          kite::block(1, kite::addressed(0x00030000, code)),
                                                          kite::descriptor("2.13.0", "40F5849A", "SelectorC")})));
    EXPECT_TRUE(app.Update_Firmware(kSerial, 0, path, 0, 0, false)) << ::testing::PrintToString(display.errors);
    EXPECT_EQ(sim->control("flash read 00030000 600"), "ok " + hxtest::hexText(code));
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed enumeration after 3 tries, refreshing libusb context.\n"), std::string::npos) << text;
    EXPECT_NE(hxtest::readFile(store / "40F5849A/.settings").find("LATEST_TRANSFER=" + path + "\n"),
              std::string::npos);
}

}  // namespace
