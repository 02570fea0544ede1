/*
 * Answers host packets for one simulated module and runs its three background threads: heartbeats,
 * periodic stream samples, and the return from restarts. receive drops incoming packets while the
 * module is offline and handles sync, route and heartbeat-answer packets. It forwards packets for
 * other addresses to modules on its I2C bus and hands the rest to the upgrade loader, the I2C
 * entity or answer. Most state sits under mutex_, while sends, the link switch, upgrade triggers
 * and the bus list each have their own mutex; the sender, the link switch and trigger actions run
 * with mutex_ released, and busMutex_ is taken before a member's mutex_. A restart takes the
 * module offline and switches its link down, and outageLoop brings it back once its time runs out.
 */
#include "SimModule.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>

#include "SimBusTransport.h"

namespace halcyonix_sim {

namespace {

constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr uint8_t kCmdEcho = 23;
constexpr uint8_t kCmdQuery = 73;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdStoreSlots = 4;
constexpr uint8_t kCmdI2C = 8;
constexpr uint8_t kI2CPullup = 1;      // the "address" byte of a pull-up request
constexpr uint8_t kErrBusSilent = 6;   // no module acknowledged on the bus (aErrIO)
constexpr uint8_t kErrShortRequest = 2;
constexpr uint8_t kUeiAccessAny = 0x00;
constexpr uint8_t kUeiAccessSet = 0x80;
constexpr uint8_t kUpgradeDataUei = 10;
constexpr uint32_t kFeaturePooledPackets = 0x80000000;
constexpr std::size_t kReceivedKept = 1000;
constexpr uint8_t kOffered = 0;


// Writes the low `width` bytes of value, most significant first: 0x1234 with width 4 gives 00 00
// 12 34, and with width 1 only 34.
void appendBig(std::vector<uint8_t>& bytes, uint32_t value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads `width` bytes from `from` as one big-endian number; the caller must make sure they exist,
// as answerSystem does by checking the request length first.
uint32_t readBig(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t width)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[from + i];
    return value;
}

// The value as a big-endian number of its own width, one more, wrapping round.
void countUp(std::vector<uint8_t>& value)
{
    // Adds one at the last byte and carries leftwards while a byte wraps to zero: 00 FF becomes 01
    // 00, and FF FF becomes 00 00.
    for (auto byte = value.rbegin(); byte != value.rend(); ++byte)
        if (++*byte != 0)
            break;
}

// The System entity's options this module knows: option code and value width in bytes.
int systemOptionWidth(uint8_t option)
{
    // A width of 0 marks an option this code does not handle itself; answerSystem passes those on
    // to the generic entity store.
    switch (option) {
    case 1: case 2: case 3: case 8: case 20: return 1;
    case 7: case 9: case 43: case 45: return 4;
    default: return 0;
    }
}

}  // namespace

// The kept copy of the serial number outlives later changes to config_.serialNumber, so a reboot
// or restartOwn can give it back. The threads start in the body, after every member they use has
// been constructed.
SimModule::SimModule(ModuleConfig config) : config_(std::move(config)), ownSerialNumber_(config_.serialNumber)
{
    heartbeatThread_ = std::thread([this] { heartbeatLoop(); });
    outageThread_ = std::thread([this] { outageLoop(); });
    streamThread_ = std::thread([this] { streamLoop(); });
}

SimModule::~SimModule()
{
    // Off its router's bus first, so that nothing more is handed to it; then its own bus
    // modules lose their router.
    SimModule* router;
    {
        std::lock_guard lock(mutex_);
        router = router_;
    }
    if (router)
        router->leaveBus(*this);
    // The bus list is swapped out under busMutex_, each member is told to forget this router, and
    // the transports are destroyed only after the lock is released.
    std::vector<std::unique_ptr<SimBusTransport>> bus;
    {
        std::lock_guard lock(busMutex_);
        bus.swap(bus_);
    }
    for (const auto& member : bus)
        member->module().forgetRouter();
    bus.clear();
    {
        std::lock_guard lock(mutex_);
        // ending_ is set only after the bus is gone; each loop rechecks it under mutex_ after its
        // wait, so the three notifications let them all end before the joins.
        ending_ = true;
    }
    wake_.notify_all();
    outageChanged_.notify_all();
    periodicChanged_.notify_all();
    heartbeatThread_.join();
    outageThread_.join();
    streamThread_.join();
}

void SimModule::setSender(Sender sender)
{
    std::lock_guard lock(sendMutex_);
    sender_ = std::move(sender);
}

// A change of host empties the queue of expected heartbeat answers, so answers to the previous
// host's heartbeats do not count; setting the same state again does nothing. The notify wakes
// heartbeatLoop to start or stop sending.
void SimModule::setAttached(bool attached)
{
    {
        std::lock_guard lock(mutex_);
        if (attached_ == attached)
            return;
        attached_ = attached;
        expectedAnswers_.clear();
    }
    wake_.notify_all();
}

void SimModule::setLinkSwitch(LinkSwitch linkSwitch)
{
    std::lock_guard lock(linkSwitchMutex_);
    linkSwitch_ = std::move(linkSwitch);
}

void SimModule::send(const SimPacket& packet)
{
    // Drops the packet while the module restarts; sendMutex_ serialises the receiving, heartbeat
    // and stream threads and is held while the sender runs, but mutex_ is not.
    if (!reachable())
        return;
    std::lock_guard lock(sendMutex_);
    if (sender_)
        sender_(packet);
}

bool SimModule::reachable() const
{
    std::lock_guard lock(mutex_);
    return !offline_;
}

void SimModule::receive(const SimPacket& packet)
{
    // Link packets are handled before the address check, so a heartbeat answer counts whatever
    // address it carries. Only then are packets for other addresses offered to the bus, where one
    // for an address nobody holds is dropped.
    if (!recordIncoming(packet) || handleLinkPacket(packet))
        return;
    uint8_t own;
    {
        std::lock_guard lock(mutex_);
        own = config_.address;
    }
    if (packet.address != own) {
        routeToBus(packet);
        return;
    }
    if (packet.data.empty())
        return;
    if (packet.data[0] == kCmdUpgrade)
        upgrade(packet);
    else if (packet.data[0] == kCmdI2C)
        answerI2C(packet);
    else
        for (const SimPacket& out : answer(packet))
            send(out);
}

// A restarting module hears nothing.
bool SimModule::recordIncoming(const SimPacket& packet)
{
    std::lock_guard lock(mutex_);
    if (offline_)
        return false;
    // Keeps at most kReceivedKept packets, dropping the oldest first.
    received_.push_back(packet);
    if (received_.size() > kReceivedKept)
        received_.pop_front();
    return true;
}

bool SimModule::handleLinkPacket(const SimPacket& packet)
{
    // Recognises three link packets: an empty one to the sync address, a one-byte one to the route
    // address (its byte recorded), and a two-byte one starting with 0, taken as a heartbeat
    // answer.
    if (packet.address == kSyncAddress && packet.data.empty()) {
        answerSync();
        return true;
    }
    if (packet.address == kRouteAddress && packet.data.size() == 1) {
        std::lock_guard lock(mutex_);
        routes_.push_back(packet.data[0]);
        return true;
    }
    if (packet.data.size() == 2 && packet.data[0] == 0) {
        std::lock_guard lock(mutex_);
        // Answers are matched in order: only the oldest outstanding value counts, and a mismatch
        // leaves it queued. So if heartbeat 0 expects 2 and a 3 arrives, the 3 is counted wrong
        // and 2 is still expected.
        if (!expectedAnswers_.empty() && expectedAnswers_.front() == packet.data[1]) {
            ++heartbeats_.answered;
            expectedAnswers_.pop_front();
        } else {
            ++heartbeats_.wrong;
        }
        return true;
    }
    return false;
}

void SimModule::answerSync()
{
    uint8_t from;
    bool reportLoad;
    {
        std::lock_guard lock(mutex_);
        ++syncRequests_;
        from = config_.address;
        // With alternation armed the first answer still uses the own address and the next the
        // other one: a count of 3 gives own, other, own.
        if (alternateLeft_ > 0) {
            --alternateLeft_;
            if (alternateNext_)
                from = alternateAddress_;
            alternateNext_ = !alternateNext_;
        }
        // The pending report is taken and cleared under the lock, so it goes out once, right after
        // the sync answer that found the module again.
        reportLoad = loadReplyPending_;
        loadReplyPending_ = false;
    }
    send(SimPacket{from, {}});
    // A loader that restarted on LOAD reports its start to the host that found it again.
    if (reportLoad)
        sendLoadReply();
}

void SimModule::sendLoadReply()
{
    uint8_t from;
    {
        std::lock_guard lock(mutex_);
        from = config_.address;
    }
    send(SimPacket{from, {kCmdUpgrade, 2}});
}

void SimModule::upgrade(const SimPacket& packet)
{
    // Triggers run before the reachability check, so a trigger that restarts the module makes this
    // very request go unanswered.
    runDueUpgradeTriggers();
    if (!reachable())
        return;
    SimLoader::Outcome outcome = loader_.answer(packet.data);
    // Replies carry the request's address, which receive has already checked equals the module's
    // own.
    for (std::vector<uint8_t>& data : outcome.replies)
        send(SimPacket{packet.address, std::move(data)});
    // The loader only names the event; the module turns it into an outage, using the loader's
    // restart time for both restarts and its reboot time for a reboot.
    switch (outcome.event) {
    case LoaderEvent::none:
        break;
    case LoaderEvent::restartOwn:
        beginOutage(Outage::restartOwn, loader_.restartTime());
        break;
    case LoaderEvent::restartDefault:
        beginOutage(Outage::restartDefault, loader_.restartTime());
        break;
    case LoaderEvent::reboot:
        beginOutage(Outage::reboot, loader_.rebootTime());
        break;
    }
}

void SimModule::armUpgradeTrigger(unsigned count, std::function<void()> action)
{
    std::lock_guard lock(triggerMutex_);
    // A count of 0 is taken as 1, the next request.
    upgradeTriggers_.push_back(UpgradeTrigger{std::max(count, 1u), std::move(action)});
}

void SimModule::disarmUpgradeTriggers()
{
    std::lock_guard lock(triggerMutex_);
    upgradeTriggers_.clear();
}

unsigned SimModule::armedUpgradeTriggers() const
{
    std::lock_guard lock(triggerMutex_);
    return static_cast<unsigned>(upgradeTriggers_.size());
}

// The actions run without the lock: they may arm others, or restart the module.
void SimModule::runDueUpgradeTriggers()
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(triggerMutex_);
        // Each upgrade request decrements every trigger; one armed with 3 fires on the third
        // request from now, and fired ones are removed so each runs once.
        for (auto trigger = upgradeTriggers_.begin(); trigger != upgradeTriggers_.end();) {
            if (--trigger->requestsLeft > 0) {
                ++trigger;
                continue;
            }
            due.push_back(std::move(trigger->action));
            trigger = upgradeTriggers_.erase(trigger);
        }
    }
    for (const auto& action : due)
        action();
}

