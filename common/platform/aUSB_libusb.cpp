// The libusb backend: finds a module by vendor and serial string, claims its vendor interface
// and moves bulk transfers. Thin on purpose: the stream's logic sits above the seam.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "aUSBBackend.h"

namespace aPlatform {

namespace {

// The process's one libusb context. A refresh replaces it; the lock keeps an enumeration and a
// refresh apart, and a refresh is refused while a connection opened in the context lives.
struct Context {
    std::mutex lock;
    libusb_context* handle = nullptr;
    std::atomic<int> openConnections{0};
};

Context& sShared() {
    static Context shared;
    return shared;
}

// The context, started on first use; null when libusb cannot start. The caller holds the lock.
libusb_context* sContextLocked() {
    Context& shared = sShared();
    if (!shared.handle && libusb_init(&shared.handle) != 0) shared.handle = nullptr;
    return shared.handle;
}

UsbTransfer sSubmitResult(int result) {
    switch (result) {
    case LIBUSB_ERROR_NO_DEVICE: return UsbTransfer::Gone;
    case LIBUSB_ERROR_PIPE: return UsbTransfer::Stalled;
    default: return UsbTransfer::Failed;
    }
}

// A transfer that ended by its time-out with bytes moved is a short transfer, not a time-out.
UsbTransfer sTransferResult(libusb_transfer_status status, int transferred) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbTransfer::Done;
    case LIBUSB_TRANSFER_TIMED_OUT: return transferred > 0 ? UsbTransfer::Done : UsbTransfer::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return UsbTransfer::Cancelled;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbTransfer::Gone;
    case LIBUSB_TRANSFER_STALL: return UsbTransfer::Stalled;
    default: return UsbTransfer::Failed;
    }
}

constexpr uint32_t kControlTimeoutMs = 1000;

struct Endpoints {
    int interface = -1;
    uint8_t in = 0, out = 0;
    uint16_t inSize = 0, outSize = 0;
};

// One transfer, made once and used for every request on its endpoint. libusb's synchronous
// calls are not used: their callback still reads the transfer after it has told the waiting
// thread that it completed, and that thread frees it at once (libusb 1.0.26, fixed upstream in
// 1.0.27); when another thread handles the completion, as it does for a reader and a writer on
// one handle, that is a use after free. Here the callback's last act is the store that releases
// the waiter, and libusb reads nothing of a transfer after its callback returns, so a transfer
// may be freed as soon as its waiter has seen it complete.
//
// A transfer that timed out is cancelled, and the cancel completes it as soon as the device's
// stack gives the request back. A stack that never does would hold the caller forever, so the
// wait for the cancel is bounded: past it the pipe gives the transfer up and fails this and
// every later request. libusb may still complete the transfer until the handle closes, so it
// moves data through a buffer of its own, and a given-up transfer keeps that buffer and its
// completion flag for good: nothing libusb may still write to is ever freed.
class Pipe {
public:
    explicit Pipe(libusb_context* context)
        : context_(context), transfer_(libusb_alloc_transfer(0)), slot_(new Slot) {}
    ~Pipe() {
        if (abandoned_) {
            sKeepForGood(transfer_, slot_);  // libusb may hold the transfer until its handle closes
            return;
        }
        libusb_free_transfer(transfer_);
        delete slot_;
    }
    bool made() const { return transfer_ != nullptr; }

    // One bulk transfer on the endpoint.
    UsbTransfer run(libusb_device_handle* handle, uint8_t endpoint, uint8_t* buffer, size_t length, size_t& moved,
                    uint32_t timeoutMs) {
        const bool in = endpoint & LIBUSB_ENDPOINT_IN;
        return submitAndWait(
            buffer, length, in, 0,
            [&](uint8_t* staged) {
                libusb_fill_bulk_transfer(transfer_, handle, endpoint, staged, static_cast<int>(length), &Pipe::sDone,
                                          slot_, timeoutMs);
            },
            moved, timeoutMs);
    }

