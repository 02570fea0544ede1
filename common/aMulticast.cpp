// The exported multicast socket object.
#include "aMulticast.h"

#include <climits>
#include <new>

#include "aUdp.h"

namespace {

// Stamped into every handle at creation and cleared by aMulticast_Destroy; sValid refuses any
// handle whose check word differs, which is how the -2 results arise.
constexpr uint32_t kCheckWord = 0xDEAD;
constexpr uint32_t kReceiveTimeoutMs = 1000;

}  // namespace

struct aMulticast {
    uint32_t check;
    int socket;
    bool sendMode;
    uint32_t group;
    uint16_t port;
};

namespace {

bool sValid(const aMulticast* handle) { return handle && handle->check == kCheckWord; }

// The steps run in order and stop at the first failure. A sending socket skips the bind, so only a
// receiving one is bound to the port, on address 0. A TTL of 1 keeps datagrams on the local
// segment, and loop-back lets receivers on this machine hear its senders.
bool sSetUp(int socket, uint32_t interface, uint32_t group, uint16_t port, bool sendMode) {
    using namespace aPlatform;
    return udpSetReuse(socket, false, false) && (sendMode || udpBind(socket, 0, port)) &&
           udpJoinGroup(socket, group, interface) && udpSetMulticastInterface(socket, interface) &&
           udpSetMulticastTtlAndLoop(socket, 1, true) && udpSetReceiveTimeout(socket, kReceiveTimeoutMs);
}

}  // namespace

extern "C" {

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sendMode) {
    // 0 selects loopback both for joining the group and as the outgoing multicast interface.
    const uint32_t interface = networkInterface == 0 ? aPlatform::kLoopbackAddress : networkInterface;
    const int socket = aPlatform::udpOpen();
    if (socket < 0) return nullptr;
    if (!sSetUp(socket, interface, group, port, sendMode)) {
        aPlatform::udpClose(socket);
        return nullptr;
    }
    // Each failure path closes the socket opened above, so a NULL result leaves no socket open.
    auto* handle = new (std::nothrow) aMulticast{kCheckWord, socket, sendMode, group, port};
    if (!handle) aPlatform::udpClose(socket);
    return handle;
}

int aMulticast_Send(aMulticast* handle, const void* data, size_t length) {
    if (!sValid(handle)) return -2;
    if (!handle->sendMode) return -3;
    // A NULL data pointer is accepted only for an empty datagram. Lengths above INT_MAX are
    // refused because the count is returned as an int.
    if ((!data && length > 0) || length > INT_MAX) return -1;
    return static_cast<int>(aPlatform::udpSendTo(handle->socket, data, length, handle->group, handle->port));
}

int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size) {
    if (!sValid(handle)) return -2;
    if (handle->sendMode) return -3;
    if (!buffer || size > INT_MAX) return -1;
    return static_cast<int>(aPlatform::udpReceiveBlocking(handle->socket, buffer, size));
}

// The check word is cleared before the free so that sValid fails on the record. The caller's
// pointer is nulled, so a second Destroy through it returns -2.
int aMulticast_Destroy(aMulticast** handle) {
    if (!handle || !sValid(*handle)) return -2;
    aPlatform::udpClose((*handle)->socket);
    (*handle)->check = 0;
    delete *handle;
    *handle = nullptr;
    return 0;
}

}  // extern "C"