// A power cycle is a reboot that nobody asked for.
void SimModule::powerCycle(std::chrono::milliseconds duration)
{
    beginOutage(Outage::reboot, duration);
}

// The link goes down before the comeback is scheduled, so that the two never cross, however
// short the outage.
void SimModule::beginOutage(Outage outage, std::chrono::milliseconds duration)
{
    {
        std::lock_guard lock(mutex_);
        // offline_ is set before the link goes down, so packets already in flight are not heard,
        // and no heartbeat or pending load report leaves.
        offline_ = true;
        loadReplyPending_ = false;
        expectedAnswers_.clear();
    }
    {
        // The link switch runs with mutex_ released.
        std::lock_guard lock(linkSwitchMutex_);
        if (linkSwitch_)
            linkSwitch_(false);
    }
    {
        std::lock_guard lock(mutex_);
        // A second outage begun while one runs replaces the kind and the comeback time, so only
        // the later one ends it.
        outage_ = outage;
        comebackAt_ = std::chrono::steady_clock::now() + duration;
    }
    outageChanged_.notify_all();
}

void SimModule::outageLoop()
{
    // Sleeps until a comeback is both scheduled and due, re-checking after every wake because
    // beginOutage may move the time; comeBack runs with the lock released since it takes mutex_
    // itself.
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (!comebackAt_) {
            outageChanged_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < *comebackAt_) {
            outageChanged_.wait_until(lock, *comebackAt_);
            continue;
        }
        Outage outage = outage_;
        outage_ = Outage::none;
        comebackAt_.reset();
        lock.unlock();
        comeBack(outage);
        lock.lock();
    }
}

