/*
 * Turns one control line into one answer line for a simulated module. execute takes the first word
 * as the command. It either answers straight from the module's records or hands the rest of the
 * stream to a helper for the larger groups: fault, entity, slot, stream, factory, loader, memory
 * and bus. Each helper reads its own words and answers with an "error ..." line, without changing
 * the module, when a word is missing or out of range. Faults act on the transport this control was
 * built with. 'bus' and 'fault after' build fresh SimControl objects on other module and transport
 * pairs and run their lines through execute.
 */
#include "SimControl.h"

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>

#include "SimSha256.h"

namespace halcyonix_sim {

namespace {

// A module that answers later than this is as good as silent; "fault silence" says so.
constexpr unsigned long kMaxDelayMs = 10000;
// Restarts longer than this would outlast any host's patience; tests want short ones.
constexpr unsigned long kMaxOutageMs = 60000;
// Periodic samples slower than a minute are no use to a test; bursts are bounded likewise.
constexpr unsigned long kMaxStreamPeriodMs = 60000;
constexpr unsigned long kMaxBurst = 1000000;
// Factory data: sixteen kinds, each area no longer than a closing request can count.
constexpr unsigned long kMaxFactoryKind = 15;
constexpr std::size_t kMaxFactoryArea = 0xFFFF;
// One answer line holds at most this much memory.
constexpr unsigned long kMaxReadBytes = 4096;
// Bytes that no memory range covers read as this value, the erased state.
constexpr uint8_t kErasedByte = 0xFF;

// Renders a record list as "ok" followed by each value in decimal, so an empty list answers a
// plain "ok".
std::string joined(const std::vector<int>& values)
{
    std::string text = "ok";
    for (int value : values) {
        text += ' ';
        text += std::to_string(value);
    }
    return text;
}

// Base 0 lets the word be decimal, hex with 0x, or octal with a leading 0 ("010" is 8). The whole
// word must be used, so "12ab" fails. A value too big for unsigned long throws and fails, and so
// does a missing word.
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
    // If no word is left, word stays empty, matches neither switch and gives nullopt.
    words >> word;
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    return std::nullopt;
}

std::string rest(std::istream& words)
{
    // Everything left on the line, including the space that followed the previous word; faultAfter
    // trims it before use.
    std::string text;
    std::getline(words, text);
    return text;
}

// An address in hexadecimal, as the memory listings print it ("00008000", "0x8000").
bool readHexAddress(std::istream& words, uint32_t& address)
{
    std::string word;
    if (!(words >> word))
        return false;
    // Base 16 also accepts a 0x prefix. stoul accepts a leading minus and wraps it, so "-1" is
    // rejected by the first-character test. value <= UINT32_MAX rejects wider results such as
    // 100000000.
    try {
        std::size_t used = 0;
        unsigned long value = std::stoul(word, &used, 16);
        address = static_cast<uint32_t>(value);
        return used == word.size() && word[0] != '-' && value <= UINT32_MAX;
    } catch (const std::exception&) {
        return false;
    }
}

std::string hex8(uint64_t value)
{
    // At least eight upper-case digits, and more for values above 32 bits; the 20-byte buffer
    // holds the largest 16-digit value.
    char text[20];
    std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
    return text;
}

// One pair START-END (END exclusive) per range, then the SHA-256 of their bytes in address order.
std::string describeMemory(const MemoryRanges& memory)
{
    if (memory.empty())
        return "ok empty";
    std::string text = "ok";
    Sha256 digest;
    for (const auto& [address, bytes] : memory) {
        // END is computed in 64 bits, so a range reaching the top of the address space prints
        // 100000000 instead of wrapping. For example, 4 bytes at 0x8000 print 00008000-00008004.
        // One digest runs over every range in iteration order.
        text += ' ' + hex8(address) + '-' + hex8(uint64_t{address} + bytes.size());
        digest.update(bytes.data(), bytes.size());
    }
    return text + " sha256=" + digest.hexDigest();
}

std::vector<uint8_t> readMemory(const MemoryRanges& memory, uint32_t address, std::size_t length)
{
    // Starts from an all-erased buffer and copies in the overlap of each range with [address,
    // address + length). All bounds are 64-bit, so nothing wraps at 4 GiB. Example: with 4 bytes
    // at 0x8000, reading 4 from 0x7FFE gives FF FF and then the range's first two bytes. Where
    // ranges overlap, the one iterated later wins.
    std::vector<uint8_t> bytes(length, kErasedByte);
    const uint64_t start = address, end = start + length;
    for (const auto& [rangeStart, content] : memory) {
        const uint64_t rangeEnd = uint64_t{rangeStart} + content.size();
        const uint64_t from = std::max<uint64_t>(start, rangeStart), to = std::min(end, rangeEnd);
        for (uint64_t at = from; at < to; ++at)
            bytes[at - start] = content[at - rangeStart];
    }
    return bytes;
}

// The packed version as the host reads it: the current layout carries the marker 0x2F.
std::string versionText(uint32_t packed)
{
    unsigned major, minor, patch;
    // Example: 0x2F010203 reads 1.2.3. Any other top byte takes the older split of four bits
    // major, four bits minor and 24 bits patch, so 0x12000005 reads 1.2.5.
    if (packed >> 24 == 0x2F) {
        major = packed >> 16 & 0xFF;
        minor = packed >> 8 & 0xFF;
        patch = packed & 0xFF;
    } else {
        major = packed >> 28;
        minor = packed >> 24 & 0xF;
        patch = packed & 0xFFFFFF;
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// "save:0301": what was asked, and of which entity (command and index).
std::string entityStoreRequests(const std::vector<StoreRequest>& requests)
{
    // The request's option indexes these names in the order save, reset, load.
    static const char* const names[] = {"save", "reset", "load"};
    std::string text = "ok";
    for (const StoreRequest& request : requests) {
        char entity[16];
        std::snprintf(entity, sizeof entity, "%04X", request.entity);
        text += ' ' + std::string(names[request.option]) + ':' + entity;
    }
    return text;
}

}  // namespace

std::string SimControl::execute(const std::string& line)
{
    // An empty line leaves command empty and falls through to the unknown-command error. The
    // stream stays positioned after the command word for the helpers. a and b are scratch numbers
    // shared by the simple commands.
    std::istringstream words(line);
    std::string command;
    words >> command;
    unsigned long a = 0, b = 0;
    if (command == "status") {
        ModuleConfig c = module_.config();
        char text[160];
        // The answer ends with the transport's own describe text, so its form depends on the
        // transport this control drives. snprintf cuts the whole line at 159 characters.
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
        // Only 0 or 1 is taken, and it is passed through as the heartbeat's byte.
        if (!readNumber(words, a) || a > 1)
            return "error beat needs 0 (up) or 1 (down)";
        module_.sendHeartbeat(static_cast<uint8_t>(a));
        return "ok";
    }
    if (command == "address") {
        // 0, 255 and odd values are refused: 3 fails the low-bit test, and 254 is the largest
        // value accepted.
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
        // The hex must be one whole packet image: byte 0, then a length byte, then exactly that
        // many data bytes, with the length at most kMaxPacketData. A four-byte image whose length
        // byte is 2 passes and sends its last two bytes as data. With a length byte of 3 the same
        // image is refused.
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
    if (command == "stream")
        return stream(words);
    if (command == "factory")
        return factory(words);
    if (command == "entitystore")
        return entityStoreRequests(module_.entityStoreRequests().received());
    if (command == "streams") {
        std::string text = "ok";
        // Each enabled stream key prints through hex8, at least eight hex digits.
        for (StreamKey key : module_.streams().enabled())
            text += ' ' + hex8(key);
        return text;
    }
    if (command == "loader")
        return loader(words);
    // 'flash' and 'loaderram' share one handler. The flag picks which memory is used and allows
    // 'clear' only for flash.
    if (command == "flash" || command == "loaderram")
        return memory(words, command == "flash");
    if (command == "firmware") {
        ModuleConfig c = module_.config();
        char text[80];
        std::snprintf(text, sizeof text, "ok version=%s build=%u serial=%08X", versionText(c.version).c_str(),
                      c.build, c.serialNumber);
        return text;
    }
    if (command == "routetome")
        return joined(module_.routeToMeRequests());
    if (command == "i2c") {
        std::string what;
        words >> what;
        // Only "i2c probes" is known; it lists the recorded probes the way 'routes' lists route
        // requests.
        return what == "probes" ? joined(module_.i2cProbes()) : "error i2c needs 'probes'";
    }
    if (command == "bus")
        return bus(words);
    return "error unknown command '" + command + "'";
}

// "C O I" or "C O I:S": an entity option's key, numbers in any base.
static std::optional<EntityKey> readEntityKey(std::istream& words)
{
    unsigned long command = 0, option = 0, index = 0;
    std::string last;
    // Command at most 0xFF, option at most 0x3F. The third word is kept whole so it can be split
    // at a colon. Any of the numbers may use 0x or octal, as readNumber allows.
    if (!readNumber(words, command) || !readNumber(words, option) || !(words >> last) || command > 0xFF ||
        option > 0x3F)
        return std::nullopt;
    // A subindex of -1 means none; it stays so unless the third word has a colon.
    EntityKey key{static_cast<uint8_t>(command), static_cast<uint8_t>(option), 0, -1};
    std::size_t colon = last.find(':');
    // With no colon, substr(0, npos) is the whole word, so "3" gives index 3, while "3:7" gives
    // index 3 and subindex 7.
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
    // 'clear' needs no key. Every other verb reads a key first, so a bad key is reported before an
    // unknown verb.
    if (verb == "clear") {
        store.clear();
        return "ok";
    }
    std::optional<EntityKey> key = readEntityKey(words);
    if (!key)
        return "error entity " + verb + " needs a command, an option and an index[:subindex]";
    if (verb == "set" || verb == "bytes") {
        std::string text = rest(words);
        // A rest of only spaces or dashes, including none at all, is the empty value. 'set' still
        // refuses it, because only 1, 2 or 4 bytes pass, while 'bytes' stores it as an empty
        // sequence.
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
        // Errors are keyed without the subindex: only command, option and index reach setError.
        store.setError(key->command, key->option, key->index, static_cast<uint8_t>(code));
        return "ok";
    }
    return "error unknown entity command '" + verb + "'";
}

// "C O I[:S]" naming an entity's option (a UEI command) that can stream.
static std::optional<StreamSample> readStreamKey(std::istream& words)
{
    std::optional<EntityKey> key = readEntityKey(words);
    // Only keys whose command the module counts as an entity command can stream. An absent
    // subindex (-1) stays nullopt in the sample instead of becoming 0.
    if (!key || !SimModule::isEntityCommand(key->command))
        return std::nullopt;
    StreamSample sample{key->command, key->option, key->index, std::nullopt, {}};
    if (key->subindex >= 0)
        sample.subindex = static_cast<uint8_t>(key->subindex);
    return sample;
}

static bool isSampleWidth(std::size_t width)
{
    return width == 1 || width == 2 || width == 4;
}

std::string SimControl::stream(std::istream& words)
{
    std::string verb;
    words >> verb;
    unsigned long n = 0;
    if (verb == "sample") {
        std::optional<StreamSample> sample = readStreamKey(words);
        std::string value, flag;
        // The flag is optional: with no word left it stays empty and means a normal send, and
        // 'force' is passed on as true.
        words >> value >> flag;
        std::optional<std::vector<uint8_t>> bytes = fromHex(value);
        // The 1, 2 or 4-byte width is required only when a subindex is given; without one, any
        // nonempty value passes.
        if (!sample || !bytes || bytes->empty() || (flag != "" && flag != "force") ||
            (sample->subindex && !isSampleWidth(bytes->size())))
            return "error stream sample needs a command, an option, an index[:subindex], a value in hex and "
                   "perhaps 'force'";
        sample->value = *bytes;
        return module_.sendSample(*sample, flag == "force") ? "ok sent" : "ok not-enabled";
    }
    if (verb == "every") {
        if (!readNumber(words, n) || n > kMaxStreamPeriodMs)
            return "error stream every needs a period of at most " + std::to_string(kMaxStreamPeriodMs) + " ms";
        // A period of 0 needs no key or value: streamEvery gets zero and an empty sample.
        if (n == 0) {
            module_.streamEvery(std::chrono::milliseconds(0), {});
            return "ok";
        }
        std::optional<StreamSample> sample = readStreamKey(words);
        std::string value;
        words >> value;
        std::optional<std::vector<uint8_t>> bytes = fromHex(value);
        // Unlike 'sample', a periodic value must be 1, 2 or 4 bytes whether or not a subindex is
        // given.
        if (!sample || !bytes || !isSampleWidth(bytes->size()))
            return "error stream every needs a command, an option, an index[:subindex] and a 1, 2 or 4-byte value";
        sample->value = *bytes;
        module_.streamEvery(std::chrono::milliseconds(n), *sample);
        return "ok";
    }
    if (verb == "burst") {
        std::optional<StreamSample> sample;
        // The key is read only after the count is accepted. A return of 0 from streamBurst answers
        // not-enabled.
        if (!readNumber(words, n) || n == 0 || n > kMaxBurst || !(sample = readStreamKey(words)))
            return "error stream burst needs a count from 1 to " + std::to_string(kMaxBurst) +
                   ", a command, an option and an index[:subindex]";
        unsigned sent = module_.streamBurst(static_cast<unsigned>(n), *sample);
        return sent ? "ok sent " + std::to_string(sent) : "ok not-enabled";
    }
    return "error unknown stream command '" + verb + "'";
}

std::string SimControl::factory(std::istream& words)
{
    std::string verb;
    words >> verb;
    FactoryData& factory = module_.factoryData();
    unsigned long kind = 0, code = 0, count = 0;
    if (verb == "set" || verb == "get") {
        if (!readNumber(words, kind) || kind > kMaxFactoryKind)
            return "error factory " + verb + " needs a kind from 0 to " + std::to_string(kMaxFactoryKind);
        if (verb == "get") {
            std::vector<uint8_t> content = factory.area(static_cast<uint8_t>(kind));
            return content.empty() ? "ok -" : "ok " + toHex(content);
        }
        std::string text = rest(words);
        // Here '-' marks empty content: the rest must hold something besides spaces, and nothing
        // but spaces and dashes. A blank rest goes to fromHex and is then refused, whether fromHex
        // fails or yields no bytes, so "factory set 3" with nothing after it is an error.
        bool empty = text.find_first_not_of(" ") != std::string::npos && text.find_first_not_of(" -") == std::string::npos;
        std::optional<std::vector<uint8_t>> bytes = empty ? std::vector<uint8_t>{} : fromHex(text);
        if (!bytes || (!empty && bytes->empty()) || bytes->size() > kMaxFactoryArea)
            return "error factory set needs its content in hex ('-' for none), at most " +
                   std::to_string(kMaxFactoryArea) + " bytes";
        factory.setArea(static_cast<uint8_t>(kind), *bytes);
        return "ok";
    }
    if (verb == "error") {
        // Code 0 is refused, so an injected reply error always carries a nonzero code; the count
        // follows the code.
        if (!readNumber(words, code) || code == 0 || code > 0xFF || !readNumber(words, count))
            return "error factory error needs a code from 1 to 255 and a count";
        factory.failReplies(static_cast<uint8_t>(code), static_cast<unsigned>(count));
        return "ok";
    }
    if (verb == "badsum" || verb == "drop") {
        if (!readNumber(words, count))
            return "error factory " + verb + " needs a count";
        if (verb == "badsum")
            factory.failSums(static_cast<unsigned>(count));
        else
            factory.dropReplies(static_cast<unsigned>(count));
        return "ok";
    }
    return "error unknown factory command '" + verb + "'";
}

std::string SimControl::slot(std::istream& words)
{
    std::string verb;
    words >> verb;
    StoreSlots& slots = module_.storeSlots();
    unsigned long a = 0, b = 0, capacity = 0;
    // 'badsum' and 'dropwrite' take only a count, with no store or slot. Every other verb first
    // needs a store and a slot number, each at most 255.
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
        // Unlike 'factory set', empty content here is a blank rest. The content may be shorter
        // than the capacity but not longer: capacity 4 with 5 bytes is refused.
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

std::string SimControl::loader(std::istream& words)
{
    std::string setting;
    words >> setting;
    SimLoader& loader = module_.loader();
    unsigned long n = 0;
    if (setting == "blocksize") {
        if (!readNumber(words, n) || n == 0 || n > 0xFFFF)
            return "error loader blocksize needs a size from 1 to 65535";
        loader.setBlockSize(static_cast<uint16_t>(n));
        return "ok";
    }
    if (setting == "uei") {
        std::optional<bool> on = readSwitch(words);
        if (!on)
            return "error loader uei needs on or off";
        loader.setUeiData(*on);
        return "ok";
    }
    if (setting == "load" || setting == "reboot") {
        // Both tables are built once, on first use. A word not in the table for its setting gets
        // that setting's error line.
        static const std::map<std::string, LoadBehaviour> loads{{"answer", LoadBehaviour::answer},
                                                                {"restart-own", LoadBehaviour::restartOwn},
                                                                {"restart-default", LoadBehaviour::restartDefault},
                                                                {"silent", LoadBehaviour::silent}};
        static const std::map<std::string, RebootBehaviour> reboots{{"drop", RebootBehaviour::drop},
                                                                    {"stay", RebootBehaviour::stay}};
        std::string word;
        words >> word;
        if (setting == "load" && loads.count(word)) {
            loader.setLoadBehaviour(loads.at(word));
            return "ok";
        }
        if (setting == "reboot" && reboots.count(word)) {
            loader.setRebootBehaviour(reboots.at(word));
            return "ok";
        }
        return setting == "load" ? "error loader load needs answer, restart-own, restart-default or silent"
                                 : "error loader reboot needs drop or stay";
    }
    if (setting == "restart-ms" || setting == "reboot-ms") {
        // Both outage times share the 60000 ms bound, and 0 is accepted.
        if (!readNumber(words, n) || n > kMaxOutageMs)
            return "error loader " + setting + " needs a time of at most " + std::to_string(kMaxOutageMs) + " ms";
        if (setting == "restart-ms")
            loader.setRestartTime(std::chrono::milliseconds(n));
        else
            loader.setRebootTime(std::chrono::milliseconds(n));
        return "ok";
    }
    if (setting == "fault")
        return loaderFault(words);
    if (setting == "stats") {
        LoaderStats s = loader.stats();
        return "ok inits=" + std::to_string(s.inits) + " prepares=" + std::to_string(s.prepares) +
               " data=" + std::to_string(s.data) + " datauei=" + std::to_string(s.dataUei) +
               " sums=" + std::to_string(s.sums) + " writes=" + std::to_string(s.writes) +
               " loads=" + std::to_string(s.loads) + " reboots=" + std::to_string(s.reboots);
    }
    return "error unknown loader command '" + setting + "'";
}

std::string SimControl::loaderFault(std::istream& words)
{
    std::string kind;
    words >> kind;
    SimLoader& loader = module_.loader();
    unsigned long code = 0, count = 0;
    if (kind == "count" || kind == "partial" || kind == "sum") {
        if (!readNumber(words, count))
            return "error loader fault " + kind + " needs a count";
        if (kind == "count")
            loader.failDataCounts(static_cast<unsigned>(count));
        else if (kind == "partial")
            loader.takeDataPartly(static_cast<unsigned>(count));
        else
            loader.failSums(static_cast<unsigned>(count));
        return "ok";
    }
    if (kind == "write" || kind == "prepare") {
        // Status 0 is refused for write and prepare faults, and the count follows the status.
        if (!readNumber(words, code) || code == 0 || code > 0xFF || !readNumber(words, count))
            return "error loader fault " + kind + " needs a status from 1 to 255 and a count";
        if (kind == "write")
            loader.failWrites(static_cast<uint8_t>(code), static_cast<unsigned>(count));
        else
            loader.failPrepares(static_cast<uint8_t>(code), static_cast<unsigned>(count));
        return "ok";
    }
    return "error unknown loader fault '" + kind + "'";
}

std::string SimControl::memory(std::istream& words, bool flash)
{
    SimLoader& loader = module_.loader();
    const std::string name = flash ? "flash" : "loaderram";
    std::string verb;
    words >> verb;
    // With no verb, the answer summarises the ranges through describeMemory instead of reading
    // bytes.
    if (verb.empty())
        return describeMemory(flash ? loader.flashRanges() : loader.loaderRam());
    if (verb == "read") {
        uint32_t address = 0;
        unsigned long length = 0;
        // The read must end at or below 2^32: address FFFFFFFE with length 2 passes, and length 3
        // is refused. Length 0 and lengths above 4096 are refused as well.
        if (!readHexAddress(words, address) || !readNumber(words, length) || length == 0 ||
            length > kMaxReadBytes || uint64_t{address} + length > (uint64_t{1} << 32))
            return "error " + name + " read needs a hexadecimal address and a length from 1 to " +
                   std::to_string(kMaxReadBytes);
        return "ok " + toHex(readMemory(flash ? loader.flashRanges() : loader.loaderRam(), address, length));
    }
    // 'clear' is known only for flash, so "loaderram clear" falls to the unknown-command error.
    if (verb == "clear" && flash) {
        loader.clearFlash();
        return "ok";
    }
    return "error unknown " + name + " command '" + verb + "'";
}

// A module on the router's bus has a control channel of its own, reached through the router's.
std::string SimControl::bus(std::istream& words)
{
    unsigned long address = 0;
    // The rest of the line runs as a full command on the bus member, through a fresh SimControl on
    // that member's module and transport. So faults given this way act on the member's transport,
    // and a nested 'bus' recurses the same way.
    if (!readNumber(words, address) || address > 0xFF)
        return "error bus needs a bus address and a command";
    SimTransport* member = module_.busModule(static_cast<uint8_t>(address));
    if (!member)
        return "error no module at bus address " + std::to_string(address);
    std::string line = rest(words);
    return SimControl(member->module(), *member).execute(line);
}

// The command is checked when it runs, not now: its answer goes nowhere, as nobody waits for it.
std::string SimControl::faultAfter(std::istream& words)
{
    unsigned long count = 0;
    const bool counted = readNumber(words, count);
    std::string command = rest(words);
    command.erase(0, command.find_first_not_of(' '));
    // The count must lie from 1 to UINT_MAX so the cast to unsigned keeps it. Leading spaces were
    // stripped, so an all-space rest counts as empty.
    if (!counted || count == 0 || count > UINT_MAX || command.empty())
        return "error fault after needs a request count from 1 and a command";
    // References, not this object: the trigger may outlive a control connection.
    module_.armUpgradeTrigger(static_cast<unsigned>(count),
                              [&module = module_, &transport = transport_, command] {
                                  SimControl control(module, transport);
                                  std::istringstream commands(command);
                                  std::string one;
                                  // When the trigger fires, each ';'-separated part runs through
                                  // execute in turn; "fault silence on;fault delay 50" runs two
                                  // commands.
                                  while (std::getline(commands, one, ';'))
                                      control.execute(one);
                              });
    return "ok";
}

std::string SimControl::fault(std::istream& words)
{
    std::string kind;
    words >> kind;
    unsigned long n = 0;
    if (kind == "drop" || kind == "corrupt" || kind == "delay") {
        if (!readNumber(words, n))
            return "error fault " + kind + " needs a number";
        // The delay bound is checked only in the delay branch, after the number is read. Drop and
        // corrupt counts are narrowed to unsigned as given.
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
    // silence, duplicate and reorder set the transport and answer ok. refuse alone reports whether
    // the transport can refuse, which SimBusTransport never can.
    if (kind == "silence" || kind == "refuse" || kind == "duplicate" || kind == "reorder") {
        std::optional<bool> on = readSwitch(words);
        if (!on)
            return "error fault " + kind + " needs on or off";
        if (kind == "silence")
            transport_.setSilent(*on);
        else if (kind == "duplicate")
            transport_.setDuplicating(*on);
        else if (kind == "reorder")
            transport_.setReordering(*on);
        if (kind != "refuse")
            return "ok";
        return transport_.setRefusing(*on) ? "ok" : "error this transport cannot refuse";
    }
    if (kind == "disconnect")
        return transport_.disconnect() ? "ok" : "error this transport cannot disconnect";
    if (kind == "restart") {
        if (!readNumber(words, n) || n > kMaxOutageMs)
            return "error fault restart needs a time of at most " + std::to_string(kMaxOutageMs) + " ms";
        module_.powerCycle(std::chrono::milliseconds(n));
        return "ok";
    }
    if (kind == "after")
        return faultAfter(words);
    if (kind == "armed")
        return "ok " + std::to_string(module_.armedUpgradeTriggers());
    // Clearing resets the transport's faults and also disarms the module's pending triggers from
    // 'fault after'.
    if (kind == "clear") {
        transport_.clearFaults();
        module_.disarmUpgradeTriggers();
        return "ok";
    }
    return "error unknown fault '" + kind + "'";
}

}  // namespace halcyonix_sim
