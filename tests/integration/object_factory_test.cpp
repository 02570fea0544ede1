// Factory data through Link against the simulated module, over TCP and over the in-memory USB
// bus: the chunks the module receives (byte for byte), the area read back, and the module's
// refusals and silences.
#include <chrono>
#include <numeric>

#include "object_test_support.h"

using namespace objecttest;

namespace {

// The fixture connects as module address 6, and every Link call below names that same address; any
// other address is refused with aErrPacket.
constexpr uint8_t kModule6 = 6;
constexpr uint8_t kKind = 3;

template <class Transport>
class FactoryData : public ConnectedModule<Transport> {
protected:
    FactoryData() : ConnectedModule<Transport>(kModule6) {}
    Link& link() { return *this->module.getLink(); }
    // The bytes count up from 0xA0 (0xA0 to 0xDB for 60 bytes), so a lost or shifted chunk shows
    // up in the hex.
    static std::vector<uint8_t> area(std::size_t size)
    {
        std::vector<uint8_t> bytes(size);
        std::iota(bytes.begin(), bytes.end(), uint8_t{0xA0});
        return bytes;
    }
    // Gives the hex of count bytes starting at from; the default count runs to the end of the
    // vector.
    static std::string hex(const std::vector<uint8_t>& bytes, std::size_t from = 0, std::size_t count = SIZE_MAX)
    {
        std::string text;
        char digits[3];
        for (std::size_t i = from; i < bytes.size() && i - from < count; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
            text += digits;
        }
        return text;
    }
};

TYPED_TEST_SUITE(FactoryData, Transports, TransportNames);

TYPED_TEST(FactoryData, SetSendsAcknowledgedChunksThenTheTotal)
{
    std::vector<uint8_t> bytes = this->area(60);
    ASSERT_EQ(this->link().setFactoryData(kModule6, kKind, bytes.data(), 60), aErrNone);
    // The 60 bytes go out as chunks of 26, 26 and 8. Each length byte is the data plus two command
    // bytes (0x1C = 28, 0x0A = 10), and the first chunk's second byte (53) differs from the rest
    // (13). A closing packet carries the total, 0x003C = 60.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"061C" "5E53" + this->hex(bytes, 0, 26),
                                                          "061C" "5E13" + this->hex(bytes, 26, 26),
                                                          "060A" "5E13" + this->hex(bytes, 52),
                                                          "0604" "5E20" "003C"}));
    // The simulated module kept the whole area, byte for byte.
    EXPECT_EQ(this->sim->control("factory get 3"), "ok " + this->hex(bytes));
}

TYPED_TEST(FactoryData, GetReadsTheAreaInFullReplies)
{
    std::vector<uint8_t> bytes = this->area(60);
    this->sim->control("factory set 3 " + this->hex(bytes));
    std::vector<uint8_t> back(64);
    uint16_t length = 0;
    ASSERT_EQ(this->link().getFactoryData(kModule6, kKind, back.data(), 64, &length), aErrNone);
    ASSERT_EQ(length, 60u);
    back.resize(length);
    EXPECT_EQ(back, bytes);
    // Three requests bring back 26, 26 and 8 bytes, and the read ends with the same closing packet
    // carrying 60.
    EXPECT_EQ(this->received(), (std::vector<std::string>{"0602" "5E43", "0602" "5E03", "0602" "5E03", "0604" "5E20" "003C"}));
}

TYPED_TEST(FactoryData, BufferOfTheAreaSizeIsEnoughAndOneLessOverruns)
{
    std::vector<uint8_t> bytes = this->area(30);
    this->sim->control("factory set 3 " + this->hex(bytes));
    std::vector<uint8_t> back(30);
    uint16_t length = 0xEEEE;
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, back.data(), 30, &length), aErrNone);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(back, bytes);
    length = 0xEEEE;
    // A buffer one byte short of the 30 stored is an overrun, and length comes back 0 rather than
    // the stale 0xEEEE.
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, back.data(), 29, &length), aErrOverrun);
    EXPECT_EQ(length, 0u);
}

TYPED_TEST(FactoryData, ModuleErrorRepliesGiveTheirCode)
{
    std::vector<uint8_t> bytes = this->area(40);
    // The error code in the module's reply becomes the call's result.
    this->sim->control("factory error 13 1");
    EXPECT_EQ(this->link().setFactoryData(kModule6, kKind, bytes.data(), 40), aErrRange);
    this->sim->control("factory error 21 1");
    uint8_t back[64];
    uint16_t length = 0;
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, back, sizeof back, &length), aErrUnimplemented);
    // A write whose sum the module finds wrong is refused at its closing, and nothing is kept.
    this->sim->control("factory badsum 1");
    EXPECT_EQ(this->link().setFactoryData(kModule6, kKind, bytes.data(), 40), aErrIO);
    EXPECT_EQ(this->sim->control("factory get 3"), "ok -");
}

TYPED_TEST(FactoryData, MissingReplyTimesOut)
{
    std::vector<uint8_t> bytes = this->area(40);
    this->sim->control("factory drop 1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->link().setFactoryData(kModule6, kKind, bytes.data(), 40), aErrTimeout);
    // The call waits at least 900 ms before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    this->sim->control("factory drop 1");
    uint8_t back[64];
    uint16_t length = 0;
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, back, sizeof back, &length), aErrTimeout);
}

TYPED_TEST(FactoryData, BadArgumentsSendNothing)
{
    uint8_t bytes[4] = {};
    uint16_t length = 0;
    // Kind 16, a null buffer and a null length are each refused before anything is sent, and so is
    // an address other than the module's.
    EXPECT_EQ(this->link().setFactoryData(kModule6, 16, bytes, 4), aErrParam);
    EXPECT_EQ(this->link().setFactoryData(kModule6, kKind, nullptr, 4), aErrParam);
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, nullptr, 4, &length), aErrParam);
    EXPECT_EQ(this->link().getFactoryData(kModule6, kKind, bytes, 4, nullptr), aErrParam);
    EXPECT_EQ(this->link().setFactoryData(3, kKind, bytes, 4), aErrPacket);
    EXPECT_TRUE(this->received().empty());
}

}  // namespace
