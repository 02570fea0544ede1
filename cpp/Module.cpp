// The Module object: connecting its link, auto-networking and the module queries.
#include "Module.hpp"

#include <cstring>

#include "ModuleErrorCode.h"
#include "aTime.h"

namespace Voltaris::Halcyonix {

namespace {

constexpr uint8_t kQueryCommand = 73;
constexpr uint8_t kQueryBuild = 0xFF;
constexpr uint8_t kQueryUEI = 1;
constexpr uint8_t kQueryClassQuantity = 4;
constexpr uint8_t kQuerySubClassQuantity = 5;
constexpr uint8_t kQueryEntityGroup = 6;
constexpr uint8_t kEchoCommand = 23;
constexpr int kIdentifyAttempts = 4;
constexpr uint32_t kIdentifyRetryMs = 5;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(std::make_unique<Link>("Link")), address_(address), networkingMode_(networkingMode), model_(model) {}

Module::~Module() = default;

// Returns aErrNone without asking the link when networking mode is off or there is no link. It
// retries only while the link answers aErrNotReady; any other result ends the loop at once. After
// four not-ready answers (about 20 ms of sleeps) it returns aErrNotReady and leaves the address
// alone.
aErr Module::autoNetwork() {
    if (!networkingMode_ || !link_) return aErrNone;
    uint8_t reported = 0;
    aErr err = aErrNotReady;
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        err = link_->getModuleAddress(&reported);
        if (err != aErrNotReady) break;
        aTime_MSSleep(kIdentifyRetryMs);
    }
    // A reported address of zero keeps the address the module was built with.
    if (err == aErrNone && reported != 0) address_ = reported;
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Only this entry point rejects a zero serial number; discoverAndConnect passes it on to the
    // link.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link_) return aErrInitialization;
    aErr err = link_->discoverAndConnect(type, serialNumber, model_);
    // An autoNetwork failure is returned even though the link itself is already connected.
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectFromSpec(const linkSpec& specifier) {
    if (!link_) return aErrInitialization;
    // A connected link is refused, so the specifier of a live link is never replaced.
    if (link_->isConnected()) return aErrBusy;
    aErr err = link_->setLinkSpecifier(specifier);
    if (err == aErrNone) err = link_->connect();
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (!link_) return aErrInitialization;
    // Already connected counts as success, and the router is not consulted.
    if (link_->isConnected()) return aErrNone;
    if (!router || !router->link_) return aErrInitialization;
    linkSpec specifier;
    aEtherConfig config;
    if (aErr err = router->link_->getLinkSpecifier(&specifier)) return err;
    if (aErr err = router->link_->getConfig(&config)) return err;
    // The router's config is copied before the specifier is set, so this link shares its
    // sharing-server settings.
    if (aErr err = link_->setConfig(config)) return err;
    if (config.enabled) {
        // The router's link sits behind a sharing server: reach it there.
        specifier.type = AETHER;
        specifier.t.ip.ipAddress = config.networkInterface;
        specifier.t.ip.ipPort = config.assignedPort;
    }
    if (aErr err = link_->setLinkSpecifier(specifier)) return err;
    aErr err = link_->connectThroughLinkModule(*router->link_);
    // With networking mode off, later reconnects skip autoNetwork and keep the current address.
    if (err == aErrNone) networkingMode_ = false;
    return err;
}

aErr Module::reconnect() {
    if (!link_) return aErrInitialization;
    // Reconnects with whatever specifier the link already holds.
    aErr err = link_->connect();
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::disconnect() {
    if (!link_) return aErrInitialization;
    return link_->disconnect();
}

bool Module::isConnected() const {
    return link_ && link_->isConnected();
}

linkStatus Module::getStatus() const {
    return link_ ? link_->getStatus() : linkError;
}

Link* Module::getLink() {
    return link_.get();
}

uint8_t Module::getModuleAddress() const {
    return address_;
}

void Module::setModuleAddress(uint8_t address) {
    address_ = address;
}

void Module::setNetworkingMode(bool mode) {
    networkingMode_ = mode;
}

aErr Module::getConfig(aEtherConfig* config) const {
    if (!config) return aErrParam;
    // The null check comes first, so a null config gives aErrParam even without a link.
    return link_ ? link_->getConfig(config) : aErrNotReady;
}

aErr Module::setConfig(const aEtherConfig& config) {
    return link_ ? link_->setConfig(config) : aErrNotReady;
}

aErr Module::getLinkSpecifier(linkSpec* specifier) const {
    return link_ ? link_->getLinkSpecifier(specifier) : aErrNotReady;
}

aErr Module::enablePacketLog(const char* fileName) {
    return link_ ? link_->enablePacketLog(fileName) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    return link_ ? link_->disablePacketLog() : aErrConfiguration;
}

// One module query: sends the request and takes the reply that starts with the query command;
// aErrUnknown unless it has the expected length and echoes the request's fields.
aErr Module::query(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t expectedLength) {
    if (!isConnected()) return aErrConnection;
    // The reply echoes the request's fields: matched on all of them, queries of another kind or
    // for another entity cannot pass for it.
    uint8_t echoed = expectedLength - 1 < length ? static_cast<uint8_t>(expectedLength - 1) : length;
    uint8_t replyLength = 0;
    // The count passed is how many leading request bytes the reply must repeat. For example,
    // hasUEI sends 6 bytes and expects 6, so 5 are matched and reply[5] is left for the answer.
    // queryValue with a 3-byte request expects 4, so all 3 are matched.
    if (aErr err = link_->requestPacket(address_, request, length, echoed, &replyLength, reply)) return err;
    // A reply of any other length is aErrUnknown, even when the exchange itself succeeded.
    if (replyLength != expectedLength) return aErrUnknown;
    return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!link_) return aErrInitialization;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {kQueryCommand, kQueryBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // Both request bytes must be echoed, so the build reply is 2 echoed bytes plus a 4-byte value
    // read from reply + 2.
    if (aErr err = link_->requestPacket(address_, request, sizeof request, sizeof request, &length, reply)) return err;
    // A wrong length here is aErrSize, unlike the aErrUnknown that query returns.
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t access) {
    // Access must be one of the three known modes before anything is sent.
    if (access != kUEIAccessAny && access != kUEIAccessGet && access != kUEIAccessSet) return aErrParam;
    if (!link_) return aErrConnection;
    const uint8_t request[] = {kQueryCommand, kQueryUEI, command, option, index, access};
    uint8_t reply[aPACKET_MAX_DATA];
    if (aErr err = query(request, sizeof request, reply, 6)) return err;
    // The byte after the five echoed fields is the module's verdict. A clean exchange can still
    // return an error through moduleErrorCode.
    return moduleErrorCode(reply[5]);
}

// A query whose reply repeats the request and adds one byte, the value asked for.
aErr Module::queryValue(const uint8_t* request, uint8_t length, uint8_t* value) {
    if (!value) return aErrParam;
    *value = 0;
    if (!link_) return aErrConnection;
    uint8_t reply[aPACKET_MAX_DATA];
    // The answer is the one byte after the echo. For example, classQuantity sends 3 bytes, expects
    // 4 and reads reply[3].
    if (aErr err = query(request, length, reply, static_cast<uint8_t>(length + 1))) return err;
    *value = reply[length];
    return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* quantity) {
    const uint8_t request[] = {kQueryCommand, kQueryClassQuantity, entityClass};
    return queryValue(request, sizeof request, quantity);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* quantity) {
    const uint8_t request[] = {kQueryCommand, kQuerySubClassQuantity, entityClass, index};
    return queryValue(request, sizeof request, quantity);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* value) {
    const uint8_t request[] = {kQueryCommand, kQueryEntityGroup, entityClass, index};
    return queryValue(request, sizeof request, value);
}

aErr Module::debug(const uint8_t* bytes, uint8_t length) {
    if (!link_) return aErrConnection;
    // One byte is kept for the echo command, so the payload is at most aPACKET_MAX_DATA - 1 bytes.
    // A null payload is accepted only with zero length.
    if (length > aPACKET_MAX_DATA - 1 || (length && !bytes)) return aErrParam;
    uint8_t request[aPACKET_MAX_DATA] = {kEchoCommand};
    if (length) std::memcpy(request + 1, bytes, length);
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // Only the command byte is matched by the link; the payload is checked below.
    if (aErr err = link_->requestPacket(address_, request, static_cast<uint8_t>(length + 1), 1, &replyLength, reply))
        return err;
    // A reply that differs in length or in any payload byte is aErrIO.
    if (replyLength != length + 1 || (length && std::memcmp(reply + 1, bytes, length) != 0)) return aErrIO;
    return aErrNone;
}

}  // namespace Voltaris::Halcyonix
