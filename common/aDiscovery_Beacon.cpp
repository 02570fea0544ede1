// Beacon discovery of network modules and link servers, the machine's IPv4 interfaces, and the
// process-wide beacon interface with its lock.
#include "aDiscovery.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aBeacon.h"
#include "aDiscoveryAnswers.h"
#include "aUdp.h"
#include "aZmq.h"

namespace {

using aPlatform::kBeaconPort;
using aPlatform::kPublishIntervalMs;
constexpr uint32_t kAttemptMs = 100;
constexpr unsigned kLastAttemptIndex = 21;  // 22 attempts of 100 ms
constexpr size_t kInterfaceCapacity = 50;
constexpr size_t kAddressTextSize = 22;
using aPlatform::kDiscoveryRequest;

// Plain, not recursive: a discovery callback that started another discovery on the same thread
// would wait for ever, and that is the caller's fault to avoid.
std::mutex gInterfaceLock;
// The holder of the lock: a release from any other thread (one that never took it) is ignored
// rather than undoing someone else's hold.
std::atomic<std::thread::id> gInterfaceHolder;
std::string gBackupInterface;

void sTakeInterfaceLock() {
    gInterfaceLock.lock();
    gInterfaceHolder = std::this_thread::get_id();
}

bool sReleaseInterfaceLock() {
    if (gInterfaceHolder != std::this_thread::get_id()) return false;
    gInterfaceHolder = std::thread::id();
    gInterfaceLock.unlock();
    return true;
}

// The messaging library must not take the program's Ctrl+C for itself as a side effect of the
// interface setting: a console program has to stay interruptible.
void sPrepareMessaging() {
    static std::once_flag once;
    std::call_once(once, [] {
        aPlatform::zmqPrepare();
        gBackupInterface.reserve(100);
    });
}

bool sValidInterfaceText(const char* text) {
    uint32_t address = 0;
    return text && (std::strcmp(text, "") == 0 || std::strcmp(text, "*") == 0 || aPlatform::ipv4Parse(text, address));
}

const char* sCurrentInterface() {
    sPrepareMessaging();
    const char* text = zsys_interface();
    return text ? text : "";
}

bool sSameAnswer(const linkSpec& a, const linkSpec& b) {
    return a.type == b.type && a.serialNumber == b.serialNumber && a.t.ip.ipAddress == b.t.ip.ipAddress &&
           a.t.ip.ipPort == b.t.ip.ipPort;
}

// In local mode only answers that point at this machine count.
bool sLocalAnswer(const linkSpec& answer, const std::string& hostname) {
    uint32_t host = 0;
    return answer.t.ip.ipAddress == aPlatform::kLoopbackAddress ||
           (aPlatform::ipv4Parse(hostname, host) && answer.t.ip.ipAddress == host);
}

uint8_t sBeaconDiscovery(aDiscoveryModuleFoundProc callback, void* reference, bool localMode) {
    std::unique_ptr<aPlatform::Beacon> beacon;
    try {
        beacon = aPlatform::Beacon::configure(kBeaconPort, zsys_interface() ? zsys_interface() : "");
    } catch (...) {
    }
    if (!beacon) return 0;
    beacon->publish(aPlatform::Beacon::Bytes(kDiscoveryRequest, kDiscoveryRequest + std::strlen(kDiscoveryRequest)),
                    kPublishIntervalMs);
    beacon->subscribe({});
    std::vector<linkSpec> seen;
    uint8_t count = 0;
    bool goOn = true;
    for (unsigned attempt = 0; goOn && attempt <= kLastAttemptIndex; ++attempt) {
        std::string sender;
        aPlatform::Beacon::Bytes content;
        linkSpec answer;
        if (!beacon->receive(sender, content, kAttemptMs) ||
            !aDiscoveryAnswers::takeBeaconAnswer(content, localMode, beacon->hostname(), seen, answer))
            continue;
        bool found = false;
        goOn = callback(&answer, &found, reference);
        if (found) ++count;
    }
    beacon->silence();
    beacon->unsubscribe();
    return count;
}

}  // namespace

namespace aDiscoveryAnswers {

bool takeBeaconAnswer(const std::vector<uint8_t>& content, bool localMode, const std::string& hostname,
                      std::vector<linkSpec>& seen, linkSpec& answer) {
    if (content.size() != sizeof(linkSpec)) return false;
    std::memcpy(&answer, content.data(), sizeof answer);
    if (std::any_of(seen.begin(), seen.end(), [&](const linkSpec& old) { return sSameAnswer(old, answer); }))
        return false;
    if (localMode && !sLocalAnswer(answer, hostname)) return false;
    seen.push_back(answer);
    return true;
}

}  // namespace aDiscoveryAnswers

extern "C" {

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
    if (!callback) return 0;
    const bool localMode = networkInterface == 0 || networkInterface == aPlatform::kLoopbackAddress;
    uint32_t interfaces[kInterfaceCapacity];
    const bool anyInterface = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity) > 0;
    char text[kAddressTextSize] = "127.0.0.1";
    if (!localMode && anyInterface) aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text);
    // The discovery runs under the lock either way; only a setting actually changed is restored.
    const bool changed = zBeaconInterface_backupSetAndLock(text);
    if (!changed) zBeaconInterface_getAndLock();
    uint8_t count = 0;
    try {
        count = sBeaconDiscovery(callback, reference, localMode);
    } catch (...) {
        count = 0;  // a callback that threw, or memory ran out: the lock is released all the same
    }
    if (changed)
        zBeaconInterface_restoreAndUnlock();
    else
        zBeaconInterface_unlock();
    return count;
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    if (!addresses) return 0;
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    size_t stored = 0;
    for (const char* name = ziflist_first(list); name && stored < capacity; name = ziflist_next(list)) {
        uint32_t address = 0;
        const char* text = ziflist_address(list);
        if (text && aPlatform::ipv4Parse(text, address)) addresses[stored++] = address;
    }
    ziflist_destroy(&list);
    return stored;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (!buffer || size < kAddressTextSize) return 0;
    std::memset(buffer, 0, size);
    const std::string text = aPlatform::ipv4Text(address);
    if (text.empty() || text.size() >= size) return 0;
    std::memcpy(buffer, text.data(), text.size());
    return text.size();
}

const char* zBeaconInterface_get(void) { return sCurrentInterface(); }

const char* zBeaconInterface_getAndLock(void) {
    sTakeInterfaceLock();
    return sCurrentInterface();
}

const char* zBeaconInterface_getBackup(void) {
    sPrepareMessaging();
    return gBackupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
    sTakeInterfaceLock();
    return zBeaconInterface_getBackup();
}

bool zBeaconInterface_setAndLock(const char* text) {
    if (!sValidInterfaceText(text)) return false;
    sTakeInterfaceLock();
    sPrepareMessaging();
    zsys_set_interface(text);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!sValidInterfaceText(text)) return false;
    sTakeInterfaceLock();
    try {
        gBackupInterface = sCurrentInterface();
    } catch (...) {
        sReleaseInterfaceLock();
        return false;
    }
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    if (gInterfaceHolder != std::this_thread::get_id()) return;
    zsys_set_interface(gBackupInterface.c_str());
    sReleaseInterfaceLock();
}

void zBeaconInterface_unlock(void) { sReleaseInterfaceLock(); }

}  // extern "C"
