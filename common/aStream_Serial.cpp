// The raw serial stream and the packetized serial stream on top of it.
#include "aStream_Serial.h"

#include <new>

#include "aPacket.h"
#include "aPlatform.h"
#include "aSerialFraming.h"
#include "aSerialPort.h"
#include "aTime.h"

namespace {

constexpr uint32_t kSerialCheck = 0xDEEF;
constexpr uint16_t kPacketizedCheck = 0xC0B5;
constexpr uint32_t kBaudRates[aSERIAL_BAUD_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// A read returns within this bound, also while bytes keep coming without a good frame, so
// its caller can stop (a stopping link also interrupts the wait).
constexpr uint32_t kByteWaitMs = 1000;
// A failing port answers at once: its reader is paced this much.
constexpr uint32_t kFailurePaceMs = 100;
constexpr size_t kInputBytes = 256;

struct SerialState {
    uint32_t checkWord;
    aPlatform::SerialPort* port;
};

struct PacketizedState {
    uint16_t checkWord;
    SerialState* serial;
    aSerialFraming::FrameReader frames;
    size_t decodedLength;  // the packet image of the last good frame
    size_t deliveryIndex;  // bytes of that image handed out; delivering while below its length
    aPacket* assembler;
    int wake;  // raised to end a read's wait early
    uint8_t output[aSerialFraming::kMaxEncoded];
    // Bytes one read of the port brought and the frame has not taken yet.
    uint8_t input[kInputBytes];
    size_t inputCount;
    size_t inputTaken;
};

SerialState* sSerial(void* reference) {
    auto* state = static_cast<SerialState*>(reference);
    return state && state->checkWord == kSerialCheck ? state : nullptr;
}

PacketizedState* sPacketized(void* reference) {
    auto* state = static_cast<PacketizedState*>(reference);
    return state && state->checkWord == kPacketizedCheck ? state : nullptr;
}

aErr sSerialGet(uint8_t* byte, void* reference) {
    SerialState* state = sSerial(reference);
    if (!state) return aErrParam;
    switch (aPlatform::readSerialByte(state->port, byte)) {
    case aPlatform::SerialRead::Byte: return aErrNone;
    case aPlatform::SerialRead::Nothing: return aErrNotReady;
    default: return aErrIO;
    }
}

aErr sSerialWrite(const uint8_t* bytes, size_t count, void* reference) {
    SerialState* state = sSerial(reference);
    if (!state) return aErrParam;
    return aPlatform::writeSerial(state->port, bytes, count) ? aErrNone : aErrIO;
}

aErr sSerialPut(const uint8_t* byte, void* reference) { return sSerialWrite(byte, 1, reference); }

aErr sSerialDelete(void* reference) {
    SerialState* state = sSerial(reference);
    if (!state) return aErrParam;
    const bool restored = aPlatform::closeSerialPort(state->port);
    state->checkWord = 0;
    delete state;
    return restored ? aErrNone : aErrIO;
}

aErr sOpenSerial(const char* portName, uint32_t baudIndex, int parity, int sevenBits, int twoStopBits,
                 SerialState** opened) {
    if (!portName || !opened) return aErrParam;
    if (baudIndex >= aSERIAL_BAUD_COUNT) return aErrRange;
    if ((sevenBits != 0 && sevenBits != 1) || (twoStopBits != 0 && twoStopBits != 1)) return aErrMode;
    auto* state = new (std::nothrow) SerialState{kSerialCheck, nullptr};
    if (!state) return aErrMemory;
    state->port = aPlatform::openSerialPort(
        portName, {kBaudRates[baudIndex], parity != 0, sevenBits == 1, twoStopBits == 1});
    if (!state->port) {
        delete state;
        return aErrIO;
    }
    *opened = state;
    return aErrNone;
}

aErr sDeliver(PacketizedState* state, uint8_t* byte) {
    *byte = state->frames.image()[state->deliveryIndex++];
    return aErrNone;
}

// Waits up to waitMs for input and takes whatever has arrived in one read: aErrNotReady when
// nothing came within the wait, aErrIO when the port failed.
aErr sFillInput(PacketizedState* state, uint32_t waitMs) {
    state->inputTaken = state->inputCount = 0;
    const auto waited = aPlatform::waitSerialInput(state->serial->port, waitMs, state->wake);
    if (waited == aPlatform::SerialWait::Quiet) return aErrNotReady;
    if (waited != aPlatform::SerialWait::Input) return aErrIO;
    switch (aPlatform::readSerial(state->serial->port, state->input, sizeof state->input, state->inputCount)) {
    case aPlatform::SerialRead::Byte: return aErrNone;
    case aPlatform::SerialRead::Nothing: return aErrNone;
    default: return aErrIO;
    }
}

// Keeps taking bytes while they arrive, so a frame is read in one call; reports aErrNotReady
// when no good frame came within waitMs.
aErr sPacketizedGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state || !byte) return aErrParam;
    if (state->deliveryIndex < state->decodedLength) return sDeliver(state, byte);
    const uint32_t started = aTime_GetMSTicks();
    for (;;) {
        const uint32_t spent = aTime_GetMSTicks() - started;
        if (state->inputTaken == state->inputCount) {
            if (spent > waitMs) return aErrNotReady;
            const aErr filled = sFillInput(state, waitMs - spent);
            if (filled == aErrNotReady) return aErrNotReady;
            if (filled != aErrNone) {
                // A failing port answers at once; pace the caller instead of letting it spin.
                aTime_MSSleep(waitMs < kFailurePaceMs ? waitMs : kFailurePaceMs);
                return aErrNotReady;
            }
            continue;
        }
        switch (state->frames.take(state->input[state->inputTaken++])) {
        case aSerialFraming::FrameReader::Outcome::More: continue;
        case aSerialFraming::FrameReader::Outcome::BadFrame: return aErrPacket;
        case aSerialFraming::FrameReader::Outcome::Packet: break;
        }
        state->decodedLength = state->frames.imageLength();
        state->deliveryIndex = 0;
        return sDeliver(state, byte);
    }
}