// A reboot runs whatever firmware the flash holds now; a restarted loader answers under the
// serial number its restart chose until the next reboot.
void SimModule::comeBack(Outage outage)
{
    std::optional<FirmwareIdentity> flashed;
    if (outage == Outage::reboot) {
        // Only a reboot clears the loader's block, chunk and phase and re-reads version and build
        // from the flash; when no tag is found the previous ones stay.
        loader_.restart();
        flashed = findFirmwareTag(loader_.flashRanges());
    }
    bool reportNow;
    {
        std::lock_guard lock(mutex_);
        offline_ = false;
        // A reboot or restartOwn gives back the module's own serial number; only restartDefault
        // answers under the loader's.
        config_.serialNumber = outage == Outage::restartDefault ? kLoaderSerialNumber : ownSerialNumber_;
        if (flashed) {
            config_.version = flashed->version;
            config_.build = flashed->build;
        }
        expectedAnswers_.clear();
        // After either restart the loader owes its load reply. Over a direct link it waits for the
        // host's next sync in answerSync; behind a router it goes out at once.
        loadReplyPending_ = outage != Outage::reboot;
        // Behind a router no host reconnects: the router's link stayed up all along.
        reportNow = loadReplyPending_ && router_ != nullptr;
        if (reportNow)
            loadReplyPending_ = false;
    }
    // offline_ is cleared before the link comes back up, so a host that reconnects straight away
    // is heard.
    wake_.notify_all();
    {
        std::lock_guard lock(linkSwitchMutex_);
        if (linkSwitch_)
            linkSwitch_(true);
    }
    if (reportNow)
        sendLoadReply();
}

