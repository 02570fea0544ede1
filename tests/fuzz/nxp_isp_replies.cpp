// What an NXP serial boot loader answers, as the recovery drives it: after a byte that
// chooses the size of the RAM write, the input is the script of the line's bytes toward the
// host (see ScriptedLine.h), read by one programming run: synchronisation, echo off, unlock,
// the chip's serial number, prepare, erase, a RAM write with its checksums, copy, go.
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "NXPSerial.h"
#include "ScriptedLine.h"
#include "UpdaterDisplay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    debugAddMask(0xFFFFFFFF);  // every diagnostic is formatted, with the chip's replies in it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t writeWords = input.byte() % 64;
    NXPSerial isp(std::make_unique<ScriptedPort>(std::make_shared<ScriptedChunks>(input)));
    if (isp.OpenPort("scripted", 115200) != aErrNone)
        __builtin_trap();
    isp.Synchronize();
    isp.SetEcho(false);
    isp.Unlock();
    isp.ReadSerialNumber();
    isp.Prepare(0, 3);
    isp.Erase(0, 3);
    const std::vector<uint8_t> code(4u * (writeWords + 1), 0xA5);
    isp.Write(0x40000200, code.data(), static_cast<uint32_t>(code.size()));
    isp.Copy(0x1000, 0x40000200, 256);
    isp.Go(0);
    return 0;
}
