/* Discovery: which modules can be reached over a transport, and how. Each module found is
   reported as one link specifier (linkSpec), the fixed 128-byte record that links consume and
   that network modules and link servers send, byte for byte, as their beacon answer.

   USB modules are enumerated through the selected USB backend (aUSBBus.h); first-generation
   network modules answer a UDP multicast query; network modules and link servers (types 4 to 7)
   answer a UDP beacon request. */
#ifndef HALCYONIX_ADISCOVERY_H
#define HALCYONIX_ADISCOVERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t linkType;
enum {
    USB = 1,    /* vendor-specific USB interface */
    TCPIP = 2,  /* direct TCP connection to a first-generation network module */
    SERIAL = 3, /* serial port; never discovered, built by the caller */
    AETHER = 4  /* client connection to a link server or network module; 5 to 7 are alike */
};

/* 32 little-endian words; the offsets are a wire format and never move. Bytes a transport
   layout does not use are 0. */
typedef struct linkSpec {
    linkType type;               /* offset 0 */
    uint32_t serialNumber;       /* offset 4; 0 means no module */
    uint32_t module;             /* offset 8: the module's address on its bus, 0 when absent */
    uint32_t router;             /* offset 12: the address of the module that routes to it */
    uint32_t routerSerialNumber; /* offset 16 */
    uint32_t model;              /* offset 20 */
    union {
        struct {
            uint32_t usbId; /* offset 24: opens the device; the serial number */
        } usb;
        struct {
            uint32_t ipAddress; /* offset 24, network byte order */
            uint32_t ipPort;    /* offset 28 */
        } ip;
        struct {
            uint32_t baudRate;  /* offset 24 */
            char portName[100]; /* offset 28, terminated */
        } serial;
        uint8_t bytes[104];
    } t;
} linkSpec;

#ifdef __cplusplus
#define HX_STATIC_ASSERT static_assert
#else
#define HX_STATIC_ASSERT _Static_assert
#endif
HX_STATIC_ASSERT(sizeof(linkSpec) == 128, "a link specifier is 128 bytes");
HX_STATIC_ASSERT(offsetof(linkSpec, serialNumber) == 4, "serialNumber at 4");
HX_STATIC_ASSERT(offsetof(linkSpec, module) == 8, "module at 8");
HX_STATIC_ASSERT(offsetof(linkSpec, router) == 12, "router at 12");
HX_STATIC_ASSERT(offsetof(linkSpec, routerSerialNumber) == 16, "routerSerialNumber at 16");
HX_STATIC_ASSERT(offsetof(linkSpec, model) == 20, "model at 20");
HX_STATIC_ASSERT(offsetof(linkSpec, t.usb.usbId) == 24, "usbId at 24");
HX_STATIC_ASSERT(offsetof(linkSpec, t.ip.ipAddress) == 24, "ipAddress at 24");
HX_STATIC_ASSERT(offsetof(linkSpec, t.ip.ipPort) == 28, "ipPort at 28");
HX_STATIC_ASSERT(offsetof(linkSpec, t.serial.baudRate) == 24, "baudRate at 24");
HX_STATIC_ASSERT(offsetof(linkSpec, t.serial.portName) == 28, "portName at 28");
/* The record is used as it lies in memory on the wire, whose words are little-endian. */
HX_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "linkSpec words are little-endian");
#undef HX_STATIC_ASSERT

/* A new heap specifier, all 0 but `type`; NULL when memory runs out. */
linkSpec* aLinkSpec_Create(linkType type);
/* A new heap copy of all 128 bytes; NULL when memory runs out. */
linkSpec* aLinkSpec_Copy(linkSpec specifier);
/* Frees the specifier and nulls the caller's pointer; aErrParam for a null one. */
aErr aLinkSpec_Destroy(linkSpec** specifier);

/* Called once per module found, on the caller's thread. `specifier` is valid during the call only;
   `found` is false on entry and, when set, counts the module towards the result. Returns
   true to go on, false to stop discovery. */
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* specifier, bool* found, void* reference);

/* Discovers the modules of one transport and reports each to the callback until it returns
   false or they run out. `networkInterface` is an IPv4 address in network byte order;
   127.0.0.1 means no particular one; USB ignores it. Types 4 to 7 run beacon discovery.
   Returns the number of calls that set their found flag (8 bits), 0 also when discovery
   cannot run or the type is not a discoverable transport. */
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface);
/* As aDiscovery_EnumerateModules, except that once a call has set its found flag a TCP/IP
   discovery waits for each further reply at most `settleMs` (instead of the 2000 ms after
   which a full discovery ends): time for the other answers to the same query, so that a caller
   looking for every module of one serial number need not sit out the whole silence. */
uint8_t aDiscovery_EnumerateModulesSettling(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                            uint32_t networkInterface, uint32_t settleMs);
/* A heap specifier of the first module found with a serial number, or NULL. */
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
/* A heap specifier of the module with this serial number, or NULL. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/* Beacon discovery of network modules and link servers (what types 4 to 7 run). Interface 0
   or 127.0.0.1 is local mode: the request goes out on loopback and only answers that carry
   127.0.0.1 (or the beacon's own address) are reported. Every answer is reported with the type
   its sender put into it; an answer heard again is reported once. */
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);

/* Up to `capacity` IPv4 addresses (network byte order) of the machine's broadcast-capable
   interfaces, as the messaging library lists them, in its order; the number stored. */
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
/* The dotted text of an address (network byte order) in `buffer`, which is cleared first; the
   text's length, or 0 when `size` is below 22 or the conversion fails. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

/* Where the few diagnostic lines of discovery go (for example a USB module that could not be
   opened for lack of rights); `mask` is the program's diagnostic bit for network discovery.
   Without a handler they are dropped. Set it before discovery runs on other threads. */
typedef void (*aDiscoveryDiagnosticProc)(uint32_t mask, const char* line);
void aDiscovery_SetDiagnosticHandler(aDiscoveryDiagnosticProc handler);
#define aDISCOVERY_DIAGNOSTIC_MASK 0x00000100u

/* The network interface of beacons, a process-wide setting of the messaging library: a dotted
   IPv4 address, "" for its default choice, or "*" for all interfaces. Every change is made
   under one process-wide lock, which is not recursive: a thread that holds it must release it
   before taking it again. */
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);
/* Both refuse a text that is neither a dotted IPv4 address nor "" nor "*" (false, and the
   lock is not taken). The second first saves the current text as the backup. */
bool zBeaconInterface_setAndLock(const char* text);
bool zBeaconInterface_backupSetAndLock(const char* text);
/* Sets the backup text again, then releases the lock. */
void zBeaconInterface_restoreAndUnlock(void);
void zBeaconInterface_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
