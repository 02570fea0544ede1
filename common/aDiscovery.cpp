// Link specifiers, USB enumeration, the first-generation multicast query, and the look-ups built
// on discovery. Beacon discovery (types 4 to 7) is in aDiscovery_Beacon.cpp.
#include "aDiscovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "aDiscoveryAnswers.h"
#include "aTime.h"
#include "aUSBBackend.h"
#include "aUdp.h"

namespace {

constexpr uint32_t kQueryGroup = 0x020202E8;  // 232.2.2.2 as it lies in memory
constexpr uint16_t kQueryPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr uint32_t kReplyWindowMs = 2000;
constexpr size_t kQuerySize = 16;
// Replies arrive within the window of the one before; a peer that never stops answering must
// not hold discovery for ever.
constexpr uint32_t kReplyReadingLimitMs = 30000;

// A discovery that waits longer than one whole discovery of another process could take has
// waited enough: it goes on without the lock.
constexpr uint32_t kLockWaitMs = kReplyReadingLimitMs + 2 * kReplyWindowMs;
constexpr uint32_t kLockPollMs = 20;

std::atomic<aDiscoveryDiagnosticProc> gDiagnostic{nullptr};

void sDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sDiagnostic(const char* format, ...) {
    const aDiscoveryDiagnosticProc handler = gDiagnostic;
    if (!handler) return;
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    handler(aDISCOVERY_DIAGNOSTIC_MASK, line);
}

// Reports one module; true when discovery should go on. `count` rises when the callback set
// its found flag.
bool sReport(const linkSpec& specifier, aDiscoveryModuleFoundProc callback, void* reference, uint8_t& count) {
    bool found = false;
    const bool goOn = callback(&specifier, &found, reference);
    if (found) ++count;
    return goOn;
}

uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference) {
    std::vector<aUSBDeviceInfo> modules;
    std::vector<aPlatform::UsbDeviceDescription> denied;
    try {
        if (!aPlatform::usbListModules(modules, &denied)) return 0;
    } catch (...) {
        return 0;
    }
    for (const aPlatform::UsbDeviceDescription& device : denied)
        sDiagnostic("USB module on bus %03u address %03u skipped: it could not be opened to read its serial "
                    "number; the udev rules (60-voltaris-modules.rules) give access\n",
                    device.bus, device.address);
    uint8_t count = 0;
    for (const aUSBDeviceInfo& module : modules) {
        linkSpec specifier{};
        specifier.type = USB;
        specifier.serialNumber = module.serialNumber;
        specifier.model = module.model;
        specifier.t.usb.usbId = module.serialNumber;
        if (!sReport(specifier, callback, reference, count)) break;
    }
    return count;
}

// The reply socket, bound before any query goes out so that no early reply is lost; -1 when it
// cannot be had (queries are still sent).
int sOpenReplySocket(uint32_t interface) {
    const int socket = aPlatform::udpOpen();
    if (socket < 0) return -1;
    const uint32_t bindAddress = interface == aPlatform::kLoopbackAddress ? 0 : interface;
    if (aPlatform::udpSetReuse(socket, true, false) && aPlatform::udpBind(socket, bindAddress, kReplyPort))
        return socket;
    aPlatform::udpClose(socket);
    return -1;
}

bool sSendQuery(uint32_t throughAddress) {
    const int socket = aPlatform::udpOpen();
    if (socket < 0) return false;
    uint8_t query[kQuerySize] = {1};
    const bool sent = aPlatform::udpSetReuse(socket, true, false) &&
                      aPlatform::udpSetMulticastInterface(socket, throughAddress) &&
                      aPlatform::udpSendTo(socket, query, sizeof query, kQueryGroup, kQueryPort) ==
                          static_cast<long>(sizeof query);
    aPlatform::udpClose(socket);
    return sent;
}

// The number of queries sent: once through a given interface, or once through every address of
// the machine but loopback (the default interface when the table cannot be read).
unsigned sSendQueries(uint32_t interface) {
    if (interface != aPlatform::kLoopbackAddress) return sSendQuery(interface) ? 1 : 0;
    std::vector<uint32_t> addresses;
    if (!aPlatform::ipv4Addresses(addresses)) return sSendQuery(0) ? 1 : 0;
    unsigned sent = 0;
    for (uint32_t address : addresses)
        if (address != 0 && address != aPlatform::kLoopbackAddress && sSendQuery(address)) ++sent;
    return sent;
}

