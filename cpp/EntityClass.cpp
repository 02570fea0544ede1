// EntityClass: the UEI exchanges of one entity through its module's link.
#include "EntityClass.hpp"
#include "EntityBytesReply.h"
#include "ModuleErrorCode.h"
#include "ReplyTurns.h"

#include <cstring>

namespace Voltaris::Halcyonix {

namespace {

// Store requests go to command 92 with entity index 0; the option chooses save (0), reset (1) or
// load (2).
constexpr uint8_t kEntityStoreCommand = 92;
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreReset = 1;
constexpr uint8_t kStoreLoad = 2;
// The link's wait for each packet of a byte sequence.
constexpr uint32_t kBytesPacketWaitMs = 1000;

bool sIsErrorReply(const uei& reply) {
    return (reply.specifier & aUEI_ERROR) != 0;
}

// The error reply's byte value carries the module's code, which is translated into an aErr.
aErr sErrorCode(const uei& reply) {
    return moduleErrorCode(reply.value.byteVal);
}

uei sWithSubindex(uint8_t subindex) {
    uei message{};
    message.type = ueiTypeByte;
    message.value.byteVal = subindex;
    return message;
}

// Each width keeps only as many low bits as its type holds; any type other than byte or short is
// stored as the full 32-bit value.
uei sWithValue(ueiType type, uint32_t value) {
    uei message{};
    message.type = type;
    switch (type) {
    case ueiTypeByte: message.value.byteVal = static_cast<uint8_t>(value); break;
    case ueiTypeShort: message.value.shortVal = static_cast<uint16_t>(value); break;
    default: message.value.intVal = value; break;
    }
    return message;
}

}  // namespace

// Returns 0 when the packet is not the expected next packet of this sequence, and 1 when it was
// taken, either as content or as an ending error recorded in the receipt.
uint8_t ueiBytesReplyFilter(const aPacket* packet, void* reference) {
    auto* receipt = static_cast<BytesReceipt*>(reference);
    const uei& expected = receipt->expected;
    if (!answersUEI(packet, expected)) return 0;
    if (packet->data[2] & aUEI_ERROR) {
        // A missing or zero code byte gives aErrUnknown, since no module code is available to
        // translate.
        receipt->error = packet->dataSize >= 4 && packet->data[3] ? moduleErrorCode(packet->data[3]) : aErrUnknown;
        return 1;
    }
    // A packet too short to hold a sequence byte, or one whose sequence is not the next expected
    // one (a repeat or a skip), is not taken.
    if (packet->dataSize < 4 || aUEI_getBytesSequence(packet) != receipt->nextSequence) return 0;
    uint32_t content = packet->dataSize - 4u;
    // Content that would overrun the space left ends the get with aErrMemory instead of being cut.
    // For example, with capacity 10 and 8 bytes already held, 4 bytes of content exceed the
    // remaining 2.
    if (content > receipt->capacity - *receipt->length) {
        receipt->error = aErrMemory;
        return 1;
    }
    std::memcpy(receipt->buffer + *receipt->length, packet->data + 3, content);
    *receipt->length += content;
    // A cleared continue flag ends the reading loop in getUEIBytes.
    receipt->more = aUEI_getBytesContinue(packet);
    return 1;
}

// The module is not owned; copies of an entity share the same module pointer.
struct EntityClass::State {
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

EntityClass::EntityClass() : state_(std::make_unique<State>()) {}

EntityClass::~EntityClass() = default;

// Copies the state by value, so the new entity has its own State while addressing the same module,
// command and index.
EntityClass::EntityClass(const EntityClass& other) : state_(std::make_unique<State>(*other.state_)) {}

EntityClass& EntityClass::operator=(const EntityClass& other) {
    if (this != &other) *state_ = *other.state_;
    return *this;
}

// Until this is called the module is null, so every exchange returns aErrResource.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    state_->module = module;
    state_->command = command;
    state_->index = index;
}

uint8_t EntityClass::getIndex() const {
    return state_->index;
}

// Null when there is no module or it has no link; the exchanges check this before using the
// module.
Link* EntityClass::link() const {
    return state_->module ? state_->module->getLink() : nullptr;
}

Link* EntityClass::getModuleLink() const {
    return link();
}

uint8_t EntityClass::getModuleAddress() const {
    return state_->module ? state_->module->getModuleAddress() : 0;
}

// A request of this entity with the given option byte and no value yet.
uei EntityClass::request(uint8_t optionByte) const {
    // Dereferences the module without a check, so callers must have verified link() first, which
    // is null whenever the module is.
    uei message{};
    message.module = state_->module->getModuleAddress();
    message.command = state_->command;
    message.option = optionByte;
    message.specifier = static_cast<uint8_t>(state_->index | aUEI_REQUEST);
    return message;
}

// Takes the reply with this option byte; the module's error reply gives its code.
aErr EntityClass::awaitReply(uint8_t optionByte, uei* message) {
    // A link error is returned as is; a reply that arrives but carries the error bit yields the
    // module's own code instead.
    aErr err = link()->receiveUEI(state_->module->getModuleAddress(), state_->command, optionByte, state_->index, message);
    if (err != aErrNone) return err;
    return sIsErrorReply(*message) ? sErrorCode(*message) : aErrNone;
}

aErr EntityClass::getUEI(uint8_t option, uei* message) {
    if (!link()) return aErrResource;
    if (!message) return aErrParam;
    // A streamed value is the module's latest word on it: no need to ask.
    uint8_t subindex = message->type == ueiTypeByte ? message->value.byteVal : 0;
    uint32_t streamed = 0, width = 0;
    aErr cached = link()->getStreamValue(getModuleAddress(), state_->command, option, state_->index, subindex, &streamed,
                                         &width);
    // A stale streamed value is still returned, with aErrStreamStale, so the caller gets the value
    // and learns that it is old.
    if (cached == aErrNone || cached == aErrStreamStale) {
        *message = sWithValue(static_cast<ueiType>(width), streamed);
        return cached;
    }
    uei sent = request(static_cast<uint8_t>(option | aUEI_GET));
    // The request carries the subindex byte only when one was given; otherwise it goes with no
    // value.
    sent.type = message->type == ueiTypeByte ? ueiTypeByte : ueiTypeNone;
    sent.value.byteVal = message->value.byteVal;
    return link()->exchangeUEI(sent, option, message);
}

aErr EntityClass::setUEI(uint8_t option, uei* message) {
    if (!link()) return aErrResource;
    if (!message) return aErrParam;
    uei sent = request(static_cast<uint8_t>(option | aUEI_SET));
    sent.type = message->type;
    sent.value = message->value;
    // The module acknowledges a set on the option with the ack bit raised, so the reply is matched
    // on that option.
    return link()->exchangeUEI(sent, static_cast<uint8_t>(option | aUEI_ACK), message);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* message) {
    if (!link()) return aErrResource;
    if (!message) return aErrParam;
    uei sent = request(static_cast<uint8_t>(option | aUEI_SET));
    sent.type = message->type;
    sent.value = message->value;
    return link()->exchangeUEI(sent, static_cast<uint8_t>(option | aUEI_ACK), message, &subindex);
}

namespace {

// The value of a typed get; a reply of another width than asked is not read as a value.
template <class Value>
aErr sTypedValue(aErr err, const uei& reply, ueiType wanted, Value* out) {
    // A stale streamed value is still read, and aErrStreamStale is passed through to the caller.
    if (err != aErrNone && err != aErrStreamStale) return err;
    // For example, asking for a short and receiving a byte gives aErrSize, and `out` is left
    // unchanged.
    if (reply.type != static_cast<uint32_t>(wanted)) return aErrSize;
    switch (wanted) {
    case ueiTypeByte: *out = static_cast<Value>(reply.value.byteVal); break;
    case ueiTypeShort: *out = static_cast<Value>(reply.value.shortVal); break;
    default: *out = static_cast<Value>(reply.value.intVal); break;
    }
    return err;
}

}  // namespace

// A typed get: `message` is empty, or carries the subindex as its byte value.
template <class Value>
aErr EntityClass::getTyped(uint8_t option, uei message, uint32_t width, Value* value) {
    // `message` is passed by value, so getUEI writes the reply into this local copy.
    if (!value) return aErrParam;
    aErr err = getUEI(option, &message);
    return sTypedValue(err, message, static_cast<ueiType>(width), value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getTyped(option, uei{}, ueiTypeByte, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getTyped(option, uei{}, ueiTypeShort, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return getTyped(option, uei{}, ueiTypeInt, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getTyped(option, sWithSubindex(subindex), ueiTypeByte, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getTyped(option, sWithSubindex(subindex), ueiTypeShort, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return getTyped(option, sWithSubindex(subindex), ueiTypeInt, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei message = sWithValue(ueiTypeByte, value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei message = sWithValue(ueiTypeShort, value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei message = sWithValue(ueiTypeInt, value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei message = sWithValue(ueiTypeByte, value);
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei message = sWithValue(ueiTypeShort, value);
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei message = sWithValue(ueiTypeInt, value);
    return setUEI(option, subindex, &message);
}

// A call is a set with an empty value, and it is acknowledged like any other set.
aErr EntityClass::callUEI(uint8_t option) {
    uei message{};
    return setUEI(option, &message);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    // `length` is zeroed before the link check, so it reads 0 on every later failure.
    if (!buffer || !length || capacity == 0) return aErrParam;
    *length = 0;
    if (!link()) return aErrResource;
    const uei sent = request(static_cast<uint8_t>(option | aUEI_GET));
    uei stale = sent;
    stale.option = option;
    // The receipt starts at sequence 0 with `more` set, so at least one packet is always awaited.
    BytesReceipt receipt{uei{}, 0, buffer, capacity, length, aErrNone, true};
    // `sent` goes out inside the exchange, and the loop then takes packets until one clears its
    // continue flag. `stale` is a copy of the request whose option lacks the get bit and is handed
    // over with the default filter.
    return link()->exchange(
        Link::replyKind(sent.module, sent.command, option, state_->index), Link::defaultUEIFilter, &stale,
        kBytesPacketWaitMs, [&] { return link()->sendUEI(sent); },
        [&] {
            while (receipt.more) {
                aErr err = link()->receiveUEI(sent.module, state_->command, option, state_->index, &receipt.expected,
                                              ueiBytesReplyFilter);
                if (err != aErrNone) return err;
                if (receipt.error != aErrNone) return receipt.error;
                // Sequence numbers are 7 bits and wrap, so 127 is followed by 0.
                receipt.nextSequence = static_cast<uint8_t>((receipt.nextSequence + 1) & 0x7F);
            }
            return aErrNone;
        });
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, uint32_t length) {
    // A null pointer is accepted only with a length of zero.
    if (length && !bytes) return aErrParam;
    uei message{};
    message.type = ueiTypeBytes;
    // The bytes are only read: the record's pointer is not const because replies share it.
    message.value.bytes.data = const_cast<uint8_t*>(bytes);
    message.value.bytes.count = length;
    return setUEI(option, &message);
}

aErr EntityClass::getUEIWords(uint8_t option, uint32_t* words, uint32_t capacity, uint32_t* count) {
    // Guards the byte count against overflow: a capacity of 0x40000000 words would wrap to 0
    // bytes.
    if (capacity > UINT32_MAX / 4) return aErrParam;
    aErr err = getUEIBytes(option, reinterpret_cast<uint8_t*>(words), capacity * 4, count);
    // Turns the byte count into words; for example 12 bytes give 3 words, while 10 bytes give
    // aErrMemory.
    return err == aErrNone ? getUEIBytesCheck(count, 4) : err;
}

aErr EntityClass::setUEIWords(uint8_t option, const uint32_t* words, uint32_t count) {
    return setUEIBytes(option, reinterpret_cast<const uint8_t*>(words), count * 4);
}

aErr EntityClass::getUEIBytesCheck(uint32_t* count, uint32_t unit) {
    if (!count || unit == 0) return aErrParam;
    // A byte count that is not a whole number of units is reported as aErrMemory, and `count` is
    // left in bytes.
    if (*count % unit) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (!link()) return aErrResource;
    if (!value) return aErrParam;
    uei reply{};
    aErr err = awaitReply(option, &reply);
    // Only an int-width reply is taken as the value; any other width gives aErrSize.
    return sTypedValue(err, reply, ueiTypeInt, value);
}

aErr EntityClass::drainUEI(uint8_t option) {
    if (!link()) return aErrResource;
    // Drops the queued packets that match this entity and option from the link.
    return link()->dropMatchingUEIPackets(state_->module->getModuleAddress(), state_->command, option, state_->index);
}

aErr EntityClass::storeRequest(uint8_t option) {
    if (!link()) return aErrResource;
    EntityClass store;
    store.init(state_->module, kEntityStoreCommand, 0);
    // Names the entity by its command and index in one value, e.g. command 18 with index 2 gives
    // 18 × 256 + 2 = 4610.
    return store.setUEI32(option, static_cast<uint32_t>(state_->command) * 256u + state_->index);
}

aErr EntityClass::saveEntityToStore() {
    return storeRequest(kStoreSave);
}

aErr EntityClass::loadEntityFromStore() {
    return storeRequest(kStoreLoad);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeRequest(kStoreReset);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, linkStreamCallback callback, void* reference) {
    if (!link()) return aErrResource;
    return link()->registerStreamCallback(getModuleAddress(), state_->command, option, state_->index, enable, callback,
                                          reference);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    if (!link()) return aErrResource;
    // STREAM_WILDCARD in the option position applies the change to every option of this entity.
    return link()->enableStream(getModuleAddress(), state_->command, STREAM_WILDCARD, state_->index, enable);
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* entries, uint32_t capacity, uint32_t* count) {
    if (!link()) return aErrResource;
    // Both the option and the subindex are wildcards, so entries for all of this entity's streams
    // are listed.
    return link()->getStreamStatus(getModuleAddress(), state_->command, STREAM_WILDCARD, state_->index, STREAM_WILDCARD,
                                   entries, capacity, count);
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

bool EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    if (!link()) return aErrResource;
    // The command is given by the caller, not taken from this entity; only the module address
    // comes from it.
    return link()->sendPacket(state_->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    if (!link()) return aErrResource;
    return link()->receivePacket(state_->module->getModuleAddress(), match, length, buffer);
}

aErr EntityClass::dropPackets(const uint8_t* match, uint8_t length) {
    if (!link()) return aErrResource;
    return link()->dropPackets(state_->module->getModuleAddress(), match, length);
}

}  // namespace Voltaris::Halcyonix
