// The stream record: all-or-nothing reads over a transport that times out, the push-back ring,
// records and terminated strings, writes, flush and the file streams.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "aStream.h"
#include "aStream_File.h"

namespace {

// A scripted transport: each step delivers a byte or a result code; an exhausted script is EOF.
struct Script {
    // Steps are consumed front to back. Each is either a byte delivered with aErrNone or a result
    // code returned with no byte.
    std::deque<std::pair<aErr, uint8_t>> steps;
    std::vector<uint8_t> written;
    int putCalls = 0;
    int writeCalls = 0;
    int deleteCalls = 0;
    // Set by scriptGetWithin, so a test can see which wait reached the transport.
    uint32_t lastWaitMs = 0;

    void bytes(const std::string& text) {
        for (char c : text) steps.push_back({aErrNone, static_cast<uint8_t>(c)});
    }
    // The paired byte is unused, because scriptGet writes the output only for aErrNone.
    void result(aErr err) { steps.push_back({err, 0}); }
};

aErr scriptGet(uint8_t* byte, void* reference) {
    auto* script = static_cast<Script*>(reference);
    // An exhausted script reads as end of file.
    if (script->steps.empty()) return aErrEOF;
    auto [err, value] = script->steps.front();
    script->steps.pop_front();
    if (err == aErrNone) *byte = value;
    return err;
}
// The bounded read of the script: the same steps, with the wait it was given noted.
aErr scriptGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
    static_cast<Script*>(reference)->lastWaitMs = waitMs;
    return scriptGet(byte, reference);
}
aErr scriptPut(const uint8_t* byte, void* reference) {
    auto* script = static_cast<Script*>(reference);
    ++script->putCalls;
    script->written.push_back(*byte);
    return aErrNone;
}
aErr scriptWrite(const uint8_t* bytes, size_t count, void* reference) {
    auto* script = static_cast<Script*>(reference);
    ++script->writeCalls;
    script->written.insert(script->written.end(), bytes, bytes + count);
    return aErrNone;
}
aErr scriptDelete(void* reference) {
    ++static_cast<Script*>(reference)->deleteCalls;
    return aErrNone;
}

class StreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Tests that end with a null stream skip the destroy.
        if (stream) aStream_Destroy(&stream);
    }
    Script script;
    // script is declared above stream, so it is constructed first and its address is ready to pass
    // as the reference.
    aStream* stream = aStream_Create(scriptGet, scriptPut, scriptWrite, scriptDelete, &script);

    std::string readString(size_t count) {
        std::string text(count, '\0');
        // EXPECT is used rather than ASSERT because the helper returns a value, which ASSERT does
        // not allow.
        EXPECT_EQ(aStream_Read(stream, text.data(), count), aErrNone);
        return text;
    }
    std::string written() const { return std::string(script.written.begin(), script.written.end()); }
};

TEST_F(StreamTest, ReadIsAllOrNothingAcrossATimeOut) {
    script.bytes("ab");
    script.result(aErrNotReady);
    char buffer[3] = {'x', 'x', 'x'};
    // The read stops at aErrNotReady after two of the three bytes. The buffer stays untouched and
    // "ab" is kept for the next call.
    EXPECT_EQ(aStream_Read(stream, buffer, 3), aErrNotReady);
    EXPECT_EQ(std::string(buffer, 3), "xxx");
    script.bytes("c");
    // The kept bytes come first, then "c" completes the three.
    EXPECT_EQ(readString(3), "abc");
}

TEST_F(StreamTest, BoundedReadDeliversPushedBackBytesFirst) {
    uint8_t byte = 0;
    EXPECT_FALSE(aStream_CanReadWithin(stream));
    // With no bounded read procedure set, ReadWithin answers aErrMode.
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 10), aErrMode);
    ASSERT_EQ(aStream_SetGetWithinProc(stream, scriptGetWithin), aErrNone);
    EXPECT_TRUE(aStream_CanReadWithin(stream));
    script.bytes("ab");
    script.result(aErrNotReady);
    char buffer[3];
    // This read pushes "ab" back, so the bounded reads below must return those bytes before asking
    // the transport.
    ASSERT_EQ(aStream_Read(stream, buffer, 3), aErrNotReady);
    script.bytes("c");
    std::string got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(aStream_ReadWithin(stream, &byte, 25), aErrNone);
        got.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(got, "abc");
    // The last byte, 'c', came from the transport, and the 25 ms wait was passed through to it.
    EXPECT_EQ(script.lastWaitMs, 25u);
    EXPECT_EQ(aStream_ReadWithin(nullptr, &byte, 10), aErrParam);
    EXPECT_EQ(aStream_SetGetWithinProc(nullptr, scriptGetWithin), aErrParam);
}

aErr scriptGetBuffered(uint8_t* byte, void* reference) {
    auto* script = static_cast<Script*>(reference);
    // Reports nothing held at a result step or an empty script, without consuming the step.
    if (script->steps.empty() || script->steps.front().first != aErrNone) return aErrNotReady;
    return scriptGet(byte, reference);
}

