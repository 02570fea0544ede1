// The stream record, its push-back ring and the generic reads and writes built on the four
// transport operations.
#include "aStream.h"
#include "aClientKnowledge.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Set by aStream_Create and zeroed by aStream_Destroy just before the record is freed; every
// public entry checks it through sValid before touching any other field.
constexpr uint16_t kStreamCheck = 0x4321;
// The push-back ring starts at this many bytes and grows by the same step each time it fills.
constexpr size_t kPushBackStep = 512;

}  // namespace

// Holds the transport's operations, the reference passed to each of them, and a FIFO ring of bytes
// handed back by reads that timed out part way; the ring holds pushBackCount bytes, read at
// pushBackRead and written at pushBackWrite.
struct aStream {
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    aStreamInterruptProc interruptProc;
    aStreamGetWithinProc getWithinProc;
    aStreamGetBufferedProc getBufferedProc;
    void* procRef;
    uint8_t* pushBack;
    size_t pushBackCount;
    size_t pushBackCapacity;
    size_t pushBackRead;
    size_t pushBackWrite;
    uint16_t checkWord;
};

namespace {

bool sValid(const aStream* stream) { return stream && stream->checkWord == kStreamCheck; }

// Straightens the ring into a larger buffer so the held bytes keep their order.
aErr sGrowPushBack(aStream* stream) {
    // Example: a 512-byte ring holding 511 bytes with pushBackRead at 300 copies slots 300..511
    // and then 0..298 into slots 0..510 of a 1024-byte buffer, leaving read at 0 and write at 511.
    const size_t capacity = stream->pushBackCapacity + kPushBackStep;
    auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
    if (!grown) return aErrMemory;
    for (size_t i = 0; i < stream->pushBackCount; ++i)
        grown[i] = stream->pushBack[(stream->pushBackRead + i) % stream->pushBackCapacity];
    std::free(stream->pushBack);
    stream->pushBack = grown;
    stream->pushBackCapacity = capacity;
    stream->pushBackRead = 0;
    stream->pushBackWrite = stream->pushBackCount;
    return aErrNone;
}

aErr sPushBack(aStream* stream, uint8_t byte) {
    if (!stream->pushBack) {
        stream->pushBack = static_cast<uint8_t*>(std::malloc(kPushBackStep));
        if (!stream->pushBack) return aErrMemory;
        stream->pushBackCapacity = kPushBackStep;
        stream->pushBackCount = stream->pushBackRead = stream->pushBackWrite = 0;
    }
    // The ring grows before its count reaches capacity, so a write never lands on an unread byte;
    // at 511 of 512 it becomes 1024 before the next byte is stored.
    if (stream->pushBackCount >= stream->pushBackCapacity - 1) {
        const aErr grown = sGrowPushBack(stream);
        if (grown != aErrNone) return grown;
    }
    stream->pushBack[stream->pushBackWrite] = byte;
    stream->pushBackWrite = (stream->pushBackWrite + 1) % stream->pushBackCapacity;
    ++stream->pushBackCount;
    return aErrNone;
}

// On a failure the bytes already pushed stay in the ring and the error is returned.
aErr sPushBackAll(aStream* stream, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const aErr err = sPushBack(stream, bytes[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

// The oldest held byte comes out first, so pushed-back bytes return in the order they were first
// read.
bool sTakePushedBack(aStream* stream, uint8_t* byte) {
    if (stream->pushBackCount == 0) return false;
    *byte = stream->pushBack[stream->pushBackRead];
    stream->pushBackRead = (stream->pushBackRead + 1) % stream->pushBackCapacity;
    --stream->pushBackCount;
    return true;
}

// The next byte: a pushed-back one first, else the transport's.
aErr sNextByte(aStream* stream, uint8_t* byte) {
    if (sTakePushedBack(stream, byte)) return aErrNone;
    return stream->getProc(byte, stream->procRef);
}

aErr sPutBytes(aStream* stream, const uint8_t* bytes, size_t count) {
    // writeProc is used only for blocks of two or more bytes; a single byte needs putProc, so a
    // stream with only writeProc gets aErrMode for a count of 1.
    if (stream->writeProc && count > 1) return stream->writeProc(bytes, count, stream->procRef);
    if (count == 0) return aErrNone;
    if (!stream->putProc) return aErrMode;
    // Stops at the first failing put; the bytes before it have already gone to the transport.
    for (size_t i = 0; i < count; ++i) {
        const aErr err = stream->putProc(&bytes[i], stream->procRef);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

}  // namespace

extern "C" {

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* reference) {
    // calloc leaves the optional operations null and the ring empty with no buffer.
    auto* stream = static_cast<aStream*>(std::calloc(1, sizeof(aStream)));
    if (!stream) return nullptr;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->procRef = reference;
    stream->checkWord = kStreamCheck;
    return stream;
}

aErr aStream_SetInterruptProc(aStream* stream, aStreamInterruptProc interruptProc) {
    if (!sValid(stream)) return aErrParam;
    stream->interruptProc = interruptProc;
    return aErrNone;
}

aErr aStream_SetGetWithinProc(aStream* stream, aStreamGetWithinProc getWithinProc) {
    if (!sValid(stream)) return aErrParam;
    stream->getWithinProc = getWithinProc;
    return aErrNone;
}

aErr aStream_SetGetBufferedProc(aStream* stream, aStreamGetBufferedProc getBufferedProc) {
    if (!sValid(stream)) return aErrParam;
    stream->getBufferedProc = getBufferedProc;
    return aErrNone;
}

aErr aStream_ReadBuffered(aStream* stream, uint8_t* byte) {
    if (!sValid(stream) || !byte) return aErrParam;
    if (sTakePushedBack(stream, byte)) return aErrNone;
    if (!stream->getBufferedProc) return aErrNotReady;
    return stream->getBufferedProc(byte, stream->procRef);
}

int aStream_CanReadWithin(const aStream* stream) { return sValid(stream) && stream->getWithinProc; }

aErr aStream_ReadWithin(aStream* stream, uint8_t* byte, uint32_t waitMs) {
    if (!sValid(stream) || !byte) return aErrParam;
    if (!stream->getWithinProc) return aErrMode;
    // The mode check comes first: a stream without a bounded read gets aErrMode even when bytes
    // are pushed back.
    if (sTakePushedBack(stream, byte)) return aErrNone;
    return stream->getWithinProc(byte, waitMs, stream->procRef);
}

aErr aStream_Interrupt(aStream* stream) {
    if (!sValid(stream)) return aErrParam;
    if (!stream->interruptProc) return aErrMode;
    return stream->interruptProc(stream->procRef);
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    // The caller's pointer is cleared before validation, so it is null afterwards even when
    // aErrParam is returned.
    aStream* doomed = *stream;
    *stream = nullptr;
    if (!sValid(doomed)) return aErrParam;
    // The record is freed whatever deleteProc returns; its result is only passed on.
    const aErr result = doomed->deleteProc ? doomed->deleteProc(doomed->procRef) : aErrNone;
    doomed->checkWord = 0;
    std::free(doomed->pushBack);
    std::free(doomed);
    return result;
}

aErr aStream_Read(aStream* stream, void* buffer, size_t count) {
    if (!sValid(stream) || !buffer) return aErrParam;
    if (!stream->getProc) return aErrMode;
    if (count == 0) return aErrNone;
    // The link reader reads one byte at a time: small reads stay off the heap.
    uint8_t local[64];
    std::vector<uint8_t> large;
    uint8_t* scratch = local;
    if (count > sizeof local) {
        try {
            large.resize(count);
        } catch (...) {
            return aErrResource;
        }
        scratch = large.data();
    }
    size_t got = 0;
    aErr err = aErrNone;
    while (got < count && (err = sNextByte(stream, &scratch[got])) == aErrNone) ++got;
    // Example: a read of 10 bytes that times out after 6 keeps those 6 in the ring; the next call
    // takes them first and then 4 from the transport.
    if (err == aErrNotReady) {
        const aErr kept = sPushBackAll(stream, scratch, got);
        return kept == aErrNone ? aErrNotReady : kept;
    }
    // On any other failure the bytes taken so far are neither copied nor kept in the ring.
    if (err != aErrNone && err != aErrEOF) return err;
    // At the end of the source only the bytes read before it are copied; the rest of the buffer is
    // left as it was.
    std::memcpy(buffer, scratch, got);
    return err;
}

aErr aStream_Write(aStream* stream, const void* bytes, size_t count) {
    if (!sValid(stream) || !bytes) return aErrParam;
    return sPutBytes(stream, static_cast<const uint8_t*>(bytes), count);
}

aErr aStream_Flush(aStream* input, aStream* output) {
    if (!sValid(input) || !sValid(output)) return aErrParam;
    // Bytes are copied one at a time through the output's putProc; a timeout or failure on the
    // input is returned after the bytes already copied.
    if (!input->getProc || !output->putProc) return aErrMode;
    for (;;) {
        uint8_t byte;
        const aErr got = sNextByte(input, &byte);
        if (got == aErrEOF) return aErrNone;
        if (got != aErrNone) return got;
        const aErr put = output->putProc(&byte, output->procRef);
        if (put != aErrNone) return put;
    }
}

aErr aStream_ReadRecord(aStream* stream, void* buffer, size_t* length, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!sValid(stream) || !buffer || !terminator || terminatorLength == 0 || maxLength == 0)
        return aErrParam;
    if (!stream->getProc) return aErrMode;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> taken;  // every byte of this call, terminator bytes included
    try {
        stored.reserve(maxLength);
        taken.reserve(maxLength + terminatorLength);
    } catch (...) {
        return aErrResource;
    }
    size_t matched = 0;
    // Ends once every terminator byte has been matched in order or the record is full. Example:
    // terminator "\r\n" and input "ab\rc\n" store "abc": \r and \n count toward the match and c,
    // not matching \n, is stored.
    while (matched < terminatorLength && stored.size() < maxLength) {
        uint8_t byte;
        const aErr err = sNextByte(stream, &byte);
        // The end of the source after some stored bytes gives them back with aErrNone; with
        // nothing stored it gives aErrEOF and a length of 0, even if terminator bytes were
        // matched.
        if (err == aErrEOF) {
            if (stored.empty()) {
                if (length) *length = 0;
                return aErrEOF;
            }
            break;
        }
        if (err == aErrNotReady) {
            // Matched terminator bytes go back too, or the next read would lose them.
            const aErr kept = sPushBackAll(stream, taken.data(), taken.size());
            return kept == aErrNone ? aErrNotReady : kept;
        }
        // Other failures drop the bytes taken by this call.
        if (err != aErrNone) return err;
        taken.push_back(byte);
        // matched never goes back: a byte that differs from the next expected terminator byte is
        // stored, even when it equals an earlier one.
        if (byte == terminator[matched])
            ++matched;
        else
            stored.push_back(byte);
    }
    std::memcpy(buffer, stored.data(), stored.size());
    if (length) *length = stored.size();
    return aErrNone;
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize, const char* terminator) {
    // One byte is kept for the NUL: a bufferSize of 8 reads at most 7 characters and writes
    // buffer[7]. The buffer is terminated only on aErrNone, and an empty terminator string is
    // refused by aStream_ReadRecord.
    if (!buffer || !terminator || bufferSize < 2) return aErrParam;
    size_t length = 0;
    const aErr err = aStream_ReadRecord(stream, buffer, &length, bufferSize - 1,
                                        reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize) {
    static const uint8_t kNul = 0;
    if (!buffer || bufferSize < 2) return aErrParam;
    size_t length = 0;
    const aErr err = aStream_ReadRecord(stream, buffer, &length, bufferSize - 1, &kNul, 1);
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const void* bytes, size_t count,
                         const uint8_t* terminator, size_t terminatorLength) {
    // The record and its terminator go out as two separate puts, so a writeProc sees two blocks; a
    // count of 0 writes only the terminator.
    if (!sValid(stream) || !bytes || !terminator || terminatorLength == 0) return aErrParam;
    const aErr err = sPutBytes(stream, static_cast<const uint8_t*>(bytes), count);
    if (err != aErrNone) return err;
    return sPutBytes(stream, terminator, terminatorLength);
}

aErr aStream_WriteCString(aStream* stream, const char* string) {
    if (!sValid(stream) || !string) return aErrParam;
    // The lone NUL goes through putProc when there is one; otherwise it goes through a direct
    // one-byte writeProc call, because sPutBytes would refuse a single byte without putProc.
    if (!stream->putProc && !stream->writeProc) return aErrMode;
    const aErr err = sPutBytes(stream, reinterpret_cast<const uint8_t*>(string), std::strlen(string));
    if (err != aErrNone) return err;
    static const uint8_t kNul = 0;
    return stream->putProc ? stream->putProc(&kNul, stream->procRef)
                           : stream->writeProc(&kNul, 1, stream->procRef);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* string, const char* terminator) {
    if (!sValid(stream) || !string || !terminator) return aErrParam;
    const aErr err = sPutBytes(stream, reinterpret_cast<const uint8_t*>(string), std::strlen(string));
    if (err != aErrNone) return err;
    // The length includes the terminator's own NUL.
    return sPutBytes(stream, reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator) + 1);
}

// Gives back the transport reference only when the stream was made with this very get operation,
// so a transport's code can recover its own state; null otherwise.
void* aStream_ReferenceOf(const aStream* stream, aStreamGetProc getProc) {
    return sValid(stream) && getProc && stream->getProc == getProc ? stream->procRef : nullptr;
}

}  // extern "C"
