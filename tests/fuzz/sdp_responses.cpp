// What an i.MX boot ROM answers to the Serial Download Protocol, over USB HID reports or the
// serial line: the first byte chooses the transport, the rest is the script of its answers.
// One loader block is written and the jump is made, as the recovery does.
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "SDPDriver.h"
#include "ScriptedLine.h"
#include "UpdaterDisplay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    debugAddMask(0xFFFFFFFF);  // every diagnostic is formatted, with the answers in it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const bool overHid = input.byte() & 1;
    auto script = std::make_shared<ScriptedChunks>(input);
    std::unique_ptr<SDPLoader_Interface> transport;
    if (overHid)
        transport = std::make_unique<HID_SDPLoader>(std::make_unique<ScriptedHid>(script));
    else
        transport = std::make_unique<Serial_SDPLoader>("scripted", std::make_unique<ScriptedPort>(script));
    SDPDriver driver(std::move(transport));
    if (!driver.open())
        __builtin_trap();
    const std::vector<uint8_t> loader(SDPDriver::kDataChunk + 100, 0x5A);
    driver.loadBlock(loader.data(), loader.size(), 0x20000400);
    driver.jumpAddress(0x20000400);
    return 0;
}
