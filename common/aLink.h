/* The link engine: every open link of the process, addressed by a link id (0 = none), shared by
   use counts; per link a reader thread that turns the stream's bytes into packets, keeps the
   stream aligned with the module and answers its heartbeats, and a writer thread that sends
   the packets callers queue. Callers exchange packets only through the link's queues. */
#ifndef HALCYONIX_ALINK_H
#define HALCYONIX_ALINK_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum linkStatus {
    linkStopped = 0,  /* initialised with a stream, workers not running */
    linkStarting = 1,
    linkRunning = 2,  /* synchronised; packets flow */
    linkStopping = 3,
    linkSyncing = 4,  /* aligning the byte stream with the module */
    linkInvalid = 5,  /* no stream; also the status of an id that is not registered */
    linkIOError = 6,  /* the last stream read failed */
    linkError = 8     /* the inbound queue refused a received packet */
} linkStatus;

/* Creation: the new or shared link id, 0 on failure (nothing is left registered then). */
uint32_t aLink_CreateUSB(uint32_t serialNumber);
/* `address` is an IPv4 address in network byte order. */
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
/* A packetized serial link; baud rates 2400 to 230400 of the standard series only. */
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
/* With a registered link id: one more use of that link. With 0: a new client link to the
   link-sharing server at the IPv4 address (network byte order) and port. */
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t linkId);
/* Puts a link-sharing server in front of a device link and returns a client link to it, which
   from then on holds the caller's use of the device link: destroying the last client link
   tears down the server and the device link. `interfaceAddress` (network byte order; 0 or
   127.0.0.1 for loopback) is where the server listens, and becomes the address it chose;
   the port it listens on is stored through `port`. A local-only server listens on 127.0.0.1
   and answers discovery from this machine only. 0 when the link is not registered, already
   served, or the module does not identify itself; the device link is then left as it was. */
uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
/* When a link of this process to the module of this transport (1 USB, 2 TCP/IP, 3 serial) and
   serial number is served by a link-sharing server, a new client link to that server, whose
   port and interface are stored through `port` and `interfaceAddress`; 0 otherwise. A served
   module is reached this way rather than through a second device link of its own. */
uint32_t aLink_CreateServedClient(uint32_t transport, uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress);
/* A link over a stream the caller built; the stream belongs to the link from now on, also
   when the creation fails. */
uint32_t aLink_Create(aStream* stream);

/* Releases one use and sets the id to 0; the last use tears the link down. aErrParam for an
   unregistered id. */
aErr aLink_Destroy(uint32_t* linkId);
/* Stops the link, opens a new stream of the same transport and starts it again; the user
   packet filter stays installed. A client link reaches only the module with the serial
   number it had (another one is refused and the link stays invalid until a later reset finds
   its module), and makes its stream enables again there. */
aErr aLink_Reset(uint32_t linkId);
linkStatus aLink_GetStatus(uint32_t linkId);

/* Queues a copy for sending; the caller keeps its packet. aErrConnection when the link has no
   stream (a reset could not make a new one).
   On a TCP/IP link whose writer has nothing left to send (and which is not pooled), the packet
   is written at once on the caller's thread instead of being handed to the writer; it then
   returns the write's result, and waits at most the socket's send bound (about 600 ms) when
   the module takes nothing. */
aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet);
/* Sends a group of packets in their order, as aLink_PutPacket sends one, keeping nothing of
   the caller's: a request of several packets (a UEI byte sequence) or one the caller is about
   to await the answer of. On a TCP/IP link whose writer has nothing left to send the caller
   writes the group itself, on a pooled link in one stream write (up to 4096 bytes each),
   where a single aLink_PutPacket on a pooled link always goes through the writer. aErrParam
   for an unregistered id or an invalid packet (nothing is then sent); otherwise the first
   failed write's or put's result. */
aErr aLink_PutPackets(uint32_t linkId, const aPacket* const* packets, uint32_t count);
/* Who reads: over a stream whose reads can be bounded (the socket and packetized serial
   streams), a caller in aLink_AwaitFirst or aLink_AwaitPacket that finds no packet waiting
   reads the stream itself while no one else does, and the reader thread keeps off the stream
   while callers await packets and for about 10 ms after the last did. Received packets are
   then taken apart on that caller's thread: the user filter, the packet log and the heartbeat
   answers run there too. Over other streams (USB, streams given to aLink_Create without a
   bounded read) they all stay on the reader thread. Received packets reach the queue either
   way; a caller that only polls with the Get forms may see a packet up to that linger late. */
/* Received packets; the caller owns what it gets. The Get forms never block. */
aPacket* aLink_GetPacket(uint32_t linkId);
aPacket* aLink_GetFirst(uint32_t linkId, aPacketFilter filter, void* reference);
aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs);
/* Waits while the link runs; a reset of the link does not end the wait. A NULL filter selects
   nothing: NULL at once. */
aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* reference, uint32_t timeoutMs);
uint32_t aLink_DrainPackets(uint32_t linkId, aPacketFilter filter, void* reference);

/* A filter that sees every complete received packet first, on the thread that reads (the
   reader thread or an awaiting caller's, see above): non-zero consumes it. It must not block
   nor wait for packets of the same link. NULL removes it. */
aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilter filter, void* reference);
/* Pooled: the writer sends all queued packets (up to 4096 bytes) in one stream write.
   aErrMode on a client link of a sharing server, which takes one packet per frame. */
aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled);

/* The packet log: records of sent (tag 1) and received (tag 2) packets and markers. */
aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size);
aErr aLink_PacketDebug_Enable(uint32_t linkId);
aErr aLink_PacketDebug_Disable(uint32_t linkId);
aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t tag, uint32_t length, const uint8_t* bytes);
/* `length`: the buffer's capacity in, the record's length out. */
aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* tag, uint32_t* length, uint8_t* buffer);
/* As aLink_PacketDebug_Read, but waits up to `timeoutMs` for a record while the log is on:
   aErrTimeout when none came. A log switched off answers at once (aErrNotFound once it is
   empty); without a log the wait ends early when one is made, else with aErrNotReady. */
aErr aLink_PacketDebug_AwaitRead(uint32_t linkId, uint8_t* tag, uint32_t* length, uint8_t* buffer,
                                 uint32_t timeoutMs);
/* Waits up to `timeoutMs` until every record has been read (or the log is gone); aErrTimeout
   when some are left. */
aErr aLink_PacketDebug_AwaitDrained(uint32_t linkId, uint32_t timeoutMs);

/* The link's transport (0 caller's stream, 1 USB, 2 TCP/IP, 3 serial, 4 client) and the
   serial number it was opened for (0xFFFFFFFF for a caller's stream; the server's address
   for a client link). aErrParam for an unregistered id or a null pointer. */
aErr aLink_GetIdentity(uint32_t linkId, uint32_t* transport, uint32_t* serialNumber);

/* The identification exchange: the module's address from its answer to an identification
   request (the first empty packet), then its model from a UEI get (the first reply to it from
   that address; other packets stay queued). aErrTimeout without an answer within 1000 ms each,
   aErrIO for an answer from address 0 or an error reply. `model` may be NULL to skip the
   second step. */
aErr aLink_GetDeviceInfo(uint32_t linkId, uint8_t* moduleAddress, uint8_t* model);

#ifdef __cplusplus
}
#endif

#endif
