// The USB stream: bytes of bulk IN transfers handed out one at a time, blocks cut into bulk OUT
// transfers. Everything here runs above the backend seam, the same for libusb and the bus.
#include "aStream_USB.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "aTime.h"
#include "aUSBBackend.h"

namespace {

using aPlatform::UsbTransfer;

constexpr uint32_t kUsbCheck = 0xDEAD;
constexpr uint32_t kReadTimeoutMs = 1000;
// A stuck OUT transfer gives up after this long and counts as one failed attempt.
constexpr uint32_t kWriteTimeoutMs = 1000;
constexpr int kWriteAttempts = 10;
// A chunk of exactly this size is cut by one byte, so no OUT transfer is ever 512 bytes.
constexpr size_t kAvoidedChunk = 512;
// A vanished device answers at once; its failures are paced so a reader does not spin.
constexpr uint32_t kFailurePaceMs = 100;

struct UsbState {
    uint32_t checkWord;
    aPlatform::UsbConnectionPtr connection;
    std::vector<uint8_t> readBuffer;
    size_t bytesRead = 0;
    size_t readPosition = 0;
    // The rest of a block whose head went out before the writes gave up: the device is inside
    // a packet, so this goes out before any other block.
    std::vector<uint8_t> unsentTail;
    // Set by an interrupt: the read it cancels is "nothing yet", not a failure.
    std::atomic<bool> interrupted{false};
};

UsbState* sState(void* reference) {
    auto* state = static_cast<UsbState*>(reference);
    return state && state->checkWord == kUsbCheck ? state : nullptr;
}

aErr sFailed(aErr err) {
    aTime_MSSleep(kFailurePaceMs);
    return err;
}

aErr sUsbGet(uint8_t* byte, void* reference) {
    UsbState* state = sState(reference);
    if (!state || !byte) return aErrParam;
    if (!state->connection) return aErrIO;
    if (state->readPosition < state->bytesRead) {
        *byte = state->readBuffer[state->readPosition++];
        return aErrNone;
    }
    size_t got = 0;
    UsbTransfer result = state->connection->bulkIn(state->readBuffer.data(), state->readBuffer.size(), got, kReadTimeoutMs);
    // A halted endpoint is cleared and the transfer tried once more.
    if (result == UsbTransfer::Stalled && state->connection->clearHalt(true))
        result = state->connection->bulkIn(state->readBuffer.data(), state->readBuffer.size(), got, kReadTimeoutMs);
    switch (result) {
    case UsbTransfer::Done:
        break;
    case UsbTransfer::TimedOut:
        return aErrNotReady;
    case UsbTransfer::Cancelled:
        return state->interrupted.exchange(false) ? aErrNotReady : aErrCancel;
    default:
        return sFailed(aErrIO);
    }
    if (got == 0) return aErrNotReady;  // a zero-length transfer carries no byte
    state->bytesRead = got;
    state->readPosition = 1;
    *byte = state->readBuffer[0];
    return aErrNone;
}

size_t sChunkSize(size_t remaining, size_t maxPacket) {
    const size_t chunk = std::min(remaining, maxPacket);
    return chunk == kAvoidedChunk ? chunk - 1 : chunk;
}

UsbTransfer sBulkOut(UsbState* state, const uint8_t* bytes, size_t count, size_t& sent) {
    UsbTransfer result = state->connection->bulkOut(bytes, count, sent, kWriteTimeoutMs);
    if (result == UsbTransfer::Stalled && state->connection->clearHalt(false))
        result = state->connection->bulkOut(bytes, count, sent, kWriteTimeoutMs);
    return result;
}

// Sends a block as OUT transfers; `done` says how much of it went out.
aErr sSendBlock(UsbState* state, const uint8_t* bytes, size_t count, size_t& done) {
    const size_t maxPacket = state->connection->outMaxPacketSize();
    done = 0;
    int failures = 0;
    while (done < count) {
        if (failures >= kWriteAttempts) return aErrWrite;
        const size_t chunk = sChunkSize(count - done, maxPacket);
        size_t sent = 0;
        if (sBulkOut(state, bytes + done, chunk, sent) == UsbTransfer::Gone) return aErrIO;
        // Only the bytes that went out are done; a short transfer resends just the rest.
        done += std::min(sent, chunk);
        if (sent < chunk) ++failures;
    }
    return aErrNone;
}

// A block goes out whole or not at all: the tail of one cut short goes first, and while it
// cannot, every new block is refused before any of it is sent.
aErr sUsbWrite(const uint8_t* bytes, size_t count, void* reference) {
    UsbState* state = sState(reference);
    if (!state || (!bytes && count > 0)) return aErrParam;
    if (!state->connection) return aErrIO;
    size_t done = 0;
    if (!state->unsentTail.empty()) {
        const aErr err = sSendBlock(state, state->unsentTail.data(), state->unsentTail.size(), done);
        state->unsentTail.erase(state->unsentTail.begin(), state->unsentTail.begin() + static_cast<std::ptrdiff_t>(done));
        if (err != aErrNone) return err;
    }
    const aErr err = sSendBlock(state, bytes, count, done);
    if (err == aErrWrite && done > 0) {
        try {
            state->unsentTail.assign(bytes + done, bytes + count);
        } catch (...) {
            return aErrMemory;
        }
    }
    return err;
}

aErr sUsbPut(const uint8_t* byte, void* reference) { return sUsbWrite(byte, 1, reference); }

aErr sUsbInterrupt(void* reference) {
    UsbState* state = sState(reference);
    if (!state || !state->connection) return aErrParam;
    state->interrupted = true;
    if (state->connection->cancelIn()) return aErrNone;
    state->interrupted = false;
    return aErrMode;
}

aErr sUsbDelete(void* reference) {
    UsbState* state = sState(reference);
    if (!state) return aErrParam;
    state->connection.reset();
    state->checkWord = 0;
    delete state;
    return aErrNone;
}

aErr sOpenResult(aPlatform::UsbOpen opened) {
    switch (opened) {
    case aPlatform::UsbOpen::Opened: return aErrNone;
    case aPlatform::UsbOpen::Busy: return aErrBusy;
    case aPlatform::UsbOpen::NotFound: return aErrNotFound;
    case aPlatform::UsbOpen::Denied: return aErrPermission;
    default: return aErrInitialization;
    }
}

}  // namespace

extern "C" {

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    auto* state = new (std::nothrow) UsbState{kUsbCheck, nullptr, {}, 0, 0, {}};
    if (!state) return aErrMemory;
    const aErr opened = sOpenResult(aPlatform::usbOpen(serialNumber, state->connection));
    if (opened != aErrNone) {
        delete state;
        return opened;
    }
    // Both pipes start reset, so that a halt left by an earlier host does not fail the reads.
    if (!state->connection->clearHalt(true) || !state->connection->clearHalt(false)) {
        delete state;
        return aErrInitialization;
    }
    try {
        state->readBuffer.resize(state->connection->inMaxPacketSize());
    } catch (...) {
        delete state;
        return aErrMemory;
    }
    *stream = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, state);
    if (!*stream) {
        delete state;
        return aErrMemory;
    }
    aStream_SetInterruptProc(*stream, sUsbInterrupt);
    return aErrNone;
}

}  // extern "C"
