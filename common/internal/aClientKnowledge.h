/* What a module client stream learnt of the module behind its server, carried over to the
   stream the link engine makes in its place when it resets the link (internal). */
#ifndef HALCYONIX_ACLIENTKNOWLEDGE_H
#define HALCYONIX_ACLIENTKNOWLEDGE_H

#include <stdint.h>

#include "aError.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aClientKnowledge aClientKnowledge;

/* The stream's module (serial number and address) and the stream enables made on it; null for
   a stream that is no module client stream. Freed with aClientKnowledge_Destroy. */
aClientKnowledge* aStream_ClientKnowledge(aStream* stream);
void aClientKnowledge_Destroy(aClientKnowledge** knowledge);

/* As aStream_CreateModuleClient, for the module `knowledge` names: a module with another
   serial number is refused (aErrConnection), and the stream enables are made again before the
   stream is given out. With null knowledge, or knowledge of no serial number, the same as
   aStream_CreateModuleClient. */
aErr aStream_CreateModuleClientFor(uint32_t address, uint16_t port, const aClientKnowledge* knowledge, aStream** stream);

/* The stream's state when it is one of `getProc`'s streams, else null. */
void* aStream_ReferenceOf(const aStream* stream, aStreamGetProc getProc);

#ifdef __cplusplus
}
#endif

#endif