    // One control transfer on endpoint 0; `buffer` begins with the setup packet and has room
    // for its data stage, and `moved` counts the data stage only.
    UsbTransfer control(libusb_device_handle* handle, uint8_t* buffer, size_t& moved, uint32_t timeoutMs) {
        const auto* setup = reinterpret_cast<const libusb_control_setup*>(buffer);
        const size_t length = LIBUSB_CONTROL_SETUP_SIZE + libusb_le16_to_cpu(setup->wLength);
        const bool in = setup->bmRequestType & LIBUSB_ENDPOINT_IN;
        return submitAndWait(
            buffer, length, in, LIBUSB_CONTROL_SETUP_SIZE,
            [&](uint8_t* staged) {
                libusb_fill_control_transfer(transfer_, handle, staged, &Pipe::sDone, slot_, timeoutMs);
            },
            moved, timeoutMs);
    }

    // Ends the transfer in flight as cancelled, or the next one when none is.
    void cancel() {
        std::lock_guard<std::mutex> hold(lock_);
        if (abandoned_) return;
        if (!inFlight_ || libusb_cancel_transfer(transfer_) != 0) cancelPending_ = true;
    }

private:
    // How long past its own time-out a transfer may take to come back, and then how long a
    // cancel may take to complete it.
    static constexpr std::chrono::milliseconds kCompletionGrace{2000};
    static constexpr std::chrono::milliseconds kCancelGrace{2000};

    // What libusb writes when it completes the transfer.
    struct Slot {
        std::atomic<bool> done{true};
        std::vector<uint8_t> staging;
    };

    // Runs the transfer of `length` bytes of `buffer` through the staging buffer: all of them go
    // out, or for an IN transfer only its `header` (a control transfer's setup packet) goes out
    // and the header and the bytes that came in come back.
    template <typename Fill>
    UsbTransfer submitAndWait(uint8_t* buffer, size_t length, bool in, size_t header, Fill fill, size_t& moved,
                              uint32_t timeoutMs) {
        moved = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (abandoned_) return UsbTransfer::Failed;
            if (cancelPending_) {
                cancelPending_ = false;
                return UsbTransfer::Cancelled;
            }
            if (slot_->staging.size() < length) slot_->staging.resize(length);
            std::copy(buffer, buffer + (in ? header : length), slot_->staging.begin());
            slot_->done = false;
            fill(slot_->staging.data());
            const int submitted = libusb_submit_transfer(transfer_);
            if (submitted != 0) return sSubmitResult(submitted);
            inFlight_ = true;
        }
        // libusb cancels the transfer at its time-out; the wait is for that, with room to spare.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) + kCompletionGrace;
        bool cancelled = false;
        // A completion handled by another thread wakes this one as an event waiter; the slice
        // only bounds the wait should libusb never complete the transfer.
        while (!slot_->done.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline + kCancelGrace) {
                std::lock_guard<std::mutex> hold(lock_);
                abandoned_ = true;
                return UsbTransfer::Failed;
            }
            if (now > deadline && !cancelled) {
                libusb_cancel_transfer(transfer_);
                cancelled = true;
            }
            timeval slice{0, 500000};
            libusb_handle_events_timeout_completed(context_, &slice, nullptr);
        }
        std::lock_guard<std::mutex> hold(lock_);
        inFlight_ = false;
        moved = static_cast<size_t>(std::max(transfer_->actual_length, 0));
        if (in) {
            const size_t back = std::min(length, header + moved);
            std::copy(slot_->staging.begin(), slot_->staging.begin() + static_cast<std::ptrdiff_t>(back), buffer);
        }
        return sTransferResult(transfer_->status, transfer_->actual_length);
    }

    static void LIBUSB_CALL sDone(libusb_transfer* transfer) {
        static_cast<Slot*>(transfer->user_data)->done = true;
    }

    // Given-up transfers are rare (a faulty host stack), so keeping them costs little.
    static void sKeepForGood(libusb_transfer* transfer, Slot* slot) {
        static std::mutex lock;
        static auto* kept = new std::vector<std::pair<libusb_transfer*, Slot*>>;  // never freed, on purpose
        std::lock_guard<std::mutex> hold(lock);
        kept->emplace_back(transfer, slot);
    }

    libusb_context* context_;
    libusb_transfer* transfer_;
    Slot* slot_;
    std::mutex lock_;
    bool inFlight_ = false;
    bool cancelPending_ = false;
    bool abandoned_ = false;
};

