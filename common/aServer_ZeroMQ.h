/* The link-sharing server: puts one device link in front of several client links, in this and
   other processes. Each client request packet goes to the module in turn and the module's
   reply back to the client that asked; stream samples go, pooled, to every client that enabled
   streaming; one client's multi-packet byte sequence reaches the module unbroken; clients
   cannot change the module's routing. The link engine creates and destroys servers. */
#ifndef HALCYONIX_ASERVER_ZEROMQ_H
#define HALCYONIX_ASERVER_ZEROMQ_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aServer aServer;

/* A server for a registered link to a module (USB, TCP/IP or serial), not yet started.
   `interfaceAddress` is an IPv4 address in network byte order; 0 or 127.0.0.1 picks the
   machine's first IPv4 interface (loopback when it has none). A local-only server listens on
   127.0.0.1 whatever it is given, and answers discovery from this machine only. NULL for any
   other link, or short memory. */
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool localOnly);
/* Opens the sockets, starts the server's tasks and takes over the device link's received
   packets. Once the model is known, the server answers each beacon discovery request with its
   link specifier for about 2 s. aErrParam for NULL, aErrResource when any part cannot be set up. */
aErr aServer_Start(aServer* server);
/* The port clients connect to, and the address it listens on (network byte order). */
aErr aServer_GetPort(const aServer* server, uint16_t* port);
aErr aServer_GetInterface(const aServer* server, uint32_t* address);
/* Forgets every client still waiting for a reply, so no stale client receives a later one. */
aErr aServer_FlushFIFO(aServer* server);
/* The module's model and address, learnt by the identification exchange. */
aErr aServer_SetModel(aServer* server, uint8_t model);
aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress);
/* Stops the tasks, gives the device link its received packets back, frees everything and nulls
   the caller's pointer. The device link itself stays. */
aErr aServer_Destroy(aServer** server);

#ifdef __cplusplus
}
#endif

#endif
