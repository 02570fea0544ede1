// Store slots through StoreClass and the Link against the simulated module's slots: a 4 KiB
// round trip, the request layout, and what a wrong sum, a missing reply or a short buffer give.
#include "object_test_support.h"

using namespace objecttest;

namespace {

// Must match the store number given as "1" in the simulator's slot commands below; kSlot matches
// their "2".
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;

template <class Transport>
class StoreSlotTransfer : public ConnectedModule<Transport> {
protected:
    void SetUp() override
    {
        ConnectedModule<Transport>::SetUp();
        // Runs after the base SetUp has connected the module and cleared the simulator's log, so
        // received() lists only the store's own requests.
        store.init(&this->module, kStore);
    }
    StoreClass store;
};

TYPED_TEST_SUITE(StoreSlotTransfer, Transports, TransportNames);

// Byte i is the low byte of i*7 + i/256. Since 256*7 is a multiple of 256, the i/256 term keeps
// each 256-byte block distinct: i=0 gives 0x00, while i=256 gives 0x701, whose low byte is 0x01.
std::vector<uint8_t> pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return bytes;
}

TYPED_TEST(StoreSlotTransfer, FourKilobytesGoInAndComeBackUnchanged)
{
    // Gives store 1, slot 2 a capacity of 4096 and no content, so size starts at 1 and must be set
    // to 0 by the call.
    this->sim->control("slot set 1 2 4096");
    uint16_t capacity = 0, size = 1;
    EXPECT_EQ(this->store.getSlotCapacity(kSlot, &capacity), aErrNone);
    EXPECT_EQ(capacity, 4096);
    EXPECT_EQ(this->store.getSlotSize(kSlot, &size), aErrNone);
    EXPECT_EQ(size, 0);
    std::vector<uint8_t> content = pattern(4096);
    ASSERT_EQ(this->store.loadSlot(kSlot, content.data(), 4096), aErrNone);
    // Reads the slot on the module side, so the write is checked independently of unloadSlot.
    EXPECT_EQ(this->sim->control("slot get 1 2"), "ok " + halcyonix_sim::toHex(content));
    std::vector<uint8_t> back(4096);
    uint32_t length = 0;
    ASSERT_EQ(this->store.unloadSlot(kSlot, 4096, back.data(), &length), aErrNone);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(back, content);
    std::vector<std::string> packets = this->received();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0], "020404010102");  // capacity of store 1, slot 2
    EXPECT_EQ(packets[1], "020404020102");  // its size
    EXPECT_EQ(packets[2], "020404040102");  // open for writing
    EXPECT_EQ(packets[3].substr(0, 8), "021C0407");  // a full chunk: 25 content bytes
}

TYPED_TEST(StoreSlotTransfer, WrongSumStopsTheWriteAndClosesTheSlot)
{
    this->sim->control("slot set 1 2 100");
    // With the module's sum check failing, 60 bytes (three 25-byte chunks) stop after the first
    // chunk, and the slot is still closed.
    this->sim->control("slot badsum 1");
    std::vector<uint8_t> content = pattern(60);
    EXPECT_EQ(this->store.loadSlot(kSlot, content.data(), 60), aErrIO);
    std::vector<std::string> packets = this->received();
    ASSERT_EQ(packets.size(), 3u);  // open, one chunk, close
    EXPECT_EQ(packets[2].substr(0, 8), "02030408");
}

TYPED_TEST(StoreSlotTransfer, MissingAcknowledgementTimesOutAndClosesTheSlot)
{
    this->sim->control("slot set 1 2 100");
    // The module takes the write but sends no acknowledgement, so loadSlot waits, times out, and
    // then closes the slot.
    this->sim->control("slot dropwrite 1");
    std::vector<uint8_t> content = pattern(10);
    EXPECT_EQ(this->store.loadSlot(kSlot, content.data(), 10), aErrTimeout);
    std::vector<std::string> packets = this->received();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].substr(0, 8), "02030408");
}

TYPED_TEST(StoreSlotTransfer, ModuleErrorsComeBackAsTheirCodes)
{
    // The sentinel 7 shows that a failed get leaves its output untouched.
    uint16_t capacity = 7;
    EXPECT_EQ(this->store.getSlotCapacity(9, &capacity), aErrNotFound);
    EXPECT_EQ(capacity, 7);
    this->sim->control("slot set 1 2 10");
    std::vector<uint8_t> content = pattern(11);
    // Eleven bytes into a capacity of 10 is refused with aErrSize.
    EXPECT_EQ(this->store.loadSlot(kSlot, content.data(), 11), aErrSize);
    EXPECT_EQ(this->store.getSlotCapacity(kSlot, nullptr), aErrParam);
    EXPECT_EQ(this->store.loadSlot(kSlot, nullptr, 1), aErrParam);
}

TYPED_TEST(StoreSlotTransfer, ShortBufferGetsWhatFitsAndOverrun)
{
    std::vector<uint8_t> content = pattern(40);
    // The slot has capacity 64 and holds 40 bytes, but the caller's buffer takes only 30.
    this->sim->control("slot set 1 2 64 " + halcyonix_sim::toHex(content));
    std::vector<uint8_t> back(30);
    uint32_t length = 0;
    // The first 30 bytes are copied, length reports 30, and the result is aErrOverrun.
    EXPECT_EQ(this->store.unloadSlot(kSlot, 30, back.data(), &length), aErrOverrun);
    EXPECT_EQ(length, 30u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), content.begin()));
}

TYPED_TEST(StoreSlotTransfer, SilentModuleIsATimeoutNotSuccess)
{
    this->sim->control("slot set 1 2 64");
    this->sim->control("fault silence on");
    uint16_t capacity = 0;
    EXPECT_EQ(this->store.getSlotCapacity(kSlot, &capacity), aErrTimeout);
    std::vector<uint8_t> back(8);
    // Starts at 5 so the check below proves that a timeout resets length to 0.
    uint32_t length = 5;
    EXPECT_EQ(this->store.unloadSlot(kSlot, 8, back.data(), &length), aErrTimeout);
    EXPECT_EQ(length, 0u);
}

TEST(StoreSlotUnbound, AnswersResource)
{
    // Never bound with init, so every request answers aErrResource.
    StoreClass store;
    uint16_t capacity = 0;
    EXPECT_EQ(store.getSlotCapacity(1, &capacity), aErrResource);
}

}  // namespace
