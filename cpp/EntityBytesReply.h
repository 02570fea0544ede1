// The reply side of an entity's byte-sequence get (internal): the receipt that collects the
// sequence's packets and the link filter that takes them.
#ifndef HALCYONIX_ENTITYBYTESREPLY_H
#define HALCYONIX_ENTITYBYTESREPLY_H

#include <cstdint>

#include "aPacket.h"
#include "aUEI.h"

namespace Voltaris::Halcyonix {

// A byte-sequence get in progress; the uei comes first so that the link's receive, which hands
// its filter the uei, hands it the whole receipt.
struct BytesReceipt {
    uei expected;
    uint8_t nextSequence;
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t* length;
    aErr error;
    bool more;
};

// Takes the next packet of the sequence (or the module's error reply) into the receipt;
// `reference` is the receipt.
uint8_t ueiBytesReplyFilter(const aPacket* packet, void* reference);

}  // namespace Voltaris::Halcyonix

#endif
