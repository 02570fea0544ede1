// The simulator's control language: what it accepts, and the clear errors for what it does not.
#include <gtest/gtest.h>

#include "SimControl.h"
#include "SimModule.h"
#include "SimTransport.h"

using namespace halcyonix_sim;

namespace {

// answerStart is a prefix the answer must begin with; the rest of the answer is not checked.
struct ControlCase {
    const char* line;
    const char* answerStart;
};

// Names each case by its command line in gtest's output.
void PrintTo(const ControlCase& c, std::ostream* out)
{
    *out << c.line;
}

class SimControlLanguage : public ::testing::TestWithParam<ControlCase> {
protected:
    // Members are initialized in declaration order, so module exists before transport and control
    // are built from it.
    SimModule module;
    SimSerialTransport transport{module};
    SimControl control{module, transport};
};

TEST_P(SimControlLanguage, Answers)
{
    std::string answer = control.execute(GetParam().line);
    // rfind from position 0 can only match at the start, so this is a starts-with test, and each
    // "error" case passes whatever message follows.
    EXPECT_EQ(answer.rfind(GetParam().answerStart, 0), 0u) << answer;
}

// Bounds the cases pin down: fault delay accepts 10000 but not 10001, loader blocksize refuses 0
// and 65536, and flash read refuses lengths 0 and 4097. send refuses 02 02 05, whose length byte
// promises two data bytes where one follows. Flash that holds nothing reads as FF per byte, so two
// bytes give FFFF.
INSTANTIATE_TEST_SUITE_P(
    Lines, SimControlLanguage,
    ::testing::Values(ControlCase{"routes", "ok"}, ControlCase{"syncs", "ok 0"},
                      ControlCase{"heartbeats", "ok sent=0 answered=0 wrong=0"},
                      ControlCase{"address 6", "ok"}, ControlCase{"address 7", "error"},
                      ControlCase{"address 0", "error"}, ControlCase{"address x", "error"},
                      ControlCase{"heartbeat", "error"}, ControlCase{"beat 2", "error"},
                      ControlCase{"alternate 8 3", "ok"}, ControlCase{"alternate 9 3", "error"},
                      ControlCase{"send 02 01 05", "ok"}, ControlCase{"send 02 02 05", "error"},
                      ControlCase{"send 0", "error"}, ControlCase{"fault drop 3", "ok"},
                      ControlCase{"fault drop", "error"}, ControlCase{"fault stray zz", "error"},
                      ControlCase{"fault delay 10000", "ok"}, ControlCase{"fault delay 10001", "error"},
                      ControlCase{"fault silence maybe", "error"},
                      // a pseudo-terminal can neither hang up nor refuse
                      ControlCase{"fault disconnect", "error"}, ControlCase{"fault refuse on", "error"},
                      ControlCase{"fault sideways", "error"}, ControlCase{"dance", "error"},
                      ControlCase{"status", "ok serial=40F5849A model=4 address=2 heartbeat=0 serial /dev/"},
                      ControlCase{"firmware", "ok version=2.12.1 build=1234 serial=40F5849A"},
                      ControlCase{"loader blocksize 256", "ok"}, ControlCase{"loader blocksize 0", "error"},
                      ControlCase{"loader blocksize 65536", "error"}, ControlCase{"loader uei on", "ok"},
                      ControlCase{"loader uei maybe", "error"}, ControlCase{"loader load restart-default", "ok"},
                      ControlCase{"loader load sideways", "error"}, ControlCase{"loader reboot stay", "ok"},
                      ControlCase{"loader reboot later", "error"}, ControlCase{"loader reboot-ms 0", "ok"},
                      ControlCase{"loader restart-ms 60001", "error"}, ControlCase{"loader fault count 2", "ok"},
                      ControlCase{"loader fault sum", "error"}, ControlCase{"loader fault write 3 2", "ok"},
                      ControlCase{"loader fault write 0 2", "error"}, ControlCase{"loader fault prepare 3", "error"},
                      ControlCase{"loader fault sideways 1", "error"}, ControlCase{"loader dance", "error"},
                      ControlCase{"loader stats", "ok inits=0 prepares=0 data=0 datauei=0 sums=0 writes=0 loads=0 reboots=0"},
                      ControlCase{"flash", "ok empty"}, ControlCase{"flash read 0x10 2", "ok FFFF"},
                      ControlCase{"flash read 10 0", "error"}, ControlCase{"flash read 10 4097", "error"},
                      ControlCase{"flash read FFFFFFFF 2", "error"}, ControlCase{"flash read zz 1", "error"},
                      ControlCase{"flash wipe", "error"}, ControlCase{"loaderram", "ok empty"},
                      ControlCase{"loaderram clear", "error"}, ControlCase{"routetome", "ok"},
                      ControlCase{"i2c probes", "ok"}, ControlCase{"i2c", "error"},
                      ControlCase{"bus 4 status", "error no module"}, ControlCase{"bus", "error"}));

TEST(SimControlRecords, ReceivedPacketsAndClear)
{
    SimModule module;
    SimSerialTransport transport{module};
    SimControl control{module, transport};
    // 0xAD and 0xAF are the addresses the exchange cases treat as sync and route.
    module.receive(SimPacket{0xAD, {}});
    module.receive(SimPacket{0xAF, {1}});
    // Each received packet is listed as hex address, length and data: AD00 has no data, and AF0101
    // carries one byte, 01.
    EXPECT_EQ(control.execute("received"), "ok AD00 AF0101");
    // The route and sync counters each saw one packet.
    EXPECT_EQ(control.execute("routes"), "ok 1");
    EXPECT_EQ(control.execute("syncs"), "ok 1");
    EXPECT_EQ(control.execute("clear"), "ok");
    // clear empties the received list; only that list is checked afterwards.
    EXPECT_EQ(control.execute("received"), "ok");
}

}  // namespace
