// The UEI exchange of EntityClass against the simulated module's entity store, over TCP and over
// the in-memory USB bus: the packets the module received, byte for byte, and what came back.
#include <chrono>
#include <numeric>

#include "object_test_support.h"

using namespace objecttest;

namespace {

// Module address 6, which opens every packet in received(), for example the leading 06 of
// "0603124321".
constexpr uint8_t kModule6 = 6;

// Each test runs once for every transport in Transports, and TransportNames names each run.
template <class Transport>
class EntityExchange : public ConnectedModule<Transport> {
protected:
    EntityExchange() : ConnectedModule<Transport>(kModule6) {}
    void SetUp() override
    {
        ConnectedModule<Transport>::SetUp();
        // Binds the entity to class 0x12 and index 1. The store requests later carry exactly these
        // as the content 00001201.
        entity.init(&this->module, 0x12, 1);
    }
    // EntityClass keeps its general forms protected; the tests reach them as a subclass would.
    struct TestEntity : EntityClass {
        using EntityClass::awaitUEI32Val;
    } entity;
};

TYPED_TEST_SUITE(EntityExchange, Transports, TransportNames);

TYPED_TEST(EntityExchange, Get8SendsTheRequestAndReadsTheReply)
{
    // Preloads a one-byte value in the simulator so that the get has something to read.
    this->sim->control("entity set 0x12 3 1 7F");
    uint8_t value = 0;
    EXPECT_EQ(this->entity.getUEI8(3, &value), aErrNone);
    EXPECT_EQ(value, 0x7F);
    // The packet is address 06, length 03, 12, option 43, then 21. The option is 0x40 plus the UEI
    // number 3. The length counts the three bytes after it.
    EXPECT_EQ(this->received(), std::vector<std::string>{"0603124321"});
}

TYPED_TEST(EntityExchange, GetsOfEachWidthWithAndWithoutSubindex)
{
    this->sim->control("entity set 0x12 7 1 BEEF");
    this->sim->control("entity set 0x12 9 1 01020304");
    // "1:0xC5" is index 1 with subindex 0xC5. A get with a subindex adds that byte, so the length
    // grows from 03 to 04.
    this->sim->control("entity set 0x12 10 1:0xC5 A1B2C3D4");
    this->sim->control("entity set 0x12 11 1:4 5A");
    uint16_t shortValue = 0;
    uint32_t intValue = 0, subValue = 0;
    uint8_t byteValue = 0;
    EXPECT_EQ(this->entity.getUEI16(7, &shortValue), aErrNone);
    EXPECT_EQ(this->entity.getUEI32(9, &intValue), aErrNone);
    EXPECT_EQ(this->entity.getUEI32(10, 0xC5, &subValue), aErrNone);
    EXPECT_EQ(this->entity.getUEI8(11, 4, &byteValue), aErrNone);
    EXPECT_EQ(shortValue, 0xBEEF);
    EXPECT_EQ(intValue, 0x01020304u);
    EXPECT_EQ(subValue, 0xA1B2C3D4u);
    EXPECT_EQ(byteValue, 0x5A);
    EXPECT_EQ(this->received(),
              (std::vector<std::string>{"0603124721", "0603124921", "0604124A21C5", "0604124B2104"}));
}

TYPED_TEST(EntityExchange, ErrorReplyGivesItsCodeAndLeavesTheValue)
{
    this->sim->control("entity set 0x12 3 1 7F");
    // The error is registered after the value, so the reply is an error even though a value
    // exists. The caller's variable must then keep its old contents.
    this->sim->control("entity error 0x12 3 1 13");
    uint8_t value = 0x55;
    EXPECT_EQ(this->entity.getUEI8(3, &value), aErrRange);
    EXPECT_EQ(value, 0x55);
    this->sim->control("entity error 0x12 5 1 21");
    EXPECT_EQ(this->entity.setUEI16(5, 0x1234), aErrUnimplemented);
}

TYPED_TEST(EntityExchange, ReplyOfAnotherWidthIsNotReadAsTheValue)
{
    this->sim->control("entity set 0x12 3 1 7F");
    uint32_t value = 0x11111111;
    // The stored value is one byte but a 32-bit get was asked for, so the width check refuses it
    // and writes nothing.
    EXPECT_EQ(this->entity.getUEI32(3, &value), aErrSize);
    EXPECT_EQ(value, 0x11111111u);
}

TYPED_TEST(EntityExchange, SetsSendTheValueBigEndianAndAwaitTheAcknowledgement)
{
    this->sim->control("entity set 0x12 5 1:2 00");
    EXPECT_EQ(this->entity.setUEI16(5, 0x1234), aErrNone);
    EXPECT_EQ(this->entity.setUEI8(5, 2, 9), aErrNone);
    EXPECT_EQ(this->entity.setUEI32(6, 0xCAFEF00D), aErrNone);
    EXPECT_EQ(this->entity.callUEI(8), aErrNone);
    // Set options are 0x80 plus the UEI number (85, 86, 88). The value follows big-endian, so
    // 0x1234 travels as 1234. For setUEI8 with a subindex, the subindex 02 comes before the value
    // 09. callUEI carries no content, so its length is 03.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"0605128521" "1234", "0605128521" "0209",
                                                          "0607128621" "CAFEF00D", "0603128821"}));
    // Reading back from the simulator shows the sets were applied, not just acknowledged.
    EXPECT_EQ(this->sim->control("entity get 0x12 5 1"), "ok 1234");
    EXPECT_EQ(this->sim->control("entity get 0x12 5 1:2"), "ok 09");
    EXPECT_EQ(this->sim->control("entity get 0x12 6 1"), "ok CAFEF00D");
}