// A buffered read gives pushed-back bytes first, then what the transport holds, and never asks
// the transport to read.
TEST_F(StreamTest, BufferedReadTakesPushedBackBytesThenWhatTheTransportHolds) {
    uint8_t byte = 0;
    script.bytes("p");
    script.result(aErrNotReady);
    char buffer[2];
    ASSERT_EQ(aStream_Read(stream, buffer, 2), aErrNotReady);  // keeps 'p' for the next read
    script.bytes("xy");
    ASSERT_EQ(aStream_ReadBuffered(stream, &byte), aErrNone);
    EXPECT_EQ(byte, 'p');
    // A transport that cannot tell what it holds holds nothing as far as the caller knows.
    EXPECT_EQ(aStream_ReadBuffered(stream, &byte), aErrNotReady);
    // The default buffered read took nothing from the transport, so both bytes of "xy" remain in
    // the script.
    EXPECT_EQ(script.steps.size(), 2u);
    ASSERT_EQ(aStream_SetGetBufferedProc(stream, scriptGetBuffered), aErrNone);
    std::string got;
    while (aStream_ReadBuffered(stream, &byte) == aErrNone) got.push_back(static_cast<char>(byte));
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(aStream_ReadBuffered(nullptr, &byte), aErrParam);
    EXPECT_EQ(aStream_ReadBuffered(stream, nullptr), aErrParam);
    EXPECT_EQ(aStream_SetGetBufferedProc(nullptr, scriptGetBuffered), aErrParam);
}

TEST_F(StreamTest, OtherFailuresDropTheBytesOfTheCall) {
    script.bytes("ab");
    script.result(aErrIO);
    script.bytes("cd");
    char buffer[3] = {'x', 'x', 'x'};
    // Unlike aErrNotReady, aErrIO discards "ab" instead of keeping it, and leaves the buffer
    // untouched.
    EXPECT_EQ(aStream_Read(stream, buffer, 3), aErrIO);
    EXPECT_EQ(std::string(buffer, 3), "xxx");
    // The next read starts after the failure with "cd".
    EXPECT_EQ(readString(2), "cd");
}

TEST_F(StreamTest, PushBackBeyondOneRingGrowsInOrder) {
    std::string text;
    // 1300 bytes in a repeating A-to-Z pattern, more than one ring holds, so growth that misorders
    // bytes would change the text.
    for (int i = 0; i < 1300; ++i) text.push_back(static_cast<char>('A' + i % 26));
    script.bytes(text);
    script.result(aErrNotReady);
    // The buffer asks for one byte more than the script offers before aErrNotReady, so all 1300
    // bytes are pushed back.
    std::string buffer(1301, '\0');
    EXPECT_EQ(aStream_Read(stream, buffer.data(), buffer.size()), aErrNotReady);
    script.bytes("!");
    EXPECT_EQ(readString(1301), text + "!");
}

TEST_F(StreamTest, ReadToTheEndDeliversWhatCameBefore) {
    script.bytes("hi");
    char buffer[4] = {};
    // At the end of the source, the bytes read so far are delivered, unlike after a time-out.
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrEOF);
    EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST_F(StreamTest, CStringReads) {
    // The length 7 keeps the embedded terminator after "hello".
    script.bytes(std::string("hello\0x", 7));
    char buffer[8];
    // The read stops at the 0, consumes it and leaves "x" for the next read.
    ASSERT_EQ(aStream_ReadCString(stream, buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(readString(1), "x");

    script.bytes("abcdefghij");
    // An 8-byte buffer holds seven characters and the terminator, so "abcdefg" comes back and
    // "hij" stays unread.
    ASSERT_EQ(aStream_ReadCString(stream, buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(readString(3), "hij");

    EXPECT_EQ(aStream_ReadCString(stream, buffer, 1), aErrParam);  // no room for a character
}

TEST_F(StreamTest, RecordTerminatorBytesNeedNotBeAdjacent) {
    // The \r is dropped from the record, and reading continues until the \n completes the
    // terminator, so the record is "abc" and "d" remains.
    script.bytes("ab\rc\nd");
    char buffer[16];
    size_t length = 0;
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer,
                                 reinterpret_cast<const uint8_t*>("\r\n"), 2), aErrNone);
    EXPECT_EQ(std::string(buffer, length), "abc");
    EXPECT_EQ(readString(1), "d");
}

TEST_F(StreamTest, RecordInterruptedByATimeOutIsReadWholeLater) {
    script.bytes("ab\r");
    script.result(aErrNotReady);
    char buffer[16];
    size_t length = 0;
    const auto* crlf = reinterpret_cast<const uint8_t*>("\r\n");
    // The partial record "ab\r" is kept after the time-out, so the second call reads the whole
    // record.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrNotReady);
    script.bytes("\nz");
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(buffer, length), "ab");
    EXPECT_EQ(readString(1), "z");
}

TEST_F(StreamTest, RecordAtTheEndOfTheSource) {
    char buffer[8];
    // Preset to 99, so the check shows that end of file with nothing read sets the length to 0.
    size_t length = 99;
    const uint8_t lf = '\n';
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, &lf, 1), aErrEOF);
    EXPECT_EQ(length, 0u);
    script.bytes("tail");
    // Bytes followed by the end of the source form a record without a terminator, and the call
    // returns aErrNone.
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, &lf, 1), aErrNone);
    EXPECT_EQ(std::string(buffer, length), "tail");
    // A zero maximum length is refused.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, 0, &lf, 1), aErrParam);
}