aErr sPacketizedGetBuffered(uint8_t* byte, void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state || !byte) return aErrParam;
    if (state->deliveryIndex >= state->decodedLength) return aErrNotReady;
    return sDeliver(state, byte);
}

aErr sPacketizedGet(uint8_t* byte, void* reference) { return sPacketizedGetWithin(byte, kByteWaitMs, reference); }

aErr sSendFrame(PacketizedState* state) {
    uint8_t image[aPACKET_MAX_WIRE];
    uint32_t length = 0;
    aPacket_GetBytes(state->assembler, image, sizeof image, &length);
    aPacket_Reset(state->assembler);
    const size_t framed = aSerialFraming::encodeFrame(image, length, state->output);
    return sSerialWrite(state->output, framed, state->serial);
}

aErr sPacketizedWrite(const uint8_t* bytes, size_t count, void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state || (!bytes && count > 0)) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < count; ++i) {
        if (aPacket_AddByte(state->assembler, bytes[i]) != aErrNone) {
            // Not packet images: the rest of the block cannot be realigned, so drop it and say so.
            aPacket_Reset(state->assembler);
            return aErrPacket;
        }
        if (!aPacket_IsComplete(state->assembler)) continue;
        const aErr sent = sSendFrame(state);
        if (sent != aErrNone) result = sent;
    }
    return result;
}

aErr sPacketizedPut(const uint8_t* byte, void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state) return aErrParam;
    return sSerialPut(byte, state->serial);
}

aErr sPacketizedInterrupt(void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state) return aErrParam;
    aPlatform::wakeRaise(state->wake);
    return aErrNone;
}

aErr sPacketizedDelete(void* reference) {
    PacketizedState* state = sPacketized(reference);
    if (!state) return aErrParam;
    const aErr closed = sSerialDelete(state->serial);
    aPacket_Destroy(&state->assembler);
    aPlatform::wakeClose(state->wake);
    state->checkWord = 0;
    delete state;
    return closed;
}

}  // namespace

extern "C" {

aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, int parity, int sevenBits,
                          int twoStopBits, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    SerialState* state = nullptr;
    const aErr opened = sOpenSerial(portName, baudIndex, parity, sevenBits, twoStopBits, &state);
    if (opened != aErrNone) return opened;
    *stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, state);
    if (*stream) return aErrNone;
    sSerialDelete(state);
    return aErrResource;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, int parity,
                                     int sevenBits, int twoStopBits, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    SerialState* serial = nullptr;
    const aErr opened = sOpenSerial(portName, baudIndex, parity, sevenBits, twoStopBits, &serial);
    if (opened != aErrNone) return opened;
    auto* state = new (std::nothrow) PacketizedState{};
    aPacket* assembler = state ? aPacket_Create() : nullptr;
    if (!assembler) {
        delete state;
        sSerialDelete(serial);
        return aErrMemory;
    }
    state->checkWord = kPacketizedCheck;
    state->serial = serial;
    state->assembler = assembler;
    state->wake = aPlatform::wakeCreate();
    *stream = aStream_Create(sPacketizedGet, sPacketizedPut, sPacketizedWrite, sPacketizedDelete, state);
    if (*stream) {
        aStream_SetInterruptProc(*stream, sPacketizedInterrupt);
        aStream_SetGetWithinProc(*stream, sPacketizedGetWithin);
        aStream_SetGetBufferedProc(*stream, sPacketizedGetBuffered);
        return aErrNone;
    }
    sPacketizedDelete(state);
    return aErrResource;
}

}  // extern "C"
