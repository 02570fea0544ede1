#include "SimControl.h"

#include <sstream>

namespace halcyonix_sim {

namespace {

// A module that answers later than this is as good as silent; "fault silence" says so.
constexpr unsigned long kMaxDelayMs = 10000;

std::string joined(const std::vector<int>& values)
{
    std::string text = "ok";
    for (int value : values) {
        text += ' ';
        text += std::to_string(value);
    }
    return text;
}

bool readNumber(std::istream& words, unsigned long& value)
{
    std::string word;
    if (!(words >> word))
        return false;
    try {
        std::size_t used = 0;
        value = std::stoul(word, &used, 0);
        return used == word.size();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<bool> readSwitch(std::istream& words)
{
    std::string word;
    words >> word;
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    return std::nullopt;
}

std::string rest(std::istream& words)
{
    std::string text;
    std::getline(words, text);
    return text;
}

}  // namespace

std::string SimControl::execute(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    unsigned long a = 0, b = 0;
    if (command == "status") {
        ModuleConfig c = module_.config();
        char text[160];
        std::snprintf(text, sizeof text, "ok serial=%08X model=%u address=%u heartbeat=%u %s",
                      c.serialNumber, c.model, c.address, c.heartbeatIntervalMs,
                      transport_.describe().c_str());
        return text;
    }
    if (command == "routes")
        return joined(module_.routeRequests());
    if (command == "heartbeats") {
        HeartbeatCounts h = module_.heartbeats();
        return "ok sent=" + std::to_string(h.sent) + " answered=" + std::to_string(h.answered) +
               " wrong=" + std::to_string(h.wrong);
    }
    if (command == "syncs")
        return "ok " + std::to_string(module_.syncRequests());
    if (command == "received") {
        std::string text = "ok";
        for (const SimPacket& packet : module_.received()) {
            text += ' ';
            text += toHex(packet.image());
        }
        return text;
    }
    if (command == "clear") {
        module_.clearRecords();
        return "ok";
    }
    if (command == "heartbeat") {
        if (!readNumber(words, a))
            return "error heartbeat needs an interval in ms";
        module_.setHeartbeatInterval(static_cast<uint32_t>(a));
        return "ok";
    }
    if (command == "beat") {
        if (!readNumber(words, a) || a > 1)
            return "error beat needs 0 (up) or 1 (down)";
        module_.sendHeartbeat(static_cast<uint8_t>(a));
        return "ok";
    }
    if (command == "address") {
        if (!readNumber(words, a) || a == 0 || a > 0xFE || (a & 1))
            return "error address needs an even address from 2 to 254";
        module_.setAddress(static_cast<uint8_t>(a));
        return "ok";
    }
    if (command == "alternate") {
        if (!readNumber(words, a) || !readNumber(words, b) || a == 0 || a > 0xFE || (a & 1))
            return "error alternate needs an even address and a count";
        module_.alternateSyncAnswers(static_cast<uint8_t>(a), static_cast<unsigned>(b));
        return "ok";
    }
    if (command == "send") {
        std::optional<std::vector<uint8_t>> bytes = fromHex(rest(words));
        if (!bytes || bytes->size() < 2 || (*bytes)[1] > kMaxPacketData ||
            bytes->size() != (*bytes)[1] + 2u)
            return "error send needs one packet image in hex";
        module_.send(SimPacket{(*bytes)[0], std::vector<uint8_t>(bytes->begin() + 2, bytes->end())});
        return "ok";
    }
    if (command == "fault")
        return fault(words);
    if (command == "entity")
        return entity(words);
    if (command == "slot")
        return slot(words);
    return "error unknown command '" + command + "'";
}

// "C O I" or "C O I:S": an entity option's key, numbers in any base.
static std::optional<EntityKey> readEntityKey(std::istream& words)
{
    unsigned long command = 0, option = 0, index = 0;
    std::string last;
    if (!readNumber(words, command) || !readNumber(words, option) || !(words >> last) || command > 0xFF ||
        option > 0x3F)
        return std::nullopt;
    EntityKey key{static_cast<uint8_t>(command), static_cast<uint8_t>(option), 0, -1};
    std::size_t colon = last.find(':');
    std::istringstream indexWord(last.substr(0, colon));
    if (!readNumber(indexWord, index) || index > 0x1F)
        return std::nullopt;
    key.index = static_cast<uint8_t>(index);
    if (colon != std::string::npos) {
        unsigned long subindex = 0;
        std::istringstream subindexWord(last.substr(colon + 1));
        if (!readNumber(subindexWord, subindex) || subindex > 0xFF)
            return std::nullopt;
        key.subindex = static_cast<int>(subindex);
    }
    return key;
}

std::string SimControl::entity(std::istream& words)
{
    std::string verb;
    words >> verb;
    EntityStore& store = module_.entities();
    if (verb == "clear") {
        store.clear();
        return "ok";
    }
    std::optional<EntityKey> key = readEntityKey(words);
    if (!key)
        return "error entity " + verb + " needs a command, an option and an index[:subindex]";
    if (verb == "set" || verb == "bytes") {
        std::string text = rest(words);
        bool empty = text.find_first_not_of(" -") == std::string::npos;
        std::optional<std::vector<uint8_t>> bytes = empty ? std::vector<uint8_t>{} : fromHex(text);
        bool sequence = verb == "bytes";
        if (!bytes || (!sequence && bytes->size() != 1 && bytes->size() != 2 && bytes->size() != 4))
            return "error entity " + verb + " needs its value in hex";
        store.setValue(*key, EntityValue{*bytes, sequence});
        return "ok";
    }
    if (verb == "get") {
        std::optional<EntityValue> value = store.value(*key);
        return value ? "ok " + toHex(value->bytes) : "error no value";
    }
    if (verb == "error") {
        unsigned long code = 0;
        if (!readNumber(words, code) || code > 0xFF)
            return "error entity error needs a code";
        store.setError(key->command, key->option, key->index, static_cast<uint8_t>(code));
        return "ok";
    }
    return "error unknown entity command '" + verb + "'";
}

std::string SimControl::slot(std::istream& words)
{
    std::string verb;
    words >> verb;
    StoreSlots& slots = module_.storeSlots();
    unsigned long a = 0, b = 0, capacity = 0;
    if (verb == "badsum" || verb == "dropwrite") {
        if (!readNumber(words, a))
            return "error slot " + verb + " needs a count";
        if (verb == "badsum")
            slots.corruptSums(static_cast<unsigned>(a));
        else
            slots.dropWriteReplies(static_cast<unsigned>(a));
        return "ok";
    }
    if (!readNumber(words, a) || !readNumber(words, b) || a > 0xFF || b > 0xFF)
        return "error slot " + verb + " needs a store and a slot";
    if (verb == "set") {
        if (!readNumber(words, capacity) || capacity > 0xFFFF)
            return "error slot set needs a capacity";
        std::string text = rest(words);
        bool empty = text.find_first_not_of(" ") == std::string::npos;
        std::optional<std::vector<uint8_t>> bytes = empty ? std::vector<uint8_t>{} : fromHex(text);
        if (!bytes || bytes->size() > capacity)
            return "error slot set needs content in hex that fits";
        slots.setSlot(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint16_t>(capacity), *bytes);
        return "ok";
    }
    if (verb == "get") {
        std::optional<std::vector<uint8_t>> content = slots.content(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        return content ? "ok " + toHex(*content) : "error no such slot";
    }
    return "error unknown slot command '" + verb + "'";
}

std::string SimControl::fault(std::istream& words)
{
    std::string kind;
    words >> kind;
    unsigned long n = 0;
    if (kind == "drop" || kind == "corrupt" || kind == "delay") {
        if (!readNumber(words, n))
            return "error fault " + kind + " needs a number";
        if (kind == "drop")
            transport_.dropBytes(static_cast<unsigned>(n));
        else if (kind == "corrupt")
            transport_.corruptBytes(static_cast<unsigned>(n));
        else if (n > kMaxDelayMs)
            return "error fault delay is at most " + std::to_string(kMaxDelayMs) + " ms";
        else
            transport_.setDelay(static_cast<uint32_t>(n));
        return "ok";
    }
    if (kind == "stray") {
        std::optional<std::vector<uint8_t>> bytes = fromHex(rest(words));
        if (!bytes || bytes->empty())
            return "error fault stray needs bytes in hex";
        transport_.injectBytes(*bytes);
        return "ok";
    }
    if (kind == "silence" || kind == "refuse") {
        std::optional<bool> on = readSwitch(words);
        if (!on)
            return "error fault " + kind + " needs on or off";
        if (kind == "silence") {
            transport_.setSilent(*on);
            return "ok";
        }
        return transport_.setRefusing(*on) ? "ok" : "error this transport cannot refuse";
    }
    if (kind == "disconnect")
        return transport_.disconnect() ? "ok" : "error this transport cannot disconnect";
    if (kind == "clear") {
        transport_.clearFaults();
        return "ok";
    }
    return "error unknown fault '" + kind + "'";
}

}  // namespace halcyonix_sim
