// Entity classes against the simulated module: the command byte, option, value width and
// direction each method puts on the wire, and the classes that do more than one exchange.
#include <cstring>

#include "object_test_support.h"

using namespace objecttest;

namespace {

// Each test runs once per transport in Transports, against a module that ConnectedModule has
// already connected; received() lists, as hex, the packets the simulated module got.
template <class Transport>
class Entities : public ConnectedModule<Transport> {};

TYPED_TEST_SUITE(Entities, Transports, TransportNames);

TYPED_TEST(Entities, SystemIdentityComesFromTheModule)
{
    SystemClass system;
    system.init(&this->module, 0);
    uint32_t serialNumber = 0, version = 0, build = 0;
    uint8_t model = 0;
    EXPECT_EQ(system.getSerialNumber(&serialNumber), aErrNone);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(system.reset(), aErrNone);
    EXPECT_EQ(serialNumber, kSerial);
    EXPECT_EQ(model, 4);
    EXPECT_EQ(version, 0x2F020C01u);
    EXPECT_EQ(build, 1234u);
    // Each image is the address, the payload length, then the payload: 0203034920 is address 02
    // followed by the three bytes 03 49 20. The four gets and the reset differ only in their
    // option byte (49, 48, 47, 6B, 8B), listed in call order.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"0203034920", "0203034820", "0203034720", "0203036B20",
                                                          "0203038B20"}));
}

TYPED_TEST(Entities, SystemOptionThirtyNineIsReadPerSubindex)
{
    // Subindex n of class 3, option 39 holds the value n + 1, so each value read back names the
    // subindex it came from.
    for (int subindex = 0; subindex < 4; ++subindex)
        this->sim->control("entity set 3 39 0:" + std::to_string(subindex) + " 0000000" + std::to_string(subindex + 1));
    SystemClass system;
    system.init(&this->module, 0);
    uint32_t words[4] = {};
    for (uint8_t subindex = 0; subindex < 4; ++subindex)
        ASSERT_EQ(system.getUEI32(39, subindex, &words[subindex]), aErrNone);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[3], 4u);
    // The subindex rides at the end of the payload, which raises the length byte to 04.
    EXPECT_EQ(this->received()[2], "0204036720" "02");
}

TYPED_TEST(Entities, ActionSetsAndSubindexForms)
{
    USBClass usb;
    usb.init(&this->module, 2);
    EXPECT_EQ(usb.setPortEnable(3), aErrNone);
    this->sim->control("entity set 77 7 1:2 00");
    StoreClass store;
    store.init(&this->module, 1);
    EXPECT_EQ(store.setSlotLocked(2, 1), aErrNone);
    uint8_t locked = 0;
    EXPECT_EQ(store.getSlotLocked(2, &locked), aErrNone);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(store.slotEnable(5), aErrNone);
    // The seeded store entry is class 77 (0x4D), option 7, index 1. Its set carries 87 and its get
    // carries 47, so option 7 sits in the low six bits, with 0x80 marking a set and 0x40 a get.
    // slotEnable(5) puts 5 where the subindex goes and sends no value.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"020412812203", "02054D872102" "01", "02044D472102",
                                                          "02044D812105"}));
}

