// Link and Module against the simulated module: opening by type, the connected-state rules,
// packets, identification and auto-networking, discovery and the module queries.
#include "object_test_support.h"

using namespace objecttest;

namespace {

// Each test runs once per transport, against a Module that is already connected.
template <class Transport>
class LinkObject : public ConnectedModule<Transport> {};

TYPED_TEST_SUITE(LinkObject, Transports, TransportNames);

TYPED_TEST(LinkObject, ConnectedLinkRefusesChangesAndASecondConnect)
{
    Link& link = *this->module.getLink();
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), linkRunning);
    // A second connect on a running link fails and leaves it connected. Changing its specifier
    // gives aErrBusy and changing its configuration gives aErrMode, until the link is
    // disconnected.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_TRUE(link.isConnected());
    linkSpec specifier{};
    EXPECT_EQ(link.getLinkSpecifier(&specifier), aErrNone);
    EXPECT_EQ(link.setLinkSpecifier(specifier), aErrBusy);
    EXPECT_EQ(link.setConfig(aEtherConfig{}), aErrMode);
    EXPECT_EQ(this->module.connectFromSpec(specifier), aErrBusy);
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_FALSE(link.isConnected());
    // A disconnected link reports linkError; only then is setConfig accepted, and reconnect opens
    // the link again.
    EXPECT_EQ(link.getStatus(), linkError);
    EXPECT_EQ(link.setConfig(aEtherConfig{}), aErrNone);
    EXPECT_EQ(this->module.reconnect(), aErrNone);
    EXPECT_TRUE(this->module.isConnected());
}

TYPED_TEST(LinkObject, PacketArgumentsAreChecked)
{
    Link& link = *this->module.getLink();
    uint8_t data[28] = {};
    // Here 28 data bytes are one too many, and addresses 3 and 0 are not the connected module's,
    // so none of these three calls sends anything.
    EXPECT_EQ(link.sendPacket(kAddress, 23, 28, data), aErrParam);
    EXPECT_EQ(link.sendPacket(3, 23, 1, data), aErrPacket);
    EXPECT_EQ(link.sendPacket(0, 23, 1, data), aErrPacket);
    EXPECT_EQ(link.sendPacket(kAddress, 23, 27, data), aErrNone);
    uint8_t match = 23, length = 1, reply[28];
    EXPECT_EQ(link.receivePacket(kAddress, &match, &length, reply), aErrNone);
    EXPECT_EQ(length, 28);
    // The one packet sent is address 02, length 0x1C = 28, command 0x17 = 23, then 27 zero bytes
    // (54 hex digits). receivePacket also reports 28, counting the command byte along with the
    // data.
    EXPECT_EQ(this->received(), std::vector<std::string>{"021C17" + std::string(54, '0')});
    link.disconnect();
    // Once the link is disconnected, packet and UEI sends and receives all fail with
    // aErrConnection.
    EXPECT_EQ(link.sendPacket(kAddress, 23, 1, data), aErrConnection);
    uei message{};
    message.module = kAddress;
    EXPECT_EQ(link.sendUEI(message), aErrConnection);
    EXPECT_EQ(link.receiveUEI(kAddress, 3, 1, 0, &message), aErrConnection);
}

TYPED_TEST(LinkObject, ModuleQueriesReadTheModulesAnswers)
{
    uint32_t build = 0;
    EXPECT_EQ(this->module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
    // The module knows option 9 of class 3 but not option 60. Access masks 0xC0 and 0x41 are
    // refused on the host, because only two hasUEI queries, both ending 40, appear below.
    EXPECT_EQ(this->module.hasUEI(3, 9, 0, kUEIAccessGet), aErrNone);
    EXPECT_EQ(this->module.hasUEI(3, 60, 0, kUEIAccessGet), aErrUnimplemented);
    EXPECT_EQ(this->module.hasUEI(3, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(this->module.hasUEI(3, 9, 0, 0x41), aErrParam);
    uint8_t quantity = 9;
    EXPECT_EQ(this->module.classQuantity(3, &quantity), aErrNone);
    EXPECT_EQ(quantity, 1);
    EXPECT_EQ(this->module.subClassQuantity(3, 0, &quantity), aErrNone);
    EXPECT_EQ(quantity, 0);
    const uint8_t bytes[] = {9, 8, 7};
    EXPECT_EQ(this->module.debug(bytes, sizeof bytes), aErrNone);
    // In call order: getBuild, the two hasUEI queries, classQuantity, subClassQuantity, then the
    // debug bytes 09 08 07 after command 0x17.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"020249FF", "0206490103090040", "02064901033C0040",
                                                          "0203490403", "020449050300", "020417090807"}));
}