// Replies come back to one fixed port, and a unicast reply reaches only one of the sockets
// bound to it: two processes discovering at once would each miss modules. Discoveries of one
// network namespace (where that port lives) take turns under a lock file; -1 when there is
// no lock to be had, and discovery goes on as before.
int sTakeDiscoveryTurn() {
    struct stat network {};
    if (::stat("/proc/self/ns/net", &network) != 0) network.st_ino = 0;
    const char* directory = std::getenv("TMPDIR");
    char path[512];
    std::snprintf(path, sizeof path, "%s/halcyonix-discovery-%lu.lock",
                  directory && *directory ? directory : "/tmp", static_cast<unsigned long>(network.st_ino));
    const int lock = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) return -1;
    const uint32_t start = aTime_GetMSTicks();
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || aTime_GetMSTicks() - start >= kLockWaitMs) {
            sDiagnostic("Discovery: going on without the discovery lock %s\n", path);
            ::close(lock);
            return -1;
        }
        aTime_MSSleep(kLockPollMs);
    }
    return lock;
}

// `settleMs`: the wait for a further reply once a module was found.
uint8_t sEnumerateTCPIPHeld(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface,
                            uint32_t settleMs) {
    const int replies = sOpenReplySocket(interface);
    const unsigned queries = sSendQueries(interface);
    uint8_t count = 0;
    const uint32_t start = aTime_GetMSTicks();
    bool goOn = replies >= 0 && queries > 0;
    while (goOn && aTime_GetMSTicks() - start < kReplyReadingLimitMs) {
        uint8_t reply[aDiscoveryAnswers::kQueryReplySize] = {};
        size_t length = 0;
        uint32_t sender = 0;
        if (aPlatform::udpReceive(replies, reply, sizeof reply, length, sender,
                                  count > 0 ? settleMs : kReplyWindowMs) != aPlatform::UdpReceive::Got)
            break;
        const linkSpec specifier = aDiscoveryAnswers::specOfQueryReply(reply, sender);
        // A reply too short to carry a serial number names no module.
        if (specifier.serialNumber != 0) goOn = sReport(specifier, callback, reference, count);
    }
    aPlatform::udpClose(replies);
    return count;
}

uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface,
                        uint32_t settleMs = kReplyWindowMs) {
    const int turn = sTakeDiscoveryTurn();
    const uint8_t count = sEnumerateTCPIPHeld(callback, reference, interface, settleMs);
    if (turn >= 0) ::close(turn);  // closing lets the next one in
    return count;
}

struct FindRequest {
    linkSpec* result;
    bool anySerialNumber;
};

bool sTakeMatch(const linkSpec* specifier, bool* found, void* reference) {
    auto* request = static_cast<FindRequest*>(reference);
    const bool matches = specifier->serialNumber != 0 &&
                         (request->anySerialNumber || specifier->serialNumber == request->result->serialNumber);
    if (!matches) return true;
    std::memcpy(request->result, specifier, sizeof *specifier);
    *found = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool anySerialNumber, uint32_t interface) {
    linkSpec* result = aLinkSpec_Create(type);
    if (!result) return nullptr;
    result->serialNumber = serialNumber;
    FindRequest request{result, anySerialNumber};
    if (aDiscovery_EnumerateModules(type, sTakeMatch, &request, interface) > 0) return result;
    aLinkSpec_Destroy(&result);
    return nullptr;
}

}  // namespace

namespace aDiscoveryAnswers {

static uint32_t sLittleEndian(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

linkSpec specOfQueryReply(const uint8_t (&reply)[kQueryReplySize], uint32_t sender) {
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.module = specifier.router = reply[1];
    specifier.t.ip.ipPort = sLittleEndian(reply + 2, 2);
    specifier.serialNumber = specifier.routerSerialNumber = sLittleEndian(reply + 4, 4);
    specifier.model = reply[12];
    specifier.t.ip.ipAddress = sender;
    return specifier;
}

}  // namespace aDiscoveryAnswers

extern "C" {

linkSpec* aLinkSpec_Create(linkType type) {
    auto* specifier = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (specifier) specifier->type = type;
    return specifier;
}

linkSpec* aLinkSpec_Copy(linkSpec specifier) {
    auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (copy) std::memcpy(copy, &specifier, sizeof specifier);
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** specifier) {
    if (!specifier || !*specifier) return aErrParam;
    std::free(*specifier);
    *specifier = nullptr;
    return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface) {
    if (!callback) return 0;
    switch (type) {
    case USB: return sEnumerateUSB(callback, reference);
    case TCPIP: return sEnumerateTCPIP(callback, reference, networkInterface);
    case AETHER:
    case 5:
    case 6:
    case 7: return aDiscovery_Enumerate_aEtherModules(callback, reference, networkInterface);
    default: return 0;
    }
}

uint8_t aDiscovery_EnumerateModulesSettling(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                            uint32_t networkInterface, uint32_t settleMs) {
    if (type != TCPIP || !callback) return aDiscovery_EnumerateModules(type, callback, reference, networkInterface);
    return sEnumerateTCPIP(callback, reference, networkInterface, std::min(settleMs, kReplyWindowMs));
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, true, networkInterface);
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, false, networkInterface);
}

void aDiscovery_SetDiagnosticHandler(aDiscoveryDiagnosticProc handler) { gDiagnostic = handler; }

}  // extern "C"