class LibusbConnection : public UsbConnection {
public:
    LibusbConnection(libusb_context* context, libusb_device_handle* handle, const Endpoints& endpoints)
        : handle_(handle), endpoints_(endpoints), in_(context), out_(context) {
        ++sShared().openConnections;
    }
    ~LibusbConnection() override {
        if (handle_) {
            libusb_release_interface(handle_, endpoints_.interface);
            libusb_close(handle_);
        }
        --sShared().openConnections;
    }
    bool made() const { return in_.made() && out_.made(); }
    void disown() { handle_ = nullptr; }
    uint16_t inMaxPacketSize() const override { return endpoints_.inSize; }
    uint16_t outMaxPacketSize() const override { return endpoints_.outSize; }
    UsbTransfer bulkIn(uint8_t* buffer, size_t capacity, size_t& got, uint32_t timeoutMs) override {
        return in_.run(handle_, endpoints_.in, buffer, capacity, got, timeoutMs);
    }
    UsbTransfer bulkOut(const uint8_t* bytes, size_t count, size_t& sent, uint32_t timeoutMs) override {
        return out_.run(handle_, endpoints_.out, const_cast<uint8_t*>(bytes), count, sent, timeoutMs);
    }
    bool clearHalt(bool in) override {
        return libusb_clear_halt(handle_, in ? endpoints_.in : endpoints_.out) == 0;
    }
    bool cancelIn() override {
        in_.cancel();
        return true;
    }

private:
    libusb_device_handle* handle_;
    Endpoints endpoints_;
    Pipe in_, out_;
};

// The vendor interface's bulk endpoints from alternate setting 0; false when there is none or
// it has an endpoint of an unexpected type.
bool sFindVendorInterface(libusb_device* device, Endpoints& found) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
    bool usable = false;
    for (int i = 0; i < config->bNumInterfaces && found.interface < 0; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
        if (setting.bInterfaceClass != kVendorClass || setting.bInterfaceSubClass != kVendorSubclass ||
            setting.bInterfaceProtocol != kVendorProtocol)
            continue;
        found.interface = setting.bInterfaceNumber;
        usable = true;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;  // never used for data
            if (type != LIBUSB_TRANSFER_TYPE_BULK) usable = false;
            else if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                found.in = endpoint.bEndpointAddress;
                found.inSize = endpoint.wMaxPacketSize;
            } else {
                found.out = endpoint.bEndpointAddress;
                found.outSize = endpoint.wMaxPacketSize;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return usable && found.inSize > 0 && found.outSize > 0;
}

// A string descriptor of an opened device as text (code units beyond ASCII become '?'); empty
// when it has none. Read with a transfer of our own rather than libusb's synchronous call, which
// would meet the fault described at Pipe when an open connection's thread handles its completion.
std::string sStringDescriptor(libusb_context* context, libusb_device_handle* handle, uint8_t index, uint16_t language) {
    if (index == 0 && language != 0) return {};
    Pipe pipe(context);
    if (!pipe.made()) return {};
    uint8_t buffer[LIBUSB_CONTROL_SETUP_SIZE + 255];
    libusb_fill_control_setup(buffer, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), language, 255);
    size_t moved = 0;
    if (pipe.control(handle, buffer, moved, kControlTimeoutMs) != UsbTransfer::Done) return {};
    const uint8_t* descriptor = buffer + LIBUSB_CONTROL_SETUP_SIZE;
    if (moved < 2 || descriptor[1] != LIBUSB_DT_STRING) return {};
    const size_t length = std::min<size_t>(moved, descriptor[0]);
    std::string text;
    for (size_t at = 2; at + 1 < length; at += 2) {
        if (index == 0) return std::string(reinterpret_cast<const char*>(descriptor + at), 2);  // the first language
        text.push_back(descriptor[at + 1] == 0 && descriptor[at] < 0x80 ? static_cast<char>(descriptor[at]) : '?');
    }
    return text;
}

