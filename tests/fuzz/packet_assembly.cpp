// Link packets assembled from wire bytes the way the link engine takes them: a byte that cannot
// continue the packet, or an odd (host) address, starts the packet again. Every complete packet
// goes through a packet queue and is read back field by field.
#include <cstring>

#include "aPacket.h"
#include "aPacketFifo.h"
#include "aUEI.h"

namespace {

void readBack(const aPacket* packet)
{
    uint8_t image[aPACKET_MAX_WIRE];
    uint32_t length = 0;
    if (aPacket_GetBytes(packet, image, sizeof image, &length) != aErrNone || length != packet->dataSize + 2u ||
        image[0] != packet->address)
        __builtin_trap();
    uint8_t field = 0;
    aPacket_GetCmd(packet, &field);
    aPacket_GetOption(packet, &field);
    aPacket_GetIndex(packet, &field);
    aUEI_isUEIPayload(packet);
    aUEI_isStreamPacket(packet);
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t queue = aPacketFifo_Create();
    aPacket* assembly = aPacket_Create();
    if (!queue || !assembly)
        __builtin_trap();
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(assembly, data[i]) != aErrNone || (assembly->address & 1)) {
            aPacket_Reset(assembly);
            continue;
        }
        if (!aPacket_IsComplete(assembly))
            continue;
        aPacket* copy = aPacket_Copy(assembly);
        if (!copy || std::memcmp(copy->data, assembly->data, assembly->dataSize) != 0)
            __builtin_trap();
        aPacket_Destroy(&copy);
        aPacketFifo_Put(queue, assembly);
        aPacket_Reset(assembly);
    }
    while (aPacket* packet = aPacketFifo_Get(queue)) {
        readBack(packet);
        aPacket_Destroy(&packet);
    }
    aPacket_Destroy(&assembly);
    aPacketFifo_Destroy(&queue);
    return 0;
}
