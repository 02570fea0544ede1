/*
 * Serves a simulated module over ZeroMQ through a ROUTER socket bound on TCP. One loop thread owns
 * that socket and polls both the socket and an eventfd. Each incoming message, a client identity
 * followed by one packet image, is checked and passed to the module. Answers written on the loop
 * thread during that parse go to the asking client only. Answers from other threads wait in
 * outbox_ until the eventfd wakes the loop, which then sends each of them to every client seen so
 * far. Port 0 binds any free port, and its number is read back.
 */
#include "SimZmqTransport.h"

#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

namespace halcyonix_sim {

namespace {

constexpr long kPollMs = 100;  // how soon the loop notices that it shall end
// An image is two header bytes, the first passed on as the packet's first field and the second its
// data length, followed by at most kMaxPacketData bytes of data.
constexpr std::size_t kMaxImage = kMaxPacketData + 2;

// The receive does not block. When no part arrives, the bytes come back empty, and the caller uses
// `more` to learn whether another part follows.
std::vector<uint8_t> receivePart(void* socket, bool& more)
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    std::vector<uint8_t> bytes;
    if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0) {
        auto* data = static_cast<uint8_t*>(zmq_msg_data(&part));
        bytes.assign(data, data + zmq_msg_size(&part));
    }
    more = zmq_msg_more(&part);
    zmq_msg_close(&part);
    return bytes;
}

uint16_t boundPort(void* socket)
{
    char endpoint[128] = {};
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    const char* colon = std::strrchr(endpoint, ':');
    return colon ? static_cast<uint16_t>(std::atoi(colon + 1)) : 0;
}

}  // namespace

SimZmqTransport::SimZmqTransport(SimModule& module, uint16_t port, uint32_t host)
    : SimRawTransport(module), host_(host)
{
    context_ = zmq_ctx_new();
    router_ = context_ ? zmq_socket(context_, ZMQ_ROUTER) : nullptr;
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // With a linger of zero, closing the socket drops unsent messages, so zmq_ctx_term in the
    // destructor does not wait for them.
    int linger = 0;
    const std::string endpoint = "tcp://" + dottedAddress(host_) + ":" + (port ? std::to_string(port) : std::string("*"));
    if (!router_ || wakeFd_ < 0 || zmq_setsockopt(router_, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_bind(router_, endpoint.c_str()) != 0) {
        // The error text is taken before the cleanup calls below can change the error number.
        const std::string why = zmq_strerror(zmq_errno());
        if (router_)
            zmq_close(router_);
        if (context_)
            zmq_ctx_term(context_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        throw std::runtime_error("cannot bind " + endpoint + ": " + why);
    }
    port_ = boundPort(router_);
    thread_ = std::thread([this] { loop(); });
}

SimZmqTransport::~SimZmqTransport()
{
    detachModule();
    // The loop sees running_ cleared within kPollMs, because each poll times out after that long.
    running_ = false;
    thread_.join();
    zmq_close(router_);
    zmq_ctx_term(context_);
    ::close(wakeFd_);
}

std::string SimZmqTransport::describe() const
{
    return "zmq " + dottedAddress(host_) + " " + std::to_string(port_);
}

void SimZmqTransport::loop()
{
    loopThread_ = std::this_thread::get_id();
    while (running_) {
        zmq_pollitem_t items[2] = {{router_, 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, kPollMs) <= 0)
            continue;
        if (items[0].revents & ZMQ_POLLIN)
            receiveFrom();
        if (items[1].revents & ZMQ_POLLIN)
            sendQueued();
    }
}

// One message: the client's identity, then one packet image. Anything else is dropped.
void SimZmqTransport::receiveFrom()
{
    bool more = false;
    Identity client = receivePart(router_, more);
    std::vector<uint8_t> image;
    // The message is whole only if the identity was followed by exactly one more part; any further
    // part marks it bad.
    bool whole = more;
    if (more)
        image = receivePart(router_, more);
    while (more) {  // extra parts: not a packet
        whole = false;
        receivePart(router_, more);
    }
    // For example, {0x05, 3, a, b, c} has size 5 and length byte 3, so it passes; {0x05, 4, a, b,
    // c} is dropped and counted in badFrames_.
    if (!whole || image.size() < 2 || image.size() > kMaxImage || image[1] != image.size() - 2) {
        ++badFrames_;
        return;
    }
    clients_.insert(client);
    // While the module parses, asker_ names this client, so writeWire on this thread answers it
    // directly; the identity is cleared afterwards.
    asker_ = client;
    module().receive(SimPacket{image[0], std::vector<uint8_t>(image.begin() + 2, image.end())});
    asker_.clear();
}

void SimZmqTransport::sendTo(const Identity& client, const std::vector<uint8_t>& bytes)
{
    // A client that has gone is skipped: a ROUTER drops what it cannot route.
    if (zmq_send(router_, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) == static_cast<int>(client.size()))
        zmq_send(router_, bytes.data(), bytes.size(), ZMQ_DONTWAIT);
}

void SimZmqTransport::sendQueued()
{
    uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
    std::deque<std::vector<uint8_t>> queued;
    {
        std::lock_guard lock(outboxMutex_);
        // Swapping lets the sends run without holding outboxMutex_, so writers on other threads
        // are not blocked by them.
        queued.swap(outbox_);
    }
    for (const std::vector<uint8_t>& bytes : queued)
        for (const Identity& client : clients_)
            sendTo(client, bytes);
}

void SimZmqTransport::writeWire(const std::vector<uint8_t>& bytes)
{
    // On the loop thread with no asker set, the answer still takes the outbox path and is sent on
    // a later pass.
    if (std::this_thread::get_id() == loopThread_ && !asker_.empty()) {
        sendTo(asker_, bytes);
        return;
    }
    // Another thread (heartbeats, the control channel): the loop owns the socket.
    {
        std::lock_guard lock(outboxMutex_);
        outbox_.push_back(bytes);
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace halcyonix_sim