void SimModule::attachBusModule(SimModule& module)
{
    // Every check runs before anything changes. A module put on its own bus, a taken address (this
    // module's or a member's) and a module already behind a router all throw, leaving both modules
    // as they were.
    if (&module == this)
        throw std::invalid_argument("a module cannot sit on its own bus");
    const uint8_t address = module.config().address;
    const uint8_t own = config().address;
    std::lock_guard lock(busMutex_);
    if (address == own || busTransportAt(address))
        throw std::invalid_argument("bus address " + std::to_string(address) + " is taken");
    // The member's mutex_ is locked while busMutex_ is held, the same order answerI2C uses when it
    // asks a member whether it is reachable.
    std::lock_guard member(module.mutex_);
    if (module.router_)
        throw std::invalid_argument("the module already sits on a bus");
    bus_.push_back(std::make_unique<SimBusTransport>(module, *this));
    module.router_ = this;
    module.config_.router = own;
}

void SimModule::leaveBus(SimModule& module)
{
    // `leaving` is declared before the lock, so the removed transport is destroyed after busMutex_
    // is released.
    std::unique_ptr<SimBusTransport> leaving;
    std::lock_guard lock(busMutex_);
    auto member = std::find_if(bus_.begin(), bus_.end(), [&](const auto& t) { return &t->module() == &module; });
    if (member == bus_.end())
        return;
    leaving = std::move(*member);
    bus_.erase(member);
}

