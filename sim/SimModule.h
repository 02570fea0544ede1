// One simulated module with running firmware, as the host sees it over its link: it answers
// synchronisation requests, sends heartbeats and checks their answers, records route requests,
// answers the module queries, the echo, the System entity's UEI gets and sets, the upgrade
// exchange of its resident loader (SimLoader.h), and any other entity from its generic entity
// store. It sends stream samples on its own while the host has enabled them (SimStreams.h).
// A transport hands it every packet it receives and sends what it answers (SimTransport.h). With modules attached to its I2C bus it is a router: packets for their
// addresses go to them, and their answers leave over its own link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimEntities.h"
#include "SimFactoryData.h"
#include "SimLoader.h"
#include "SimStoreRequests.h"
#include "SimStoreSlots.h"
#include "SimStreams.h"
#include "SimWire.h"

namespace halcyonix_sim {

class SimBusTransport;
class SimTransport;

struct ModuleConfig {
    uint32_t serialNumber = 0x40F5849A;
    uint8_t model = 4;
    uint8_t address = 2;
    uint8_t router = 0;
    uint32_t version = 0x2F020C01;  // 2.12.1 in the current packed layout
    uint32_t build = 1234;
    uint32_t protocolFeatures = 0;
    std::string name = "Simulated module";
    uint32_t heartbeatIntervalMs = 0;  // 0: no heartbeats
};

struct HeartbeatCounts {
    unsigned sent = 0;
    unsigned answered = 0;  // answers with the expected value
    unsigned wrong = 0;     // answers with another value, or with none outstanding
};

class SimModule {
public:
    using Sender = std::function<void(const SimPacket&)>;
    // Takes the module's link down (false) or brings it back (true): what a restart does to
    // it. Transports without such a thing leave it unset; the module then only falls silent.
    using LinkSwitch = std::function<void(bool up)>;

    explicit SimModule(ModuleConfig config = {});
    ~SimModule();
    SimModule(const SimModule&) = delete;
    SimModule& operator=(const SimModule&) = delete;

    // Where answers and heartbeats go; set by the transport before it delivers packets.
    void setSender(Sender sender);
    void setLinkSwitch(LinkSwitch linkSwitch);
    // Heartbeats go out only while a host is attached.
    void setAttached(bool attached);

    void receive(const SimPacket& packet);

    // Live changes (the control channel).
    void setHeartbeatInterval(uint32_t ms);
    void setAddress(uint8_t address);
    // The next `count` synchronisation answers alternate between `other` and the module's own
    // address, so that the host never sees two equal answers in a row.
    void alternateSyncAnswers(uint8_t other, unsigned count);
    void sendHeartbeat(uint8_t direction);
    void send(const SimPacket& packet);

    // What it saw.
    std::vector<int> routeRequests() const;
    HeartbeatCounts heartbeats() const;
    unsigned syncRequests() const;
    std::vector<SimPacket> received() const;  // the newest 1000, oldest first
    void clearRecords();
    ModuleConfig config() const;
    // Every entity class's options beyond the System entity's own.
    EntityStore& entities() { return entities_; }
    StoreSlots& storeSlots() { return storeSlots_; }
    FactoryData& factoryData() { return factoryData_; }
    EntityStoreRequests& entityStoreRequests() { return entityStoreRequests_; }
    SimLoader& loader() { return loader_; }
    MemoryRanges flashRanges() const { return loader_.flashRanges(); }
    StreamControl& streams() { return streams_; }
    // Sends the sample when an enabled key covers it, or regardless when `force`d; true when sent.
    bool sendSample(const StreamSample& sample, bool force);
    // From now on the sample goes out every `period` (while enabled), its value one more each
    // time one is sent; a period of 0 stops it. Replaces the one before.
    void streamEvery(std::chrono::milliseconds period, StreamSample sample);
    // Sends `count` 32-bit samples of the key, values 0 to count - 1, back to back while an
    // enabled key covers them; the number sent.
    unsigned streamBurst(unsigned count, StreamSample key);
    // False while it restarts: it neither hears nor sends anything.
    bool reachable() const;
    // Restarts now, as after a power cycle: off its link for `duration`, then back running
    // whatever the flash holds, its loader's block, chunk and sum lost.
    void powerCycle(std::chrono::milliseconds duration);
    // Runs `action` just before the module handles its `count`th upgrade request from now (1:
    // the next one), so that a fault strikes at a chosen point of a transfer. Several may be
    // armed at once; a request that finds the module restarted by one is not heard.
    void armUpgradeTrigger(unsigned count, std::function<void()> action);
    void disarmUpgradeTriggers();
    unsigned armedUpgradeTriggers() const;