// The serial-number string of an opened device, in its first language; empty when it has none.
std::string sSerialText(libusb_context* context, libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return {};
    const std::string languages = sStringDescriptor(context, handle, 0, 0);
    if (languages.size() != 2) return {};
    const uint16_t language = static_cast<uint16_t>(static_cast<uint8_t>(languages[0]) | static_cast<uint8_t>(languages[1]) << 8);
    return sStringDescriptor(context, handle, index, language);
}

UsbOpen sClaim(libusb_device* device, libusb_device_handle* handle, UsbConnectionPtr& connection) {
    Endpoints endpoints;
    if (!sFindVendorInterface(device, endpoints)) return UsbOpen::NoInterface;
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, endpoints.interface);
    if (claimed == LIBUSB_ERROR_BUSY) return UsbOpen::Busy;
    if (claimed != 0) return UsbOpen::NoInterface;
    // The caller holds the context's lock while it visits modules.
    auto opened = std::make_unique<LibusbConnection>(sShared().handle, handle, endpoints);
    if (!opened->made()) {
        opened->disown();  // the caller closes the handle, which gives the claim back
        return UsbOpen::NoInterface;
    }
    connection = std::move(opened);
    return UsbOpen::Opened;
}

// Visits every opened module with its descriptor and serial number; the visitor returns true
// when it kept the handle. Reports whether some module could not be opened for lack of rights.
template <typename Visit>
bool sEachModule(Visit visit) {
    std::lock_guard<std::mutex> hold(sShared().lock);
    libusb_context* context = sContextLocked();
    if (!context) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool denied = false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || descriptor.idVendor != kModuleVendor)
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened != 0) {
            denied |= opened == LIBUSB_ERROR_ACCESS;
            continue;
        }
        const uint32_t serial = usbSerialNumberFromText(sSerialText(context, handle, descriptor.iSerialNumber));
        const bool kept = serial != 0 && visit(list[i], handle, descriptor, serial);
        if (!kept) libusb_close(handle);
        if (kept) break;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return denied;
}

}  // namespace

UsbOpen libusbOpen(uint32_t serialNumber, UsbConnectionPtr& connection) {
    UsbOpen result = UsbOpen::NotFound;
    const bool denied = sEachModule([&](libusb_device* device, libusb_device_handle* handle,
                                        const libusb_device_descriptor&, uint32_t serial) {
        if (serial != serialNumber) return false;
        result = sClaim(device, handle, connection);
        return result == UsbOpen::Opened;
    });
    return result == UsbOpen::NotFound && denied ? UsbOpen::Denied : result;
}

bool libusbDescribe(std::vector<UsbDeviceDescription>& devices) {
    std::lock_guard<std::mutex> hold(sShared().lock);
    libusb_context* context = sContextLocked();
    if (!context) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        UsbDeviceDescription device;
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || descriptor.idVendor != kModuleVendor)
            continue;
        device.vendorId = descriptor.idVendor;
        device.productId = descriptor.idProduct;
        device.bus = libusb_get_bus_number(list[i]);
        device.address = libusb_get_device_address(list[i]);
        uint8_t ports[7];
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        for (int p = 0; p < depth; ++p) device.port += (p ? "." : "") + std::to_string(ports[p]);
        Endpoints endpoints;
        sFindVendorInterface(list[i], endpoints);
        device.vendorInterface = endpoints.interface >= 0;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) == 0) {
            device.readable = true;
            device.serialText = sSerialText(context, handle, descriptor.iSerialNumber);
            libusb_close(handle);
        }
        devices.push_back(std::move(device));
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return true;
}

bool libusbRefreshContext() {
    Context& shared = sShared();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.openConnections > 0) return false;
    if (shared.handle) libusb_exit(shared.handle);
    shared.handle = nullptr;
    return sContextLocked() != nullptr;
}

}  // namespace aPlatform