void SimModule::forgetRouter()
{
    std::lock_guard lock(mutex_);
    router_ = nullptr;
}

// Called with busMutex_ held.
SimBusTransport* SimModule::busTransportAt(uint8_t address)
{
    // Searches by each member's current address, so a member whose address changed is found at its
    // new one.
    for (const auto& member : bus_)
        if (member->module().config().address == address)
            return member.get();
    return nullptr;
}

SimTransport* SimModule::busModule(uint8_t address)
{
    std::lock_guard lock(busMutex_);
    return busTransportAt(address);
}

// Packets for a module on the bus go to it; the bus lock keeps it from leaving meanwhile.
bool SimModule::routeToBus(const SimPacket& packet)
{
    std::lock_guard lock(busMutex_);
    SimBusTransport* member = busTransportAt(packet.address);
    if (!member)
        return false;
    member->deliver(packet);
    return true;
}

// The I2C entity: a transaction is acknowledged when a module on the bus answers at its
// address. Every address named is noted, as a bus analyser would.
void SimModule::answerI2C(const SimPacket& packet)
{
    // Layout: command, index, target, then a pull-up's value byte; a transaction needs five bytes.
    // The reply always has five bytes, the pull-up value in the fourth and any error code in the
    // fifth.
    const std::vector<uint8_t>& d = packet.data;
    if (d.size() < 3)
        return;
    const uint8_t index = d[1], target = d[2];
    std::vector<uint8_t> out{kCmdI2C, index, target, 0, 0};
    if (target == kI2CPullup) {
        out[3] = d.size() > 3 ? d[3] : 0;
    } else if (index != 0) {
        out[4] = kUeiErrorReply | kErrIndexRange;
    } else if (d.size() < 5) {
        out[4] = kUeiErrorReply | kErrShortRequest;
    } else {
        // The target's lowest bit is cleared before the lookup, so 0x51 and 0x50 both name the bus
        // module at 0x50.
        const uint8_t busAddress = target & 0xFE;
        bool present;
        {
            std::lock_guard lock(busMutex_);
            SimBusTransport* member = busTransportAt(busAddress);
            // A member that is restarting counts as absent; the probe is recorded either way.
            present = member && member->module().reachable();
        }
        if (!present)
            out[4] = kUeiErrorReply | kErrBusSilent;
        std::lock_guard lock(mutex_);
        i2cProbes_.push_back(busAddress);
    }
    send(SimPacket{packet.address, out});
}

std::vector<int> SimModule::i2cProbes() const
{
    std::lock_guard lock(mutex_);
    return i2cProbes_;
}

std::vector<int> SimModule::routeToMeRequests() const
{
    std::lock_guard lock(mutex_);
    return routeToMe_;
}

SimPacket SimModule::reply(std::vector<uint8_t> data) const
{
    // Reads config_ without locking, so callers hold mutex_, as answer and its helpers do.
    return SimPacket{config_.address, std::move(data)};
}

std::vector<SimPacket> SimModule::replies(std::vector<std::vector<uint8_t>> data) const
{
    std::vector<SimPacket> packets;
    for (std::vector<uint8_t>& one : data)
        packets.push_back(reply(std::move(one)));
    return packets;
}

std::vector<SimPacket> SimModule::answer(const SimPacket& packet)
{
    // Runs entirely under mutex_, so answerQuery, answerSystem and answerEntity use config_
    // directly; packets for another address or with no data get no answer.
    std::lock_guard lock(mutex_);
    if (packet.address != config_.address || packet.data.empty())
        return {};
    switch (packet.data[0]) {
    case kCmdEcho:
        return {reply(packet.data)};
    case kCmdQuery:
        return answerQuery(packet);
    case kCmdSystem:
        return answerSystem(packet);
    case kCmdStreamControl:
        return replies(streams_.answer(packet.data));
    case kCmdStoreSlots:
        return replies(storeSlots_.answer(packet.data));
    case kCmdFactoryData:
        return replies(factoryData_.answer(packet.data));
    case kCmdEntityStore:
        return replies(entityStoreRequests_.answer(packet.data));
    default:
        return isEntityCommand(packet.data[0]) ? answerEntity(packet) : std::vector<SimPacket>{};
    }
}