    // Puts `module` on this module's I2C bus at the module's own address (which must be free);
    // from then on this module routes for it. A module leaves the bus when either of the two
    // is destroyed. Throws std::invalid_argument for an address already in use, or a module
    // already on a bus.
    void attachBusModule(SimModule& module);
    // Whether the command byte addresses an entity class (a UEI) rather than a link or module
    // service.
    static bool isEntityCommand(uint8_t command);
    // The transport of the bus module at `address`, for its control channel; null when none.
    SimTransport* busModule(uint8_t address);
    // Every bus address an I2C transaction named, in order.
    std::vector<int> i2cProbes() const;
    // The route-to-me values set on the System entity, in order.
    std::vector<int> routeToMeRequests() const;

private:
    enum class Outage { none, restartOwn, restartDefault, reboot };

    void heartbeatLoop();
    void streamLoop();
    void outageLoop();
    bool recordIncoming(const SimPacket& packet);
    bool handleLinkPacket(const SimPacket& packet);
    void answerSync();
    void upgrade(const SimPacket& packet);
    void runDueUpgradeTriggers();
    void beginOutage(Outage outage, std::chrono::milliseconds duration);
    void comeBack(Outage outage);
    void sendLoadReply();
    bool routeToBus(const SimPacket& packet);
    void answerI2C(const SimPacket& packet);
    SimBusTransport* busTransportAt(uint8_t address);
    void forgetRouter();
    void leaveBus(SimModule& module);
    std::vector<SimPacket> answer(const SimPacket& packet);
    std::vector<SimPacket> answerQuery(const SimPacket& packet);
    std::vector<SimPacket> answerSystem(const SimPacket& packet);
    std::vector<SimPacket> answerEntity(const SimPacket& packet);
    bool offersUei(uint8_t command, uint8_t option, uint8_t index, uint8_t access) const;
    SimPacket reply(std::vector<uint8_t> data) const;
    std::vector<SimPacket> replies(std::vector<std::vector<uint8_t>> data) const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ModuleConfig config_;
    Sender sender_;
    bool attached_ = false;
    bool ending_ = false;
    std::vector<int> routes_;
    HeartbeatCounts heartbeats_;
    std::deque<uint8_t> expectedAnswers_;
    unsigned syncRequests_ = 0;
    uint8_t alternateAddress_ = 0;
    unsigned alternateLeft_ = 0;
    bool alternateNext_ = false;
    uint8_t nextHeartbeat_ = 0;
    std::deque<SimPacket> received_;
    std::string pendingName_;  // a name set still arriving
    EntityStore entities_;
    StoreSlots storeSlots_;
    FactoryData factoryData_;
    EntityStoreRequests entityStoreRequests_;
    std::vector<int> routeToMe_;
    std::vector<int> i2cProbes_;
    SimLoader loader_;
    const uint32_t ownSerialNumber_;
    // A restart in progress: unreachable until `comebackAt_` (none while it takes the link down).
    bool offline_ = false;
    Outage outage_ = Outage::none;
    std::optional<std::chrono::steady_clock::time_point> comebackAt_;
    // A restarted loader reports its start once a host is back with it.
    bool loadReplyPending_ = false;
    std::condition_variable outageChanged_;
    std::mutex sendMutex_;
    struct UpgradeTrigger {
        unsigned requestsLeft;
        std::function<void()> action;
    };
    mutable std::mutex triggerMutex_;
    std::vector<UpgradeTrigger> upgradeTriggers_;
    std::mutex linkSwitchMutex_;
    LinkSwitch linkSwitch_;
    // The modules on its bus (guarded by busMutex_, held while a packet is handed to one), and
    // the router it sits behind.
    std::mutex busMutex_;
    std::vector<std::unique_ptr<SimBusTransport>> bus_;
    SimModule* router_ = nullptr;
    StreamControl streams_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // The periodic sample (guarded by mutex_); a new one bumps the generation, so that a sample
    // in flight does not count up its successor.
    struct PeriodicSample {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        StreamSample sample;
    };
    std::optional<PeriodicSample> periodic_;
    unsigned periodicGeneration_ = 0;
    std::condition_variable periodicChanged_;
    std::thread heartbeatThread_;
    std::thread outageThread_;
    std::thread streamThread_;
};

}  // namespace halcyonix_sim
