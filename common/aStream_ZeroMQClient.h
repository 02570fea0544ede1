/* The sharing client stream: a connection to a link-sharing server, on which each write is one
   packet's wire image and each frame the server sends back (a reply, or a pool of stream
   packets) is read byte by byte. */
#ifndef HALCYONIX_ASTREAM_ZEROMQCLIENT_H
#define HALCYONIX_ASTREAM_ZEROMQCLIENT_H

#include <stdint.h>

#include "aError.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the server at the IPv4 address (network byte order) and port. aErrParam for a
   null result pointer, aErrMemory when the state cannot be allocated, aErrConnection when no
   server accepts connections there, aErrResource when the stream cannot be made. Reads wait up
   to 1000 ms for a frame (aErrNotReady when none came, or when aStream_Interrupt ended the
   wait); an empty frame is the server's word that the module's link is lost, and its read
   gives aErrConnection (the link then stops running until it synchronises again). When the
   connection to the server drops (the serving process ended), every read and write gives
   aErrConnection, and the stream never connects to whatever server next listens on the port,
   which may serve another module; single-byte writes are aErrUnimplemented; a write the
   connection cannot take within about 100 ms is aErrBusy. One thread may read while others
   write, one at a time. */
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

/* As aStream_CreateClient, for a stream that knows its module: on creation it asks the module
   behind the server for its address and serial number (up to about 2 s; a module that does not
   tell leaves the stream as aStream_CreateClient makes it). When the connection drops, the
   reader (a read that would otherwise wait) tries a new connection, at most every 500 ms and
   for up to about 2 s each time, asking the module behind it for its serial number; it is used,
   and the stream's reads and writes work again, only when the serial number is the same. Until
   then nothing written reaches any server, and reads and writes give aErrConnection. The
   stream enables written through the stream and not disabled since are made again on the new
   connection, each acknowledged by the module, before it is used. */
aErr aStream_CreateModuleClient(uint32_t address, uint16_t port, aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
