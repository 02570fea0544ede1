// What the link-sharing server reads from its clients' frames (internal): each frame holds one
// packet's wire image, and a client's byte sequence is held together until it is whole, so
// that no other client's request can come between its packets.
#ifndef HALCYONIX_ASHAREFRAMES_H
#define HALCYONIX_ASHAREFRAMES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aPacket.h"

namespace aShareFrames {

// The route request's address: the module gives no reply to it.
constexpr uint8_t kRouteAddress = 0xAF;

// A frame that holds exactly one packet's wire image; the packet's check word is left as it is.
bool toPacket(const uint8_t* bytes, size_t size, aPacket& packet);

bool isUEI(const aPacket& packet);
// A byte-sequence packet after which the module waits for more, without replying.
bool isFullContinuation(const aPacket& packet);
// The module answers every request but a route request and a byte-sequence packet that
// announces more. The server waits for a reply, and has a client wait for one, only when
// this says so: replies would go astray otherwise.
bool expectsReply(const aPacket& packet);
bool isStreamPacket(const aPacket& packet);
bool isHeartbeat(const aPacket& packet);
// Whether `reply` can be the module's answer to `request`: from the address asked (any address
// for an identification request, whose answer is an empty packet), never a stream packet, and
// with the request's command; a UEI reply also has the request's entity index and the option
// byte a reply to it carries, a module query reply the query's selector. Replies to two
// requests of the same kind cannot be told apart: the module's order of answers does that.
bool answers(const aPacket& request, const aPacket& reply);

// The byte sequences of clients, named by their identities, held until whole. One client may
// have several under way at once (its threads set different options); a client's packets of
// other requests pass by. A sequence that stops coming is forgotten after a while (counted in
// other clients' packets taken). One that misses a packet, or is longer than any the module
// takes, is dropped with the rest of its packets, so that it never arrives cut short or as a
// later part of itself that looks whole.
class SequenceGrouper {
public:
    // True when the packet belongs to a sequence and was taken; when it completed one, `whole`
    // holds the sequence's packets to forward, in order.
    bool take(const std::string& client, const aPacket& packet, std::vector<aPacket>& whole);
    size_t pending() const { return sequences_.size(); }

private:
    struct PendingSequence {
        std::string client;
        std::vector<aPacket> packets;
        int lifeLeft;
        bool broken;  // a packet went missing: the rest is dropped up to the sequence's end
    };
    void ageOthers(const std::string& client);

    // By client and the request's address, command, option and index.
    std::map<std::string, PendingSequence> sequences_;
};

// How long a client waits for the reply to a request it sent (ms): the acknowledgement of a
// byte sequence of more than 1000 bytes 4 s, a store slot's opening 3 s, anything else 1 s. A request that
// waited longer at the server is one its client gave up on.
uint32_t clientWaitMs(const std::vector<aPacket>& request);

}  // namespace aShareFrames

#endif