TYPED_TEST(EntityExchange, ByteSequenceTravelsInSequenceNumberedPacketsBothWays)
{
    std::vector<uint8_t> sent(50);
    std::iota(sent.begin(), sent.end(), uint8_t{1});
    // The 50 bytes are 1 through 50. Each packet holds at most 24 of them: length 0x1C is 3 header
    // bytes, 24 content bytes and 1 sequence byte. That gives packets of 24, 24 and 2.
    ASSERT_EQ(this->entity.setUEIBytes(32, sent.data(), static_cast<uint32_t>(sent.size())), aErrNone);
    std::vector<std::string> packets = this->received();
    ASSERT_EQ(packets.size(), 3u);
    // Address, length, command, option, index, content, sequence byte.
    EXPECT_EQ(packets[0].substr(0, 10), "061C12A021");
    // Sequence bytes 80 and 81 are numbers 0 and 1 with the 0x80 bit set, because more packets
    // follow.
    EXPECT_EQ(packets[0].substr(packets[0].size() - 2), "80");
    EXPECT_EQ(packets[1].substr(0, 10), "061C12A021");
    EXPECT_EQ(packets[1].substr(packets[1].size() - 2), "81");
    // The last packet carries 0x31 and 0x32 (49 and 50), and its sequence byte 02 has no 0x80 bit.
    EXPECT_EQ(packets[2], "060612A021" "3132" "02");

    std::vector<uint8_t> back(64);
    uint32_t length = 0;
    ASSERT_EQ(this->entity.getUEIBytes(32, back.data(), static_cast<uint32_t>(back.size()), &length), aErrNone);
    back.resize(length);
    EXPECT_EQ(back, sent);

    uint8_t small[30];
    // 30 bytes hold the first 24-byte packet, but the second would reach 48, so the read stops
    // with aErrMemory.
    EXPECT_EQ(this->entity.getUEIBytes(32, small, sizeof small, &length), aErrMemory);
    EXPECT_EQ(length, 24u);  // the first packet fitted
}

TYPED_TEST(EntityExchange, EmptyByteSequenceIsOnePacket)
{
    ASSERT_EQ(this->entity.setUEIBytes(32, nullptr, 0), aErrNone);
    // Even with no content, one packet with sequence byte 00 goes out, so the module still sees a
    // final packet.
    EXPECT_EQ(this->received(), std::vector<std::string>{"060412A02100"});
}

TYPED_TEST(EntityExchange, StaleReplyDrainedBeforeTheGetIsNotTaken)
{
    this->sim->control("entity set 0x12 3 1 7F");
    // Injects a reply for UEI 3 with value 0x55 before any request is made.
    this->sim->control("send 0604120301" "55");
    // The echo's reply comes after the stale reply on the same stream.
    const uint8_t probe[] = {1, 2};
    // The echo's reply arrives after the stale one. So once debug returns, the stale reply has
    // already been received and is waiting.
    ASSERT_EQ(this->module.debug(probe, sizeof probe), aErrNone);
    // Without this drain, getUEI8 would take the queued 0x55 instead of the 0x7F it asked for.
    EXPECT_EQ(this->entity.drainUEI(3), aErrNone);
    uint8_t value = 0;
    EXPECT_EQ(this->entity.getUEI8(3, &value), aErrNone);
    EXPECT_EQ(value, 0x7F);
}