bool SimModule::isEntityCommand(uint8_t command)
{
    // Link and module services; every other command byte addresses an entity class.
    static const uint8_t services[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    // True when the byte is not in the list; answer only gets here for bytes its earlier cases did
    // not take.
    return std::find(std::begin(services), std::end(services), command) == std::end(services);
}

std::vector<SimPacket> SimModule::answerEntity(const SimPacket& packet)
{
    return replies(entities_.answer(packet.data));
}

std::vector<SimPacket> SimModule::answerQuery(const SimPacket& packet)
{
    // Every reply starts with the request's first two bytes, and a request too short for its kind
    // gets no answer. For 0xFF a build of 1234 appends 00 00 04 D2.
    const std::vector<uint8_t>& d = packet.data;
    if (d.size() < 2)
        return {};
    std::vector<uint8_t> out(d.begin(), d.begin() + 2);
    switch (d[1]) {
    case 0xFF:
        appendBig(out, config_.build, 4);
        return {reply(out)};
    case 1:  // UEI present: the System entity's known options, entity 0 only
        if (d.size() < 6)
            return {};
        // Command, option and index bytes are repeated as sent, unmasked, followed by one status
        // byte.
        out.insert(out.end(), d.begin() + 2, d.begin() + 5);
        out.push_back(offersUei(d[2], d[3] & 0x3F, d[4] & 0x1F, d[5]) ? kOffered : kErrUnimplemented);
        return {reply(out)};
    case 4:  // class quantity: one System entity
        if (d.size() < 3)
            return {};
        out.push_back(d[2]);
        out.push_back(d[2] == kCmdSystem ? 1 : 0);
        return {reply(out)};
    case 5:  // subclass quantity, entity group: none
    case 6:
        if (d.size() < 4)
            return {};
        out.push_back(d[2]);
        out.push_back(d[3]);
        out.push_back(0);
        return {reply(out)};
    default:
        return {};
    }
}

bool SimModule::offersUei(uint8_t command, uint8_t option, uint8_t index, uint8_t access) const
{
    // Only entity index 0 exists. On the System entity every option with a width, the name (32)
    // and reset (11) are offered, whatever the access byte.
    if (index != 0)
        return false;
    if (command == kCmdSystem)
        return systemOptionWidth(option) != 0 || option == 32 || option == 11;
    // Whole chunks as one byte sequence: only when the loader is told to take them.
    return command == kCmdUpgrade && option == kUpgradeDataUei &&
           (access == kUeiAccessSet || access == kUeiAccessAny) && loader_.ueiData();
}

std::vector<SimPacket> SimModule::answerSystem(const SimPacket& packet)
{
    const std::vector<uint8_t>& d = packet.data;
    // Only requests with the kUeiRequest bit in their third byte are answered; the option is the
    // low six bits of the second byte, the index the low five of the third.
    if (d.size() < 3 || !(d[2] & kUeiRequest))
        return {};
    uint8_t option = d[1] & 0x3F;
    uint8_t index = d[2] & 0x1F;
    bool isSet = (d[1] & kUeiSet) != 0;
    bool isGet = (d[1] & kUeiGet) != 0;
    // An error reply carries the option byte of the reply it stands for.
    uint8_t replyOption = isGet && !isSet ? option : static_cast<uint8_t>(option | kUeiGet | kUeiSet);
    auto error = [&](uint8_t code) { return reply({d[0], replyOption, static_cast<uint8_t>(index | kUeiErrorReply), code}); };
    if (index != 0)
        return {error(kErrIndexRange)};

    if (option == 32 && isGet && !isSet) {  // the name, as a byte sequence
        const std::vector<uint8_t> name(config_.name.begin(), config_.name.end());
        return replies(sequencePackets({d[0], option, index}, name));
    }
    if (option == 32 && isSet && !isGet) {  // a new name, as a byte sequence
        if (d.size() < 4)
            return {error(kErrParam)};
        // Each packet adds its bytes between the index byte and the last byte. A last byte with
        // 0x80 set means more follow; the first without it completes the name and is acknowledged.
        pendingName_.append(d.begin() + 3, d.end() - 1);
        if (d.back() & 0x80)
            return {};  // more packets follow
        config_.name = std::move(pendingName_);
        pendingName_.clear();
        return {reply({d[0], static_cast<uint8_t>(option | kUeiGet | kUeiSet), index})};
    }
    if (option == 11 && !isGet)  // reset: acknowledged; a lone simulated module keeps running
        return {reply({d[0], isSet ? replyOption : option, index})};
    int width = systemOptionWidth(option);
    // Any other System option without a width is left to the generic entity store.
    if (width == 0)
        return answerEntity(packet);
    if (isSet && !isGet) {
        // The value must be present: a one-byte option needs at least four request bytes.
        if (d.size() < 3u + width)
            return {error(kErrParam)};
        uint32_t value = readBig(d, 3, width);
        switch (option) {
        case 2: config_.router = static_cast<uint8_t>(value); break;
        // The interval is set in units of 10 ms: a value of 50 gives 500 ms heartbeats, and the
        // heartbeat thread is woken to use it at once.
        case 3: config_.heartbeatIntervalMs = value * 10; wake_.notify_all(); break;
        case 20: routeToMe_.push_back(static_cast<int>(value)); break;
        default: return {error(kErrParam)};  // read-only
        }
        return {reply({d[0], static_cast<uint8_t>(option | kUeiGet | kUeiSet), index})};
    }
    // Gets, and requests with both bits, read the value; a heartbeat interval of 505 ms reads back
    // as 50, the remainder dropped.
    uint32_t value = 0;
    switch (option) {
    case 1: value = config_.address; break;
    case 2: value = config_.router; break;
    case 3: value = config_.heartbeatIntervalMs / 10; break;
    case 7: value = config_.version; break;
    case 8: value = config_.model; break;
    case 9: value = config_.serialNumber; break;
    case 20: value = routeToMe_.empty() ? 0 : static_cast<uint32_t>(routeToMe_.back()); break;
    case 43: value = config_.build; break;
    // The high feature bit follows the loader's UEI-data setting live, so it appears as soon as
    // setUeiData(true) is called.
    case 45: value = config_.protocolFeatures | (loader_.ueiData() ? kFeaturePooledPackets : 0); break;
    }
    std::vector<uint8_t> out{d[0], option, index};
    appendBig(out, value, width);
    return {reply(out)};
}

void SimModule::heartbeatLoop()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        // A restarting module sends no heartbeats.
        if (!attached_ || config_.heartbeatIntervalMs == 0 || offline_) {
            wake_.wait(lock);
            continue;
        }
        auto interval = std::chrono::milliseconds(config_.heartbeatIntervalMs);
        if (wake_.wait_for(lock, interval) != std::cv_status::timeout)
            continue;  // woken by a change: look at the settings again
        if (ending_ || !attached_ || config_.heartbeatIntervalMs == 0 || offline_)
            continue;
        // Directions alternate 0, 1, 0 and carry on where they left off after a pause.
        uint8_t direction = nextHeartbeat_;
        nextHeartbeat_ ^= 1;
        lock.unlock();
        sendHeartbeat(direction);
        lock.lock();
    }
}

