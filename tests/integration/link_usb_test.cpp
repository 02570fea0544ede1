// The link engine over USB against a simulated module: once on the in-memory bus, once through
// the shipped libusb backend to the same module as an emulated device.
#include "SimUsbTransport.h"
#include "UsbTestbed.h"
#include "link_test_support.h"

using namespace linktest;
using halcyonix_sim::SimUsbTransport;

namespace {

using hxtest::UsbBackend;

class LinkUsb : public ::testing::TestWithParam<UsbBackend> {
protected:
    void SetUp() override
    {
        const std::string problem = hxtest::useUsbBackend(GetParam());
        ASSERT_TRUE(problem.empty()) << problem;
    }
    void TearDown() override
    {
        if (link.id)
            aLink_Destroy(&link.id);
        sim.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    void plug(uint32_t heartbeatMs = 0)
    {
        sim = std::make_unique<SimulatedModule<SimUsbTransport>>(moduleConfig(heartbeatMs), hxtest::makeUsbPort(GetParam()));
    }

    std::unique_ptr<SimulatedModule<SimUsbTransport>> sim;
    LinkHolder link;
};

TEST_P(LinkUsb, CreationSynchronisesAndDrainsTheSynchronisationTraffic)
{
    plug();
    const auto started = std::chrono::steady_clock::now();
    link.id = aLink_CreateUSB(kSerial);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_NE(link.id, 0u);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
    EXPECT_TRUE(echoes(link.id, 1));
    // Two answers synchronise; the requests of the six not yet sent by then are dropped, so how
    // many reach the module depends on how fast the transport turns them round. A read that
    // times out while the link synchronises sends six more, which only a creation that lasted
    // a whole read time-out (1000 ms) can have met: a quicker one sent one batch at most. The
    // echo came back after all of them.
    const unsigned syncs = sim->number("syncs");
    EXPECT_GE(syncs, 2u);
    if (took < std::chrono::milliseconds(1000)) {
        EXPECT_LE(syncs, 6u);
    }
    EXPECT_TRUE(echoes(link.id, 2));
    EXPECT_EQ(sim->number("syncs"), syncs) << "no synchronisation request is left to go out after the creation";
    EXPECT_EQ(sim->control("routes"), "ok 1");
}

// The first synchronisation starts before the reader's first read, so that an open does not
// sit out that read's whole time-out (1000 ms) first: no IN transfer of the creation ends by
// its time-out. One would, on a machine so slow that the module's answers took a second to
// come back, so the best of a few creations is taken, each counted on its own.
TEST_P(LinkUsb, CreationSynchronisesWithoutWaitingForAReadTimeOut)
{
    plug();
    unsigned fewest = ~0u;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned before = sim->transport.port().inTimeOuts();
        link.id = aLink_CreateUSB(kSerial);
        const unsigned during = sim->transport.port().inTimeOuts() - before;
        ASSERT_NE(link.id, 0u);
        EXPECT_TRUE(echoes(link.id, static_cast<uint8_t>(attempt)));
        aLink_Destroy(&link.id);
        fewest = std::min(fewest, during);
    }
    EXPECT_EQ(fewest, 0u) << "every creation waited for a read to time out before it synchronised";
}

TEST_P(LinkUsb, AnswersFromTwoAddressesRestartTheSynchronisation)
{
    plug();
    sim->control("alternate 8 6");
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    // The first six answers alternate, so no two of the first batch agree: only a second batch
    // can have brought the two answers from one address that the link ran on. The requests of
    // that batch not yet sent when they came are dropped, so no more than eight are certain.
    EXPECT_GE(sim->number("syncs"), 8u);
    EXPECT_TRUE(echoes(link.id, 2));
}

TEST_P(LinkUsb, HeartbeatsAreAnsweredAndNeverQueued)
{
    plug(20);
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(hxtest::waitFor([&] { return sim->number("heartbeats", "answered") >= 6; }));
    EXPECT_EQ(aLink_GetFirst(link.id, isHeartbeat, nullptr), nullptr);
    EXPECT_TRUE(echoes(link.id, 3));
}

TEST_P(LinkUsb, StrayOddByteResynchronises)
{
    plug();
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    sim->control("clear");
    sim->control("fault stray 07");
    ASSERT_TRUE(hxtest::waitFor([&] { return sim->number("syncs") >= 6; }));
    EXPECT_TRUE(waitForStatus(link.id, linkRunning));
    EXPECT_TRUE(echoes(link.id, 4));
}

TEST_P(LinkUsb, TwoCreationsShareOneLinkUntilTheLastDestroy)
{
    plug();
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    uint32_t second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, link.id);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    EXPECT_TRUE(echoes(link.id, 5));
    uint32_t id = link.id;
    EXPECT_EQ(aLink_Destroy(&link.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), linkInvalid);
    EXPECT_TRUE(hxtest::waitFor([&] { return sim->control("routes") == "ok 1 0"; }));
}

TEST_P(LinkUsb, UnpluggedModuleGivesAnIOErrorAndAResetBringsItBack)
{
    plug();
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    sim->control("fault disconnect");
    ASSERT_TRUE(waitForStatus(link.id, linkIOError));
    ASSERT_TRUE(sim->transport.replug());
    EXPECT_EQ(aLink_Reset(link.id), aErrNone);
    // A reset does not force a synchronisation: the module's bytes are aligned from the start.
    EXPECT_TRUE(echoes(link.id, 6));
}

TEST_P(LinkUsb, ModuleAnswersInItsOwnTimeNotInsideTheHostsWrite)
{
    plug();
    // A write that waited for the module's answer would last at least the answer's delay; one
    // that does not lasts as long as one transfer, which even a slow machine keeps far below it.
    sim->control("fault delay 3000");
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    const std::vector<uint8_t> echo{kAddress, 4, 23, 1, 0x5A, 0xA5};
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Write(stream, echo.data(), echo.size()), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);
    std::vector<uint8_t> answer(echo.size());
    EXPECT_TRUE(hxtest::waitFor([&] { return aStream_Read(stream, answer.data(), answer.size()) == aErrNone; }));
    EXPECT_EQ(answer, echo);
    aStream_Destroy(&stream);
}

TEST_P(LinkUsb, ResetWaitsForAWriterLetGoInsideTheOldStream)
{
    plug();
    link.id = aLink_CreateUSB(kSerial);
    ASSERT_NE(link.id, 0u);
    // The device takes no OUT transfer for ten seconds: the writer stays inside its write
    // past the stop's bound, holding the device claimed.
    ASSERT_TRUE(sim->transport.port().timeOutOutTransfers(10));
    const uint8_t request[2] = {23, 7};
    aPacket* packet = aPacket_CreateWithData(kAddress, 2, request);
    EXPECT_EQ(aLink_PutPacket(link.id, packet), aErrNone);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_Reset(link.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    EXPECT_TRUE(echoes(link.id, 8));
}

TEST_P(LinkUsb, MissingOrBusyModuleGivesNoLink)
{
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    plug();
    sim->control("fault refuse on");
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    sim->control("fault refuse off");
    link.id = aLink_CreateUSB(kSerial);
    EXPECT_NE(link.id, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LinkUsb, ::testing::Values(UsbBackend::memoryBus, UsbBackend::libusb),
                         hxtest::usbBackendName);

}  // namespace
