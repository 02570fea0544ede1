// The resident upgrade loader of a simulated module (command 0x5F): it initialises, keeps the
// loader blocks it is sent in RAM, collects firmware chunks, checks their byte sums with the
// host and writes them into a simulated flash. Faults make it answer wrongly a given number of
// times. What LOAD and REBOOT mean for the module's link is the module's business (SimModule):
// the loader only says which of them happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halcyonix_sim {

constexpr uint8_t kCmdUpgrade = 0x5F;
// The serial number a freshly started loader answers under.
constexpr uint32_t kLoaderSerialNumber = 0xDEADDEAD;

// How the module takes LOAD: it answers; it restarts (no answer) and answers once a host is
// back, under its own serial number or the loader's; or it says nothing.
enum class LoadBehaviour { answer, restartOwn, restartDefault, silent };
// REBOOT: the module drops its link and restarts, or it stays (and nothing happens).
enum class RebootBehaviour { drop, stay };
// What the module must do after a request, beyond sending the replies.
enum class LoaderEvent { none, restartOwn, restartDefault, reboot };

struct LoaderStats {
    unsigned inits = 0;
    unsigned prepares = 0;
    unsigned data = 0;     // DATA packets
    unsigned dataUei = 0;  // whole DATA_UEI sequences
    unsigned sums = 0;
    unsigned writes = 0;
    unsigned loads = 0;
    unsigned reboots = 0;
};

// Address -> contiguous bytes; ranges never touch or overlap.
using MemoryRanges = std::map<uint32_t, std::vector<uint8_t>>;

// What a firmware image says about itself through its "SIMFW:MAJOR.MINOR.PATCH BUILD;" tag.
struct FirmwareIdentity {
    uint32_t version = 0;  // packed
    uint32_t build = 0;
};

// MAJOR.MINOR.PATCH in the current packed layout (marker 0x2F, then 8 bits each), as the
// module reports it.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);
// "2.12.1" packed; nothing unless three numbers of at most 255 separated by dots.
std::optional<uint32_t> parseVersion(const std::string& text);
// The first well-formed tag in the memory, by address.
std::optional<FirmwareIdentity> findFirmwareTag(const MemoryRanges& memory);

class SimLoader {
public:
    struct Outcome {
        std::vector<std::vector<uint8_t>> replies;  // data of the reply packets
        LoaderEvent event = LoaderEvent::none;
    };

    // One request whose data begin with 0x5F.
    Outcome answer(const std::vector<uint8_t>& request);
    // After a reboot: no block, no chunk, no loader phase (flash and loader RAM kept).
    void restart();

    void setBlockSize(uint16_t size);
    void setUeiData(bool offered);
    bool ueiData() const;
    void setLoadBehaviour(LoadBehaviour behaviour);
    void setRebootBehaviour(RebootBehaviour behaviour);
    void setRestartTime(std::chrono::milliseconds time);
    std::chrono::milliseconds restartTime() const;
    void setRebootTime(std::chrono::milliseconds time);
    std::chrono::milliseconds rebootTime() const;

    // The next `count` DATA replies report a wrong count (the bytes are not taken), SUM
    // replies a wrong sum, WRITE or PREPARE replies the status `status` (nothing is written,
    // no block is started).
    void failDataCounts(unsigned count);
    // The next `count` DATA requests of two bytes or more are taken only in part: the first
    // half of their bytes joins the chunk, and the reply honestly says how many.
    void takeDataPartly(unsigned count);
    void failSums(unsigned count);
    void failWrites(uint8_t status, unsigned count);
    void failPrepares(uint8_t status, unsigned count);

    MemoryRanges flashRanges() const;
    MemoryRanges loaderRam() const;
    void clearFlash();
    LoaderStats stats() const;

private:
    struct Fault {
        uint8_t status = 0;
        unsigned left = 0;
        bool take();
    };

    std::vector<uint8_t> initialise();
    std::vector<uint8_t> prepare(const std::vector<uint8_t>& request);
    std::vector<uint8_t> takeData(const std::vector<uint8_t>& request);
    std::vector<std::vector<uint8_t>> takeUeiData(const std::vector<uint8_t>& request);
    std::vector<uint8_t> reportSum();
    std::vector<uint8_t> write(const std::vector<uint8_t>& request);
    Outcome load();
    Outcome reboot();
    bool appendToChunk(const uint8_t* bytes, std::size_t count);

    mutable std::mutex mutex_;
    uint16_t blockSize_ = 512;
    bool ueiData_ = false;
    LoadBehaviour loadBehaviour_ = LoadBehaviour::answer;
    RebootBehaviour rebootBehaviour_ = RebootBehaviour::drop;
    std::chrono::milliseconds restartTime_{300};
    std::chrono::milliseconds rebootTime_{500};
    Fault dataCountFault_, partialDataFault_, sumFault_, writeFault_, prepareFault_;

    bool receivingLoader_ = false;  // between INIT and LOAD: blocks go to loader RAM
    bool blockOpen_ = false;
    uint32_t blockAddress_ = 0;
    uint32_t blockOffset_ = 0;   // where the next WRITE goes
    uint32_t loaderOffset_ = 0;  // where the next loader bytes go
    std::vector<uint8_t> chunk_;
    uint32_t sum_ = 0;
    // A DATA_UEI byte sequence still arriving.
    std::vector<uint8_t> sequence_;
    bool sequenceOpen_ = false;
    bool sequenceBroken_ = false;  // out of order: its remaining packets are dropped
    uint8_t nextSequenceNumber_ = 0;

    MemoryRanges flash_;
    MemoryRanges loaderRam_;
    LoaderStats stats_;
};

}  // namespace halcyonix_sim
