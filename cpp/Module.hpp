// One module: the Link that reaches it, its address on its bus and its model, and the module
// queries that are not entity operations.
#ifndef HALCYONIX_MODULE_HPP
#define HALCYONIX_MODULE_HPP

#include <atomic>
#include <cstdint>
#include <memory>

#include "Link.hpp"

namespace Voltaris::Halcyonix {

// Access values of Module::hasUEI.
inline constexpr uint8_t kUEIAccessAny = 0x00;
inline constexpr uint8_t kUEIAccessGet = 0x40;
inline constexpr uint8_t kUEIAccessSet = 0x80;

// One module, reached through the Link it owns. Threads: no lock of its own; the queries
// (getBuild, hasUEI, classQuantity, subClassQuantity, entityGroup, debug) may be made from
// several threads at once: a module's queries take turns on its link and each reply is matched
// on every field it echoes. Connecting, reconnecting and disconnecting may be called while
// other threads make requests: those requests are made on the old link or the new one, never
// on a link half changed, and fail (aErrConnection) while none is held. Each query waits at
// most 1000 ms for its reply; a connect waits for its link's changes as Link says.
class Module {
public:
    // Networking mode on: connecting adopts the address the module reports.
    explicit Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model = 0);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // aErrParam for serial number 0.
    aErr connect(linkType type, uint32_t serialNumber);
    // Serial number 0: the first module of this module's model.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    aErr connectFromSpec(const linkSpec& specifier);
    // Reaches this module through the link of the module that routes to it; networking mode
    // goes off, since the identification would answer with the router's address.
    aErr connectThroughLinkModule(Module* router);
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    linkStatus getStatus() const;

    Link* getLink();
    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool mode);
    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(const aEtherConfig& config);
    aErr getLinkSpecifier(linkSpec* specifier) const;
    // The link's packet log (Link::enablePacketLog); aErrConfiguration without a link.
    aErr enablePacketLog(const char* fileName);
    aErr disablePacketLog();

    aErr getBuild(uint32_t* build);
    // The module's own answer: aErrNone when it offers this UEI; access is kUEIAccess*.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t access);
    aErr classQuantity(uint8_t entityClass, uint8_t* quantity);
    aErr subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* quantity);
    aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* value);
    // Echo test of up to 27 bytes.
    aErr debug(const uint8_t* bytes, uint8_t length);

private:
    aErr autoNetwork();
    aErr query(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t expectedLength);
    aErr queryValue(const uint8_t* request, uint8_t length, uint8_t* value);

    std::unique_ptr<Link> link_;
    std::atomic<uint8_t> address_;
    std::atomic<bool> networkingMode_;
    uint8_t model_;
};

}  // namespace Voltaris::Halcyonix

#endif