TYPED_TEST(LinkObject, SilentModuleLeavesQueriesTimedOutAndOutputsCleared)
{
    this->sim->control("fault silence on");
    uint8_t quantity = 9;
    EXPECT_EQ(this->module.classQuantity(3, &quantity), aErrTimeout);
    // On a timeout the output is cleared to 0 rather than left at 9.
    EXPECT_EQ(quantity, 0);
}

TYPED_TEST(LinkObject, IdentificationGivesTheModuleAddress)
{
    uint8_t address = 0;
    EXPECT_EQ(this->module.getLink()->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kAddress);
    this->module.disconnect();
    // With no connection the query gives aErrNotReady and clears the address.
    EXPECT_EQ(this->module.getLink()->getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

// Auto-networking: a module created with another address adopts the one its module reports,
// unless networking mode is off.
template <class Transport>
class AutoNetworking : public ::testing::Test {
protected:
    // Each test starts its own simulated module, and the destructor sets the USB bus back to the
    // libusb backend.
    AutoNetworking() : sim(Transport::start(moduleConfig())) {}
    ~AutoNetworking() override { aUSBBus_SelectBackend(aUSBBackendLibusb); }
    std::unique_ptr<typename Transport::Sim> sim;
};

TYPED_TEST_SUITE(AutoNetworking, Transports, TransportNames);

TYPED_TEST(AutoNetworking, AdoptsTheReportedAddressOnlyInNetworkingMode)
{
    {
        // Created as address 6 with networking mode on by default, the module takes the address
        // its module reports; passing false keeps 6.
        Module adopting(6);
        EXPECT_EQ(adopting.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
        EXPECT_EQ(adopting.getModuleAddress(), kAddress);
    }
    Module fixed(6, false);
    EXPECT_EQ(fixed.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 6);
}

TYPED_TEST(AutoNetworking, SecondModuleSharesTheRoutersLink)
{
    Module router(kAddress);
    aEtherConfig direct;
    direct.enabled = 0;
    // The router's sharing server is turned off, so behind shares the router's link directly.
    ASSERT_EQ(router.setConfig(direct), aErrNone);
    ASSERT_EQ(router.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
    Module behind(kAddress);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(behind.isConnected());
    // Networking mode is off now: connecting again keeps the address it was given.
    behind.setModuleAddress(8);
    ASSERT_EQ(behind.disconnect(), aErrNone);
    ASSERT_EQ(behind.reconnect(), aErrNone);
    EXPECT_EQ(behind.getModuleAddress(), 8);
    // The link is shared: the router letting go leaves it running for the other.
    router.disconnect();
    // The address is set back to the real one, so getBuild reaches the module over the link the
    // router let go of.
    behind.setModuleAddress(kAddress);
    uint32_t build = 0;
    EXPECT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);  // already connected: nothing changes
}

TYPED_TEST(AutoNetworking, DefaultConfigurationOpensBehindASharingServer)
{
    Module module(kAddress);
    // The default configuration puts a sharing server in front of the module, with its own port,
    // listening on loopback.
    ASSERT_EQ(module.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
    aEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_NE(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
    // Clearing the simulated module's log leaves the one serial-number get that went through the
    // server as the only packet listed.
    this->sim->control("clear");
    SystemClass system;
    system.init(&module, 0);
    uint32_t serialNumber = 0;
    EXPECT_EQ(system.getSerialNumber(&serialNumber), aErrNone);
    EXPECT_EQ(serialNumber, kSerial);
    EXPECT_EQ(modulePackets(*this->sim), std::vector<std::string>{"0203034920"});
}

TYPED_TEST(AutoNetworking, ModuleBehindTheRoutersSharingServerSharesItsLink)
{
    Module router(kAddress);
    ASSERT_EQ(router.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
    aEtherConfig served;
    ASSERT_EQ(router.getConfig(&served), aErrNone);
    EXPECT_NE(served.assignedPort, 0);
    Module behind(4);
    // Behind is routed through the router's sharing server: its specifier is AETHER, with the
    // server's port and interface.
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    linkSpec specifier{};
    ASSERT_EQ(behind.getLinkSpecifier(&specifier), aErrNone);
    EXPECT_EQ(specifier.type, AETHER);
    EXPECT_EQ(specifier.t.ip.ipPort, served.assignedPort);
    EXPECT_EQ(specifier.t.ip.ipAddress, served.networkInterface);
    EXPECT_EQ(behind.getModuleAddress(), 4);  // networking mode went off
    // Once behind's address matches the module's again, its connection to the server still reaches
    // the module after the router lets go.
    behind.setModuleAddress(kAddress);
    router.disconnect();
    uint32_t build = 0;
    EXPECT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
}

TEST(LinkOpening, RefusesWhatItCannotOpen)
{
    Link link("test");
    EXPECT_STREQ(link.getName(), "test");
    // Opening fails for a different reason each time: aErrConfiguration with no specifier,
    // aErrMode for unknown type 9, aErrConfiguration for AETHER with sharing disabled, and
    // aErrConnection for TCPIP to a port with no listener.
    EXPECT_EQ(link.connect(), aErrConfiguration);
    linkSpec specifier{};
    EXPECT_EQ(link.getLinkSpecifier(&specifier), aErrNotFound);
    specifier.type = 9;
    ASSERT_EQ(link.setLinkSpecifier(specifier), aErrNone);
    EXPECT_EQ(link.connect(), aErrMode);
    specifier.type = AETHER;
    ASSERT_EQ(link.setLinkSpecifier(specifier), aErrNone);
    aEtherConfig config;
    config.enabled = 0;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.connect(), aErrConfiguration);
    specifier.type = TCPIP;
    specifier.t.ip.ipAddress = loopback();
    specifier.t.ip.ipPort = 9;  // nothing listens there
    ASSERT_EQ(link.setLinkSpecifier(specifier), aErrNone);
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_FALSE(link.isConnected());
}

TEST(LinkOpening, DefaultConfigurationSharesLocally)
{
    // A fresh link starts with sharing on, fallback on, local only, no port yet and the loopback
    // interface.
    aEtherConfig config;
    Link link("defaults");
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
}

// A program that never destroys its Modules (one behind its own sharing server, one sharing
// that link) exits at once and cleanly: nothing of theirs is left for the messaging library to
// complain about.
TEST(ModuleLifetime, ForgottenModulesLeaveNothingBehindAtExit)
{
    auto sim = TcpTransport::start(moduleConfig());
    const std::string port = std::to_string(TcpTransport::specifier(*sim).t.ip.ipPort);
    // The helper program runs in leak mode against the TCP simulator's port and the module
    // address. It must exit on its own with status 0, print exactly this line and leave stderr
    // empty.
    const hxtest::RunResult run =
        hxtest::run({hxtest::programPath("hx-object-client"), "leak", port, std::to_string(kAddress)});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "connect=0 shared=0\n");
    EXPECT_EQ(run.err, "");
}

TEST(ModuleConnect, SerialNumberZeroIsRefusedWithoutTouchingTheLink)
{
    Module module(kAddress);
    // Serial number 0 is refused with aErrParam, and the link is never opened: getBuild then finds
    // no connection, while a null output is still aErrParam.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_EQ(module.getStatus(), linkError);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
}

// Discovery on the in-memory USB bus: by serial number, by model, and nothing found.
class UsbDiscovery : public ::testing::Test {
protected:
    UsbDiscovery() : sim(UsbTransport::start(moduleConfig())) {}
    ~UsbDiscovery() override { aUSBBus_SelectBackend(aUSBBackendLibusb); }
    // Turning fallback off stops a failed USB search from trying the other transport family, so
    // aErrNotFound below is USB's own answer.
    static aEtherConfig withoutFallback()
    {
        aEtherConfig config;
        config.fallback = 0;
        return config;
    }
    std::unique_ptr<UsbTransport::Sim> sim;
};

TEST_F(UsbDiscovery, FindsTheModuleBySerialNumberOrModel)
{
    // Created as address 6, the module adopts its module's reported address when it connects by
    // serial number.
    Module bySerial(6);
    ASSERT_EQ(bySerial.setConfig(withoutFallback()), aErrNone);
    EXPECT_EQ(bySerial.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(bySerial.getModuleAddress(), kAddress);
    linkSpec specifier{};
    ASSERT_EQ(bySerial.getLinkSpecifier(&specifier), aErrNone);
    EXPECT_EQ(specifier.type, USB);
    EXPECT_EQ(specifier.serialNumber, kSerial);
    bySerial.disconnect();

    // The third argument is a model. With serial number 0, discovery matches the module's model 4,
    // while model 9 matches nothing.
    Module byModel(kAddress, true, 4);
    ASSERT_EQ(byModel.setConfig(withoutFallback()), aErrNone);
    EXPECT_EQ(byModel.discoverAndConnect(USB, 0), aErrNone);
    byModel.disconnect();

    Module otherModel(kAddress, true, 9);
    ASSERT_EQ(otherModel.setConfig(withoutFallback()), aErrNone);
    EXPECT_EQ(otherModel.discoverAndConnect(USB, 0), aErrNotFound);
    // An unknown serial number is not found either.
    EXPECT_EQ(otherModel.connect(USB, 0x12345678), aErrNotFound);

    std::list<linkSpec> found;
    // Listing the USB modules finds just the one simulated module.
    EXPECT_EQ(Link::sDiscover(USB, found), aErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().serialNumber, kSerial);
}

}  // namespace