bool SimModule::sendSample(const StreamSample& sample, bool force)
{
    uint8_t address;
    {
        std::lock_guard lock(mutex_);
        address = config_.address;
    }
    // A forced sample skips the coverage check; either way timestamps count microseconds from
    // construction.
    if (!force && !streams_.covers(address, sample))
        return false;
    const auto sinceStart = std::chrono::steady_clock::now() - started_;
    const auto timestamp = std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count();
    for (std::vector<uint8_t>& data : streamPackets(sample, static_cast<uint64_t>(timestamp)))
        send(SimPacket{address, std::move(data)});
    return true;
}

void SimModule::streamEvery(std::chrono::milliseconds period, StreamSample sample)
{
    {
        std::lock_guard lock(mutex_);
        ++periodicGeneration_;
        if (period.count() > 0)
            periodic_ = PeriodicSample{period, std::chrono::steady_clock::now() + period, std::move(sample)};
        else
            periodic_.reset();
    }
    periodicChanged_.notify_all();
}

unsigned SimModule::streamBurst(unsigned count, StreamSample key)
{
    unsigned sent = 0;
    // Values go out as four big-endian bytes, 0 to count - 1; the burst stops at the first sample
    // no enabled key covers, so the result may fall short of count.
    for (uint32_t value = 0; value < count; ++value) {
        key.value = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        if (!sendSample(key, false))
            break;
        ++sent;
    }
    return sent;
}