TYPED_TEST(Entities, PowerDataObjectsAreAddressedByAttributes)
{
    this->sim->control("entity set 36 1 0:0xC5 00012345");
    PowerDeliveryClass pd;
    pd.init(&this->module, 0);
    uint32_t value = 0;
    // The value was seeded at subindex 0xC5, which side 1, role 2, rule 5 must pack to for this
    // read to find it.
    EXPECT_EQ(pd.getPowerDataObject(1, 2, 5, &value), aErrNone);
    EXPECT_EQ(value, 0x12345u);
    // These three calls are refused on the host: only the good read and the reset appear in the
    // packet list below.
    EXPECT_EQ(pd.getPowerDataObject(1, 3, 5, &value), aErrParam);
    EXPECT_EQ(pd.getPowerDataObject(2, 1, 5, &value), aErrParam);
    EXPECT_EQ(pd.getPowerDataObject(0, 1, 64, &value), aErrParam);
    // BF is what side 0, role 2, rule 63 pack to below. The rule fills the low six bits (0xBF &
    // 0x3F = 63), so a rule of 64 cannot fit.
    EXPECT_EQ(pd.resetPowerDataObjectToDefault(2, 63), aErrNone);
    EXPECT_EQ(this->received(), (std::vector<std::string>{"0204244120C5", "0204248F20BF"}));

    uint8_t attributes = 0, side = 9, role = 9, rule = 99;
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&attributes, 0, 2, 63), aErrNone);
    EXPECT_EQ(attributes, 0xBF);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xBF, &side, &role, &rule), aErrNone);
    EXPECT_EQ(side, 0);
    EXPECT_EQ(role, 2);
    EXPECT_EQ(rule, 63);
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(nullptr, 0, 2, 63), aErrParam);
}

TYPED_TEST(Entities, WordListsMustBeWholeWords)
{
    this->sim->control("entity bytes 38 6 0 0102030405060708090A");
    USBSystemClass usbSystem;
    usbSystem.init(&this->module, 0);
    uint32_t words[4];
    uint32_t count = 0;
    // Ten bytes are not a whole number of words, so the list is refused even though room for four
    // words was given; eight bytes give a count of two.
    EXPECT_EQ(usbSystem.getModeList(words, 4, &count), aErrMemory);
    this->sim->control("entity bytes 38 6 0 0102030405060708");
    EXPECT_EQ(usbSystem.getModeList(words, 4, &count), aErrNone);
    EXPECT_EQ(count, 2u);
    const uint8_t firstWord[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(words, firstWord, 4), 0);  // host memory order, unconverted
}

TYPED_TEST(Entities, I2CChecksBeforeSending)
{
    I2CClass i2c;
    i2c.init(&this->module, 0);
    uint8_t data[24] = {};
    // Both 24-byte transfers are refused, and the speed is kept on the host: getSpeed answers 2
    // while received() stays empty.
    EXPECT_EQ(i2c.write(0x40, 24, data), aErrSize);
    EXPECT_EQ(i2c.read(0x40, 24, data), aErrSize);
    EXPECT_EQ(i2c.setSpeed(2), aErrNone);
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    uint8_t speed = 0;
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2);
    EXPECT_TRUE(this->received().empty());
}

TYPED_TEST(Entities, ApplicationResultLeftOverFromAnEarlierRunIsNotTaken)
{
    // A result reply is planted before the run; the debug round trip after it lets that reply
    // reach the host before execute starts.
    this->sim->control("send 020705020000000063");
    const uint8_t probe[] = {7};
    ASSERT_EQ(this->module.debug(probe, sizeof probe), aErrNone);
    AppClass app;
    app.init(&this->module, 0);
    uint32_t result = 0;
    // The module acknowledges the run but never reports a result.
    EXPECT_EQ(app.execute(5, &result, 0), aErrTimeout);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(this->received(), (std::vector<std::string>{"02021707", "020705812000000005"}));
}

TEST(EntitiesUnbound, EveryKindOfMethodAnswersResource)
{
    AnalogClass analog;
    uint8_t configuration = 0;
    uint16_t value = 0;
    int32_t voltage = 0;
    EXPECT_EQ(analog.getConfiguration(&configuration), aErrResource);
    EXPECT_EQ(analog.setValue(1), aErrResource);
    EXPECT_EQ(analog.getValue(&value), aErrResource);
    EXPECT_EQ(analog.getVoltage(&voltage), aErrResource);
    EXPECT_EQ(analog.initiateBulkCapture(), aErrResource);
    // A copy of an unbound entity is unbound as well and answers the same way.
    AnalogClass copy(analog);
    EXPECT_EQ(copy.setEnable(1), aErrResource);
    I2CClass i2c;
    uint8_t byte = 0;
    EXPECT_EQ(i2c.read(0x40, 1, &byte), aErrResource);
}

}  // namespace
