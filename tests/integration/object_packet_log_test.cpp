// The Link's packet log file against the simulated module: the lines of an echo exchange in
// order after "START", a second enable, the refusals without a link or a log, a file that
// cannot be opened, a long marker, and a Link destroyed while it logs.
#include "object_test_support.h"

using namespace objecttest;

namespace {

// The echo of the bytes 9, 8, 7 (command 23) as its request and its reply are logged.
const std::string kEchoSent = "6 > 0x2 0x4 0x17 0x9 0x8 0x7 \r\n";
const std::string kEchoReceived = "6 < 0x2 0x4 0x17 0x9 0x8 0x7 \r\n";
const std::string kStart = "6 < START\r\n";
const uint8_t kEchoBytes[] = {9, 8, 7};

template <class Transport>
class PacketLogFile : public ConnectedModule<Transport> {
protected:
    std::string logged() { return hxtest::readFile(path); }

    hxtest::TempDir directory;
    std::string path = directory / "packets.log";
};

TYPED_TEST_SUITE(PacketLogFile, Transports, TransportNames);

TYPED_TEST(PacketLogFile, EchoIsLoggedInOrderAfterStartAndAppended)
{
    hxtest::writeFile(this->path, "earlier\r\n");
    Link& link = *this->module.getLink();
    ASSERT_EQ(link.enablePacketLog(this->path.c_str()), aErrNone);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(link.disablePacketLog(), aErrNone);
    EXPECT_EQ(this->logged(), "earlier\r\n" + kStart + kEchoSent + kEchoReceived);
    // Switched off, the log records nothing more.
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    EXPECT_EQ(link.disablePacketLog(), aErrNone);
    EXPECT_EQ(this->logged(), "earlier\r\n" + kStart + kEchoSent + kEchoReceived);
}

TYPED_TEST(PacketLogFile, SecondEnableMarksAgainAndLogsEachPacketOnce)
{
    ASSERT_EQ(this->module.enablePacketLog(this->path.c_str()), aErrNone);
    ASSERT_EQ(this->module.enablePacketLog(this->path.c_str()), aErrNone);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(this->module.disablePacketLog(), aErrNone);
    EXPECT_EQ(this->logged(), kStart + kStart + kEchoSent + kEchoReceived);
    // Enabled again after a disable, the same file goes on.
    ASSERT_EQ(this->module.enablePacketLog(this->path.c_str()), aErrNone);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(this->module.disablePacketLog(), aErrNone);
    EXPECT_EQ(this->logged(), kStart + kStart + kEchoSent + kEchoReceived + kStart + kEchoSent + kEchoReceived);
}

TYPED_TEST(PacketLogFile, RefusalsLeaveNoFileBehind)
{
    Link& link = *this->module.getLink();
    EXPECT_EQ(link.disablePacketLog(), aErrNotReady);
    EXPECT_EQ(link.enablePacketLog(nullptr), aErrParam);
    EXPECT_EQ(link.enablePacketLog((this->directory / "missing/packets.log").c_str()), aErrIO);
    EXPECT_EQ(link.disablePacketLog(), aErrNotReady);
    ASSERT_EQ(this->module.disconnect(), aErrNone);
    EXPECT_EQ(link.enablePacketLog(this->path.c_str()), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
    EXPECT_FALSE(hxtest::pathExists(this->path));
    Link unconnected("unconnected");
    EXPECT_EQ(unconnected.enablePacketLog(this->path.c_str()), aErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), aErrConfiguration);
    EXPECT_FALSE(hxtest::pathExists(this->path));
}

// A marker longer than one packet must not stay stuck in the log ahead of the traffic.
TYPED_TEST(PacketLogFile, LongMarkerIsWrittenAndTrafficFollows)
{
    ASSERT_EQ(this->module.enablePacketLog(this->path.c_str()), aErrNone);
    const std::string note(100, 'n');
    // The module's own engine link: sharing it by its serial number reaches the same log.
    linkSpec specifier{};
    ASSERT_EQ(this->module.getLinkSpecifier(&specifier), aErrNone);
    uint32_t engineLink = specifier.type == TCPIP ? aLink_CreateTCPIP(kSerial, specifier.t.ip.ipAddress,
                                                                      static_cast<uint16_t>(specifier.t.ip.ipPort))
                                                  : aLink_CreateUSB(kSerial);
    ASSERT_NE(engineLink, 0u);
    EXPECT_EQ(aLink_PacketDebug_Write(engineLink, 3, static_cast<uint32_t>(note.size()),
                                      reinterpret_cast<const uint8_t*>(note.data())),
              aErrNone);
    aLink_Destroy(&engineLink);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(this->module.disablePacketLog(), aErrNone);
    EXPECT_EQ(this->logged(), kStart + "100 < " + note + "\r\n" + kEchoSent + kEchoReceived);
}

TYPED_TEST(PacketLogFile, LinkDestroyedWhileLoggingLeavesTheWholeExchangeInTheFile)
{
    this->module.disconnect();
    {
        Module logging(kAddress);
        aEtherConfig direct;
        direct.enabled = 0;
        ASSERT_EQ(logging.setConfig(direct), aErrNone);
        ASSERT_EQ(logging.connectFromSpec(TypeParam::specifier(*this->sim)), aErrNone);
        ASSERT_EQ(logging.enablePacketLog(this->path.c_str()), aErrNone);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(logging.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    }
    std::string expected = kStart;
    for (int i = 0; i < 20; ++i)
        expected += kEchoSent + kEchoReceived;
    EXPECT_EQ(this->logged(), expected);
}

TYPED_TEST(PacketLogFile, DisconnectEndsTheLogAndANewConnectionStartsAFreshOne)
{
    ASSERT_EQ(this->module.enablePacketLog(this->path.c_str()), aErrNone);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(this->module.disconnect(), aErrNone);
    EXPECT_EQ(this->logged(), kStart + kEchoSent + kEchoReceived);
    ASSERT_EQ(this->module.reconnect(), aErrNone);
    EXPECT_EQ(this->module.disablePacketLog(), aErrNotReady);
    const std::string second = this->directory / "second.log";
    ASSERT_EQ(this->module.enablePacketLog(second.c_str()), aErrNone);
    ASSERT_EQ(this->module.debug(kEchoBytes, sizeof kEchoBytes), aErrNone);
    ASSERT_EQ(this->module.disablePacketLog(), aErrNone);
    // The new connection's own traffic (its identification) may still be under way at first.
    std::string lines = hxtest::readFile(second);
    EXPECT_EQ(lines.rfind(kStart, 0), 0u) << lines;
    const std::string echo = kEchoSent + kEchoReceived;
    ASSERT_GE(lines.size(), echo.size());
    EXPECT_EQ(lines.substr(lines.size() - echo.size()), echo) << lines;
}

}  // namespace