TEST_F(StreamTest, WritesUseOneBlockCallOrSingleBytes) {
    // Several bytes go to the write procedure in a single call, without touching put.
    ASSERT_EQ(aStream_Write(stream, "abc", 3), aErrNone);
    EXPECT_EQ(script.writeCalls, 1);
    EXPECT_EQ(script.putCalls, 0);
    // A single byte goes through put.
    ASSERT_EQ(aStream_Write(stream, "d", 1), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    ASSERT_EQ(aStream_Write(stream, "", 0), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(stream, "ok", "\n"), aErrNone);
    ASSERT_EQ(aStream_WriteCString(stream, "s"), aErrNone);
    ASSERT_EQ(aStream_WriteRecord(stream, "rec", 3, reinterpret_cast<const uint8_t*>("\r\n"), 2), aErrNone);
    // The 15 bytes include two zero bytes, one after "ok\n" and one after "s"; the explicit length
    // keeps them.
    EXPECT_EQ(written(), std::string("abcdok\n\0s\0rec\r\n", 15));
}

TEST(Stream, MissingOperationsGiveMode) {
    Script script;
    // With no put and no write procedure, every write answers aErrMode.
    aStream* readOnly = aStream_Create(scriptGet, nullptr, nullptr, nullptr, &script);
    EXPECT_EQ(aStream_Write(readOnly, "ab", 2), aErrMode);
    EXPECT_EQ(aStream_WriteCString(readOnly, "ab"), aErrMode);
    aStream* writeOnly = aStream_Create(nullptr, scriptPut, nullptr, nullptr, &script);
    char byte;
    EXPECT_EQ(aStream_Read(writeOnly, &byte, 1), aErrMode);
    // Flushing from a stream without a get procedure answers aErrMode.
    EXPECT_EQ(aStream_Flush(writeOnly, readOnly), aErrMode);
    EXPECT_EQ(aStream_Interrupt(readOnly), aErrMode);
    EXPECT_EQ(aStream_Interrupt(nullptr), aErrParam);
    // Destroy succeeds without a delete procedure.
    EXPECT_EQ(aStream_Destroy(&readOnly), aErrNone);
    EXPECT_EQ(aStream_Destroy(&writeOnly), aErrNone);
}

TEST(Stream, DestroyRunsDeleteOnceAndNullsThePointer) {
    Script script;
    aStream* stream = aStream_Create(scriptGet, nullptr, nullptr, scriptDelete, &script);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deleteCalls, 1);
    // The pointer is null after the first destroy, so a second destroy is refused and delete is
    // not run again.
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
    EXPECT_EQ(script.deleteCalls, 1);
    char byte;
    EXPECT_EQ(aStream_Read(nullptr, &byte, 1), aErrParam);
}

TEST(FileStream, FlushCopiesOneFileIntoAnother) {
    hxtest::TempDir dir;
    std::string content;
    // 600 bytes of i*7 truncated to char, starting with a zero byte, so the copy is not limited to
    // text.
    for (int i = 0; i < 600; ++i) content.push_back(static_cast<char>(i * 7));
    hxtest::writeFile(dir / "in", content);
    aStream* in = nullptr;
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileInput((dir / "in").c_str(), &in), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput((dir / "out").c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_Flush(in, out), aErrNone);
    // Both streams are destroyed before the output is read back, so the file is closed when it is
    // compared.
    EXPECT_EQ(aStream_Destroy(&in), aErrNone);
    EXPECT_EQ(aStream_Destroy(&out), aErrNone);
    EXPECT_EQ(hxtest::readFile(dir / "out"), content);
}

TEST(FileStream, ReadPastTheEndAndFailuresToOpen) {
    hxtest::TempDir dir;
    hxtest::writeFile(dir / "two", "ab");
    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput((dir / "two").c_str(), &in), aErrNone);
    char buffer[4] = {};
    // At the end of the file, the two bytes read are delivered along with aErrEOF.
    EXPECT_EQ(aStream_Read(in, buffer, 4), aErrEOF);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    aStream_Destroy(&in);

    // A non-null sentinel, so the check below shows that the creator sets the output to null on
    // failure.
    aStream* missing = reinterpret_cast<aStream*>(&dir);
    EXPECT_EQ(aStream_CreateFileInput((dir / "none").c_str(), &missing), aErrResource);
    EXPECT_EQ(missing, nullptr);
    aStream* unwritable = reinterpret_cast<aStream*>(&dir);
    // A path whose directories do not exist cannot be opened for output and gives aErrResource.
    EXPECT_EQ(aStream_CreateFileOutput((dir / "no/such/dir").c_str(), &unwritable), aErrResource);
    EXPECT_EQ(unwritable, nullptr);
}

}  // namespace
