/* A small UDP multicast socket for other programs: one group and port, created either to send
   or to receive. Addresses are IPv4 in network byte order. */
#ifndef HALCYONIX_AMULTICAST_H
#define HALCYONIX_AMULTICAST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aMulticast aMulticast;

/* Joins `group` on the interface holding `networkInterface` (0: 127.0.0.1), with a time-to-live
   of 1, multicast loop-back on and receives that wait at most 1000 ms; a receiving socket is
   bound to `port`. NULL on failure. */
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sendMode);
/* One datagram to the group and port: the bytes sent or -1; -2 for a null handle, -3 for a
   receiving one. */
int aMulticast_Send(aMulticast* handle, const void* data, size_t length);
/* One datagram: its length or -1 (also after 1000 ms without one); -2 for a null handle, -3
   for a sending one. */
int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size);
/* Closes and frees the socket and nulls the caller's pointer: 0, or -2 for a null handle. */
int aMulticast_Destroy(aMulticast** handle);

#ifdef __cplusplus
}
#endif

#endif
