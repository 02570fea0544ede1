// Kite images as a download or a file hands them over: load, then the edits a transfer makes
// (the serial number written into the firmware, the chip transform of a recovery) and every
// reading of the descriptor.
#include <cstdint>
#include <vector>

#include "FuzzInput.h"
#include "KiteImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint32_t serialNumber = input.word();
    const uint32_t identifier[4] = {input.word(), input.word(), input.word(), input.word()};
    const std::vector<uint8_t> image = input.rest();

    hasKiteHeader(image.data(), image.size());
    KiteFile kite;
    if (!kite.loadImage(image))
        return 0;
    kite.version();
    kite.matchesModel("SelectorC");
    kite.matchesSerial(serialNumber);
    for (int field = -1; field <= 4; ++field)
        kite.descriptorField(field);
    kite.setSerialNumber(serialNumber);
    kite.applyChipIdentifier(identifier);
    for (uint8_t type : {KITE_BlockLoader, KITE_BlockFirmware, KITE_BlockEntry})
        kite.blocksOfType(type);
    return 0;
}
