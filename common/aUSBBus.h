/* The USB backend of the library, and the in-memory bus that stands in for real USB.

   The USB stream (aStream_USB.h) and USB discovery reach devices through one process-wide
   backend: libusb (the default, real devices) or the in-memory bus. A program or test selects
   the bus with aUSBBus_SelectBackend before it opens USB links; nothing else selects it.

   On the bus, a simulated device is plugged with its serial number, model and the maximum
   packet sizes of its bulk IN and OUT endpoints. The host side sees it as a module's vendor
   interface: aStream_CreateUSB(serial) opens it, reads take the IN transfers the device side
   queued with aUSBBus_SendIn, writes arrive at the device side as OUT transfers, one per bulk
   transfer, through the OUT handler or, without one, through aUSBBus_ReceiveOut.

   Every function is thread-safe; a device may be fed from any thread. */
#ifndef HALCYONIX_AUSBBUS_H
#define HALCYONIX_AUSBBUS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    aUSBBackendLibusb = 0, /* real devices through libusb-1.0 */
    aUSBBackendMemory = 1  /* the in-memory bus below */
} aUSBBackend;

/* Selects the backend for streams and enumerations opened from now on. */
aErr aUSBBus_SelectBackend(aUSBBackend backend);
aUSBBackend aUSBBus_GetBackend(void);
/* Restarts the backend's USB context so that modules that re-enumerated (a module restarting
   into its loader) are found afresh: libusb exits and starts again; the in-memory bus has
   nothing to restart. aErrBusy while a module is open through the context, or when libusb
   cannot start again. */
aErr aUSBBus_RefreshContext(void);

/* One module on the USB side, as enumeration reports it. */
typedef struct aUSBDeviceInfo {
    uint32_t serialNumber;
    uint16_t model;      /* xx of a product identifier 0x00xx, else 0 */
} aUSBDeviceInfo;

/* Fills up to `capacity` entries with the modules the selected backend sees and reports their
   number through `count` (which may exceed `capacity`). A module is a device of vendor 0x3A9F
   with a product identifier below 0x1000 that offers the vendor interface (class 0xFF,
   subclass 0x88, protocol 0x10) and whose serial text names a serial number: "RFICB<decimal>.A",
   or else hexadecimal digits. Modules come in the order first seen, one per serial number
   (with the model of the device seen last under it), at most 128. */
aErr aUSBBus_ListDevices(aUSBDeviceInfo* devices, size_t capacity, size_t* count);

/* Where one module device sits. */
typedef struct aUSBDeviceLocation {
    uint8_t bus;
    uint8_t address; /* the device address on its bus, which changes when it re-enumerates */
    char port[24];   /* the ports from the root hub, dotted ("1.4"); "" where not known */
} aUSBDeviceLocation;

/* Fills up to `capacity` entries with where each module device whose serial text names
   `serialNumber` sits, and reports their number through `count` (which may exceed `capacity`).
   The module list above shows one module per serial number; here two devices that answer under
   one serial number are two entries, so that a caller can tell them apart. */
aErr aUSBBus_LocateModule(uint32_t serialNumber, aUSBDeviceLocation* locations, size_t capacity, size_t* count);

typedef struct aUSBBusDevice aUSBBusDevice;

/* Called for every OUT transfer the host makes, on the host writer's thread; it must not
   block for long. The bytes are valid during the call only. */
typedef void (*aUSBBusOutHandler)(const uint8_t* bytes, size_t length, void* reference);

/* Plugs a module into the bus: vendor 0x3A9F, product `model`, the serial number as eight
   hexadecimal digits, the vendor interface. A maximum packet size of 0 leaves that endpoint
   out, so that opening the device fails as a device without a usable vendor interface
   (aErrInitialization). NULL when the serial number is 0 or already plugged, or memory is
   short. */
aUSBBusDevice* aUSBBus_Plug(uint32_t serialNumber, uint16_t model,
                            uint16_t inMaxPacketSize, uint16_t outMaxPacketSize);
/* A device described as the host's USB stack shows it: any vendor and product, its serial
   text, whether it offers the vendor interface, whether the host may open it at all. Unlike
   aUSBBus_Plug it may share a serial number with a device already plugged (one module seen
   twice). Opening by serial number takes the first such device in plug order. */
typedef struct aUSBBusDescription {
    uint16_t vendorId;
    uint16_t productId;
    const char* serialText;
    bool vendorInterface;
    bool denied; /* opening it fails for lack of rights */
} aUSBBusDescription;
aUSBBusDevice* aUSBBus_PlugDescribed(const aUSBBusDescription* description, uint16_t inMaxPacketSize,
                                     uint16_t outMaxPacketSize);
/* Unplugs and frees the device and nulls the caller's pointer. Streams still open on it then
   report aErrIO. */
aErr aUSBBus_Unplug(aUSBBusDevice** device);
/* Marks the device as held by another program: opening it gives aErrBusy. */
aErr aUSBBus_SetHeld(aUSBBusDevice* device, bool held);

/* Queues one IN transfer of at most the IN endpoint's maximum packet size (0 bytes is a
   zero-length transfer). aErrSize for a longer one. */
aErr aUSBBus_SendIn(aUSBBusDevice* device, const uint8_t* bytes, size_t length);
/* Installs (or, with NULL, removes) the OUT handler. */
aErr aUSBBus_SetOutHandler(aUSBBusDevice* device, aUSBBusOutHandler handler, void* reference);
/* Takes the oldest queued OUT transfer, waiting up to timeoutMs: aErrTimeout when none came,
   aErrOverrun (the transfer stays queued, `length` gives its size) when it does not fit. */
aErr aUSBBus_ReceiveOut(aUSBBusDevice* device, uint8_t* buffer, size_t capacity, size_t* length,
                        uint32_t timeoutMs);
/* Fault injection: the next `count` OUT transfers are refused (nothing is delivered). */
aErr aUSBBus_FailOutTransfers(aUSBBusDevice* device, uint32_t count);
/* Fault injection: the next `count` OUT transfers are not taken: each waits its time-out. */
aErr aUSBBus_TimeOutOutTransfers(aUSBBusDevice* device, uint32_t count);
typedef enum {
    aUSBBusStallNone = 0,
    aUSBBusStallClearable = 1, /* halted until the host clears the halt */
    aUSBBusStallStuck = 2      /* halted, and clearing the halt fails */
} aUSBBusStall;
/* Fault injection: halts the IN or the OUT endpoint; a halted endpoint fails every transfer
   with a stall. */
aErr aUSBBus_StallEndpoint(aUSBBusDevice* device, bool in, aUSBBusStall stall);
/* How many IN transfers of the host ended by their time-out since the device was plugged. */
uint32_t aUSBBus_InTimeOuts(const aUSBBusDevice* device);
/* Whether a host stream has the device open. */
bool aUSBBus_IsOpen(const aUSBBusDevice* device);

#ifdef __cplusplus
}
#endif

#endif
