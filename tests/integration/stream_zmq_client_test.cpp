// The sharing client stream against a server written here on plain libzmq: a ROUTER on a
// loopback port that sees each write as one frame from the client and answers with frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <czmq.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zmq.h>

#include "StreamChecks.h"
#include "halcyonix.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A ROUTER bound to a free loopback port; remembers the identity of the last client heard.
class RouterPeer {
public:
    RouterPeer()
    {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_ROUTER);
        int timeoutMs = 5000;
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        EXPECT_EQ(zmq_bind(socket_, "tcp://127.0.0.1:*"), 0);
        char endpoint[64];
        size_t size = sizeof endpoint;
        zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        port_ = static_cast<uint16_t>(std::stoi(std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1)));
    }
    ~RouterPeer()
    {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }

    uint16_t port() const { return port_; }

    // The next content frame from a client; empty with `ok` false on time-out.
    Bytes receive(bool& ok)
    {
        Bytes identity = frame(ok);
        if (!ok)
            return {};
        identity_ = identity;
        return frame(ok);
    }

    void send(const Bytes& content)
    {
        ASSERT_FALSE(identity_.empty());
        zmq_send(socket_, identity_.data(), identity_.size(), ZMQ_SNDMORE);
        zmq_send(socket_, content.data(), content.size(), 0);
    }

private:
    Bytes frame(bool& ok)
    {
        zmq_msg_t message;
        zmq_msg_init(&message);
        ok = zmq_msg_recv(&message, socket_, 0) >= 0;
        auto* data = static_cast<uint8_t*>(zmq_msg_data(&message));
        Bytes bytes(data, data + (ok ? zmq_msg_size(&message) : 0));
        zmq_msg_close(&message);
        return bytes;
    }

    void* context_;
    void* socket_;
    uint16_t port_ = 0;
    Bytes identity_;
};

struct ClientStream {
    explicit ClientStream(uint16_t port) { EXPECT_EQ(aStream_CreateClient(loopback(), port, &stream), aErrNone); }
    ~ClientStream() { aStream_Destroy(&stream); }
    aStream* stream = nullptr;
};

// Reads `count` bytes, allowing the read time-outs a loaded machine may cause.
Bytes readBytes(aStream* stream, size_t count)
{
    Bytes bytes;
    for (int quiet = 0; bytes.size() < count && quiet < 10;) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone)
            bytes.push_back(byte);
        else if (err == aErrNotReady)
            ++quiet;
        else
            break;
    }
    return bytes;
}

// The router answers only a client it has heard from: the client speaks first.
void sayHello(RouterPeer& server, ClientStream& client)
{
    const Bytes hello{2, 0};
    ASSERT_EQ(aStream_Write(client.stream, hello.data(), hello.size()), aErrNone);
    bool ok = false;
    server.receive(ok);
    ASSERT_TRUE(ok);
}

TEST(ZeroMQClientStream, EachWriteIsOneFrameAndEachFrameIsReadInOrder)
{
    RouterPeer server;
    ClientStream client(server.port());
    ASSERT_NE(client.stream, nullptr);
    const Bytes packets[] = {{2, 0}, {2, 3, 23, 1, 2}, {0xAD, 0}};
    for (const Bytes& packet : packets)
        ASSERT_EQ(aStream_Write(client.stream, packet.data(), packet.size()), aErrNone);
    for (const Bytes& packet : packets) {
        bool ok = false;
        EXPECT_EQ(server.receive(ok), packet);
        ASSERT_TRUE(ok);
    }
    // A reply, then a pool of two packets in one frame: the reader sees one byte sequence.
    server.send({2, 2, 0x17, 0x01});
    server.send({2, 1, 9, 4, 1, 7});
    EXPECT_EQ(readBytes(client.stream, 10), (Bytes{2, 2, 0x17, 0x01, 2, 1, 9, 4, 1, 7}));
}

// The rest of a frame the reader took is there to take without the socket; a frame still in
// the socket is not taken so, though it has come.
TEST(ZeroMQClientStream, BufferedReadsTakeTheRestOfTheFrameBeingRead)
{
    RouterPeer server;
    ClientStream client(server.port());
    ASSERT_NO_FATAL_FAILURE(sayHello(server, client));
    server.send({2, 3, 23, 1, 2});
    server.send({4, 1, 0x55});
    uint8_t byte = 0;
    ASSERT_EQ(aStream_ReadWithin(client.stream, &byte, 5000), aErrNone);
    Bytes got{byte};
    while (aStream_ReadBuffered(client.stream, &byte) == aErrNone)
        got.push_back(byte);
    EXPECT_EQ(got, (Bytes{2, 3, 23, 1, 2}));
    EXPECT_EQ(aStream_ReadBuffered(client.stream, &byte), aErrNotReady);
    EXPECT_EQ(readBytes(client.stream, 3), (Bytes{4, 1, 0x55}));
}