// A tick that finds the stream disabled sends nothing and keeps the value; a late tick does not
// make up for the ones it missed.
void SimModule::streamLoop()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (!periodic_) {
            periodicChanged_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < periodic_->due) {
            periodicChanged_.wait_until(lock, periodic_->due);
            continue;
        }
        // A tick late by more than a period is not made up: with a 100 ms period, due at 1000 ms
        // and now 1350 ms, the next one is due at 1350, not 1100.
        periodic_->due = std::max(periodic_->due + periodic_->period, now);
        StreamSample sample = periodic_->sample;
        const unsigned generation = periodicGeneration_;
        lock.unlock();
        const bool sent = sendSample(sample, false);
        lock.lock();
        // The value counts up only when the sample was sent and the same periodic sample is still
        // set; a streamEvery in between has bumped the generation.
        if (sent && periodic_ && generation == periodicGeneration_)
            countUp(periodic_->sample.value);
    }
}

void SimModule::sendHeartbeat(uint8_t direction)
{
    uint8_t address;
    {
        std::lock_guard lock(mutex_);
        ++heartbeats_.sent;
        // A heartbeat in direction 0 expects the answer 2, one in direction 1 expects 3.
        expectedAnswers_.push_back(static_cast<uint8_t>(direction + 2));
        // An answer that never comes must not leave the queue growing without bound.
        if (expectedAnswers_.size() > 64)
            expectedAnswers_.pop_front();
        address = config_.address;
    }
    send(SimPacket{address, {0, direction}});
}

void SimModule::setHeartbeatInterval(uint32_t ms)
{
    {
        std::lock_guard lock(mutex_);
        config_.heartbeatIntervalMs = ms;
    }
    wake_.notify_all();
}

void SimModule::setAddress(uint8_t address)
{
    std::lock_guard lock(mutex_);
    config_.address = address;
}

void SimModule::alternateSyncAnswers(uint8_t other, unsigned count)
{
    std::lock_guard lock(mutex_);
    alternateAddress_ = other;
    alternateLeft_ = count;
    // Resetting alternateNext_ makes each new alternation start with the own address.
    alternateNext_ = false;
}

std::vector<int> SimModule::routeRequests() const
{
    std::lock_guard lock(mutex_);
    return routes_;
}

HeartbeatCounts SimModule::heartbeats() const
{
    std::lock_guard lock(mutex_);
    return heartbeats_;
}

unsigned SimModule::syncRequests() const
{
    std::lock_guard lock(mutex_);
    return syncRequests_;
}

std::vector<SimPacket> SimModule::received() const
{
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

void SimModule::clearRecords()
{
    std::lock_guard lock(mutex_);
    routes_.clear();
    heartbeats_ = {};
    expectedAnswers_.clear();
    syncRequests_ = 0;
    received_.clear();
    routeToMe_.clear();
    i2cProbes_.clear();
    entityStoreRequests_.clear();
}

ModuleConfig SimModule::config() const
{
    std::lock_guard lock(mutex_);
    // A copy taken under the lock; attachBusModule reads addresses through it before it takes
    // busMutex_.
    return config_;
}

}  // namespace halcyonix_sim
