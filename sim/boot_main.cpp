// halcyonix-bootsim: a chip's boot loader on a pseudo-terminal, for trying recovery without
// hardware. See sim/README.md.
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "SimBootPty.h"
#include "SimIspChip.h"
#include "SimSdpRom.h"
#include "SimStop.h"

using namespace halcyonix_sim;

namespace {

// Settings from the command line; anything not given keeps these defaults. The loader is "isp" or
// "sdp", the four words go to the ISP chip, a baud of 0 is passed to the pseudo-terminal as is,
// and an empty flash file means no image is written at exit.
struct Options {
    std::string loader = "isp";
    uint32_t baud = 0;
    std::array<uint32_t, 4> words{0x0000C0DE, 0x11112222, 0x33334444, 0x55556666};
    std::string flashFile;
};

void usage()
{
    std::fprintf(stderr, "usage: halcyonix-bootsim [--loader isp|sdp] [--baud N] [--words W0,W1,W2,W3]\n"
                         "                         [--flash-file PATH]\n");
}

// Reads exactly four hexadecimal words split by commas, with nothing after the last. "1,2,3,4"
// passes, "1,2,3" fails at the third word because the text ends where a comma is needed, and
// "1,2,3,4,5" fails at the fourth. Words read before a failure stay written into words.
bool parseWords(const char* text, std::array<uint32_t, 4>& words)
{
    const char* at = text;
    for (size_t i = 0; i < words.size(); ++i) {
        char* end = nullptr;
        words[i] = static_cast<uint32_t>(std::strtoul(at, &end, 16));
        if (end == at || *end != (i + 1 < words.size() ? ',' : '\0'))
            return false;
        at = end + 1;
    }
    return true;
}

// Options come strictly as flag and value pairs. The loop stops before a lone last word, and the
// final check rejects it: with argc 4 (--baud 9600 --loader) the pair at 1 is taken, the loop
// ends, and 4 % 2 is 0.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string word = argv[i];
        const char* value = argv[i + 1];
        // end serves only the baud branch. There the comma expression stores the number first and
        // then requires strtoul to have consumed the whole value, so "96x" is refused.
        char* end = nullptr;
        if (word == "--loader" && (std::strcmp(value, "isp") == 0 || std::strcmp(value, "sdp") == 0))
            options.loader = value;
        else if (word == "--baud" && (options.baud = static_cast<uint32_t>(std::strtoul(value, &end, 10)), *end == '\0'))
            continue;
        else if (word == "--words" && parseWords(value, options.words))
            continue;
        else if (word == "--flash-file")
            options.flashFile = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 2;
    }
    catchStopSignals();
    // The stop signals stay blocked but while the main thread waits for them, so none is lost
    // between the check and the wait, and the line's thread never takes one.
    sigset_t stopSignals, waiting;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // waiting gets the mask in force before this call, and sigsuspend installs it for each wait.
    // Blocking before the chip and pseudo-terminal exist means any threads they start inherit the
    // block.
    sigprocmask(SIG_BLOCK, &stopSignals, &waiting);
    try {
        SimIspChip chip(options.words);
        SimSdpRom rom;
        // What the chip does after the host's last command is what a user wants to see.
        chip.onGo([](bool started, uint32_t address) {
            if (started)
                std::printf("started user code at 0x%08X\n", address);
            else
                std::printf("stayed in the boot loader: the vector checksum is not valid\n");
            std::fflush(stdout);
        });
        rom.onJump([](uint32_t address) {
            std::printf("started user code at 0x%08X\n", address);
            std::fflush(stdout);
        });
        SimBootPty pty(
            [&](uint8_t byte, uint32_t lineBaud) {
                return options.loader == "isp" ? chip.receive(byte, lineBaud) : rom.receive(byte, lineBaud);
            },
            options.baud);
        std::printf("%s %s\nready\n", options.loader.c_str(), pty.slavePath().c_str());
        std::fflush(stdout);
        while (!stopRequested())
            sigsuspend(&waiting);
        if (!options.flashFile.empty()) {
            const std::vector<uint8_t> flash = chip.flash();
            std::ofstream(options.flashFile, std::ios::binary)
                .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halcyonix-bootsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