// The server's empty frame says that the module's link is lost: one read reports it, and
// the frames after it are read as before.
TEST(ZeroMQClientStream, AnEmptyFrameReportsTheLostModuleOnceAndTheNextIsRead)
{
    RouterPeer server;
    ClientStream client(server.port());
    ASSERT_NO_FATAL_FAILURE(sayHello(server, client));
    server.send({});
    server.send({4, 1, 0x55});
    uint8_t byte = 0;
    aErr err = aErrNotReady;
    for (int quiet = 0; err == aErrNotReady && quiet < 10; ++quiet)
        err = aStream_Read(client.stream, &byte, 1);
    EXPECT_EQ(err, aErrConnection);
    EXPECT_EQ(readBytes(client.stream, 3), (Bytes{4, 1, 0x55}));
}

TEST(ZeroMQClientStream, AQuietServerGivesNotReadyAfterTheBoundedWait)
{
    RouterPeer server;
    ClientStream client(server.port());
    uint8_t byte = 0;
    const uint32_t started = aTime_GetMSTicks();
    EXPECT_EQ(aStream_Read(client.stream, &byte, 1), aErrNotReady);
    EXPECT_GE(aTime_GetMSTicks() - started, 900u);
}

// A stop interrupts a read that waits for the server, rather than sitting out its time-out;
// a caller's bounded read keeps its own bound.
TEST(ZeroMQClientStream, AnInterruptEndsAWaitingReadAndABoundedReadKeepsItsBound)
{
    RouterPeer server;
    ClientStream client(server.port());
    hxtest::expectInterruptEndsAWaitingRead(client.stream);
    const Bytes hello{2, 0};
    ASSERT_EQ(aStream_Write(client.stream, hello.data(), hello.size()), aErrNone);
    bool ok = false;
    server.receive(ok);
    ASSERT_TRUE(ok);
    hxtest::expectReadWithinKeepsItsBound(client.stream, 4, [&] { server.send({4}); });
}

// One thread writes while another reads what the server echoes: every frame comes back in
// order, and no read sits out its time-out while a frame waits (a write may see the socket's
// news before the waiting reader does, and must then wake it). A read that gave up is told
// apart by what follows at once: a frame already there was missed by the wait; nothing there
// means the frame was still on its way (the thread checker, handling a report on the messaging
// library's I/O thread, holds that thread for about a second, and a loaded machine can hold any
// thread as long): tolerated a couple of times, a missed frame never.
TEST(ZeroMQClientStream, AReaderAndAWriterOnTwoThreadsLoseNoFrameAndNoTime)
{
    RouterPeer server;
    ClientStream client(server.port());
    constexpr int kFrames = 3000;
    constexpr int kTransitStallsTolerated = 2;
    std::thread echo([&] {
        for (int i = 0; i < kFrames; ++i) {
            bool ok = false;
            Bytes frame = server.receive(ok);
            if (!ok)
                return;
            server.send(frame);
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const Bytes packet{2, 2, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            aStream_Write(client.stream, packet.data(), packet.size());
        }
    });
    int missed = 0, inTransit = 0, wrong = 0, read = 0;
    while (read < kFrames && inTransit <= kTransitStallsTolerated) {
        uint8_t packet[4] = {};
        aErr err = aStream_Read(client.stream, packet, sizeof packet);
        if (err == aErrNotReady) {
            err = aStream_ReadWithin(client.stream, packet, 0);
            if (err == aErrNotReady) {
                ++inTransit;
                continue;
            }
            ++missed;
            if (err == aErrNone)
                err = aStream_Read(client.stream, packet + 1, sizeof packet - 1);
        }
        ASSERT_EQ(err, aErrNone);
        wrong += packet[2] != static_cast<uint8_t>(read) || packet[3] != static_cast<uint8_t>(read >> 8);
        ++read;
    }
    writer.join();
    echo.join();
    EXPECT_EQ(missed, 0) << "reads that sat out their time-out while a frame waited";
    EXPECT_LE(inTransit, kTransitStallsTolerated);
    EXPECT_EQ(read, kFrames);
    EXPECT_EQ(wrong, 0);
}

TEST(ZeroMQClientStream, SingleBytesCannotBeWritten)
{
    RouterPeer server;
    ClientStream client(server.port());
    const uint8_t byte = 2;
    EXPECT_EQ(aStream_Write(client.stream, &byte, 1), aErrUnimplemented);
}

TEST(ZeroMQClientStream, CreationFailuresAreReported)
{
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateClient(loopback(), 1, nullptr), aErrParam);
    // A port nobody listens on: the previous peer's port, closed again.
    uint16_t closedPort;
    {
        RouterPeer gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(aStream_CreateClient(loopback(), closedPort, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
}

// A program that lets the messaging library catch Ctrl+C still stops on it: the stream's
// reader passes the interrupt on to the process.
TEST(ZeroMQClientStreamDeathTest, AnInterruptSeenByTheReaderReachesTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RouterPeer server;
            ClientStream client(server.port());
            // As the library's own signal handler would, from another thread.
            __atomic_store_n(&zsys_interrupted, 1, __ATOMIC_RELEASE);
            uint8_t byte = 0;
            for (int i = 0; i < 10; ++i)
                aStream_Read(client.stream, &byte, 1);
            _exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
}

}  // namespace