TYPED_TEST(EntityExchange, UnsolicitedValueIsAwaitedWithoutSending)
{
    this->sim->control("send 0607120201" "00000102");
    uint32_t value = 0;
    // The timeout argument is 5000. The value 0x102 comes from the injected packet's content
    // 00000102.
    EXPECT_EQ(this->entity.awaitUEI32Val(2, &value, 5000), aErrNone);
    EXPECT_EQ(value, 0x102u);
    // Awaiting sends nothing, unlike the gets.
    EXPECT_TRUE(this->received().empty());
}

TYPED_TEST(EntityExchange, EntityStoreRequestsNameTheEntity)
{
    EXPECT_EQ(this->entity.saveEntityToStore(), aErrNone);
    EXPECT_EQ(this->entity.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(this->entity.loadEntityFromStore(), aErrNone);
    // Command 5C with options 80, 81 and 82 for save, reset and load, each carrying class 0x12 and
    // index 1.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"06075C8020" "00001201", "06075C8120" "00001201",
                                                          "06075C8220" "00001201"}));
    EXPECT_EQ(this->sim->control("entitystore"), "ok save:1201 reset:1201 load:1201");
}

TYPED_TEST(EntityExchange, SilentModuleTimesOut)
{
    this->sim->control("fault silence on");
    uint8_t value = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->entity.getUEI8(3, &value), aErrTimeout);
    // The lower bound is 900 ms rather than one second, to leave slack for timer resolution.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The acknowledgement of a large byte sequence gets four seconds; anything else one.
class LargeSequenceTimeout : public EntityExchange<TcpTransport>,
                             public ::testing::WithParamInterface<std::pair<uint32_t, int>> {};

TEST_P(LargeSequenceTimeout, WaitsForTheAcknowledgementAsLongAsTheSizeAsks)
{
    auto [size, seconds] = GetParam();
    this->sim->control("fault silence on");
    std::vector<uint8_t> bytes(size, 0xA5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->entity.setUEIBytes(32, bytes.data(), size), aErrTimeout);
    auto waited = std::chrono::steady_clock::now() - start;
    // The 100 ms is slack below the expected wait.
    EXPECT_GE(waited, std::chrono::milliseconds(seconds * 1000 - 100));
    if (seconds == 1) {
        // The upper bound of 3.5 s tells the one-second wait apart from the four-second one.
        EXPECT_LT(waited, std::chrono::milliseconds(3500));
    }
}

// The four-second wait starts somewhere between 1000 and 1500 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeSequenceTimeout,
                         ::testing::Values(std::pair<uint32_t, int>{1000, 1}, std::pair<uint32_t, int>{1500, 4}));

TEST(EntityUnbound, AnswersResource)
{
    struct Probe : EntityClass {
        using EntityClass::awaitUEI32Val;
    } entity;
    uint8_t byteValue = 0;
    uint32_t intValue = 0, length = 0;
    uint8_t buffer[4];
    // This entity was never given a module through init, so every call below answers aErrResource.
    EXPECT_EQ(entity.getUEI8(1, &byteValue), aErrResource);
    EXPECT_EQ(entity.setUEI32(1, 5), aErrResource);
    EXPECT_EQ(entity.callUEI(1), aErrResource);
    EXPECT_EQ(entity.getUEIBytes(1, buffer, sizeof buffer, &length), aErrResource);
    EXPECT_EQ(entity.setUEIBytes(1, buffer, sizeof buffer), aErrResource);
    EXPECT_EQ(entity.awaitUEI32Val(1, &intValue, 0), aErrResource);
    EXPECT_EQ(entity.drainUEI(1), aErrResource);
    EXPECT_EQ(entity.saveEntityToStore(), aErrResource);
    StreamStatusEntry entries[1];
    EXPECT_EQ(entity.registerOptionCallback(1, true, nullptr, nullptr), aErrResource);
    EXPECT_EQ(entity.setStreamEnabled(true), aErrResource);
    EXPECT_EQ(entity.getStreamStatus(entries, 1, &intValue), aErrResource);
}

TEST(EntityBytesCheck, DividesOrRefuses)
{
    uint32_t count = 10;
    // 10 bytes do not divide into 4-byte elements, so it is refused. 12 bytes become a count of 3.
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrMemory);
    count = 12;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

}  // namespace
