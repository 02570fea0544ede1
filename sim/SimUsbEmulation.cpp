// Emulated USB devices for the simulated modules. The usbfs side of an emulated module: what the kernel's usbfs does for libusb (claims per
// open file, URBs submitted, completed and reaped, discards, halts, the string descriptors),
// answered from umockdev's ioctl thread.
#include "SimUsbEmulation.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

namespace halcyonix_sim {

namespace {

constexpr uint16_t kVendor = 0x3A9F;
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x02;

struct Testbed {
    UMockdevTestbed* testbed = nullptr;
    std::string problem;
    std::string root;
    unsigned nextAddress = 2;  // 1 is the root hub's
};

std::mutex gTestbedMutex;

Testbed& sTestbed() {
    static Testbed* testbed = [] {
        auto* made = new Testbed;  // lives as long as the process: clients may outlive tests
        made->testbed = umockdev_testbed_new();
        if (!made->testbed) {
            made->problem = "emulated USB cannot start: umockdev could not make its testbed";
            return made;
        }
        // Only true once a testbed exists, and only under the preload library.
        if (!umockdev_in_mock_environment()) {
            made->problem = "emulated USB cannot start: this program does not run under umockdev's preload library "
                            "(run it through tests/support/umockdev-run)";
            g_clear_object(&made->testbed);
            return made;
        }
        gchar* root = umockdev_testbed_get_root_dir(made->testbed);
        made->root = root;
        g_free(root);
        return made;
    }();
    return *testbed;
}

// One URB as the client submitted it; `data` is the client's usbdevfs_urb, resolved with its
// buffer, so that a reap writes the result back into the client's memory.
struct Urb {
    UMockdevIoctlData* data;
    UMockdevIoctlClient* client;
    std::vector<uint8_t> collected;  // IN bytes gathered so far
    int status = 0;
    int actualLength = 0;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

}  // namespace

struct EmulatedUsbPort::Device {
    mutable std::mutex mutex;
    uint32_t serialNumber = 0;
    uint8_t model = 0;
    uint16_t maxPacketSize = 64;
    std::string serialText;
    std::string syspath;
    std::string node;
    UMockdevIoctlBase* handler = nullptr;
    OutHandler out = nullptr;
    void* reference = nullptr;
    bool gone = false;
    bool held = false;
    uint32_t timingOutOut = 0;
    Stall stall[2] = {Stall::none, Stall::none};  // OUT, IN
    UMockdevIoctlClient* claimant = nullptr;
    std::vector<UMockdevIoctlClient*> known;  // clients we hold a weak reference on
    std::deque<std::vector<uint8_t>> inPackets;
    std::deque<Urb> pending;    // submitted, not complete, in submission order
    std::deque<Urb> completed;  // complete, not reaped, in completion order
    // A stack that loses cancels takes a discarded URB from the device and never gives it back.
    bool losingCancels = false;
    std::deque<Urb> lost;
    unsigned inDiscards = 0;  // IN URBs the host discarded while nothing had come in for them
    // A one-page FIFO in place of the node: the client's poll for POLLOUT sees it ready only
    // while it is empty, which it is while a completed URB waits to be reaped. A regular file,
    // which umockdev would leave there, is always ready, and libusb would spin on it.
    int doorbell = -1;
    bool doorbellFull = false;
    // umockdev's thread learns of the device through GLib, which the thread sanitizer cannot
    // see into; this makes the hand-over visible.
    std::atomic<bool> published{false};
    std::mutex goneMutex;
    std::vector<UMockdevIoctlClient*> gone_;  // freed clients not yet forgotten

    void ring() {
        const bool wantFull = completed.empty();
        if (doorbell < 0 || wantFull == doorbellFull) return;
        char byte = 0;
        const ssize_t moved = wantFull ? write(doorbell, &byte, 1) : read(doorbell, &byte, 1);
        if (moved == 1) doorbellFull = wantFull;
    }

    void giveLostBack(int status) {
        for (Urb& urb : lost) {
            urb.status = status;
            completed.push_back(std::move(urb));
        }
        lost.clear();
    }

    void complete(std::deque<Urb>::iterator at, int status) {
        at->status = status;
        completed.push_back(std::move(*at));
        pending.erase(at);
    }

    // Moves IN packets into the oldest pending IN URB, as a host controller does: packets fill
    // it until a short one (or a zero-length one) ends it or it is full; a packet larger than
    // the room left is babble.
    void feedIn() {
        for (;;) {
            auto urb = std::find_if(pending.begin(), pending.end(), [](const Urb& u) {
                return (u.urb()->endpoint & 0x80) && u.urb()->type == USBDEVFS_URB_TYPE_BULK;
            });
            if (urb == pending.end() || inPackets.empty()) return;
            if (stall[1] != Stall::none) {
                complete(urb, -EPIPE);
                continue;
            }
            const size_t room = static_cast<size_t>(urb->urb()->buffer_length) - urb->collected.size();
            std::vector<uint8_t> packet = std::move(inPackets.front());
            inPackets.pop_front();
            const size_t taken = std::min(room, packet.size());
            urb->collected.insert(urb->collected.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(taken));
            if (packet.size() > room)
                complete(urb, -EOVERFLOW);
            else if (packet.size() < maxPacketSize || urb->collected.size() == static_cast<size_t>(urb->urb()->buffer_length))
                complete(urb, 0);
        }
    }

    // The client has gone (umockdev freed it): its claim and URBs go with its file.
    void forget(UMockdevIoctlClient* client) {
        if (claimant == client) claimant = nullptr;
        known.erase(std::remove(known.begin(), known.end(), client), known.end());
        for (auto* queue : {&pending, &completed, &lost})
            for (auto at = queue->begin(); at != queue->end();) {
                if (at->client != client) {
                    ++at;
                    continue;
                }
                g_object_unref(at->data);
                at = queue->erase(at);
            }
        ring();
    }

    // GLib calls this with a lock of its own held, and the device's mutex is held around calls
    // into GLib: the client is only noted here, under a mutex held around nothing else, and
    // forgotten at the device's next request.
    static void sClientGone(gpointer self, GObject* client) {
        auto* device = static_cast<Device*>(self);
        std::lock_guard<std::mutex> lock(device->goneMutex);
        device->gone_.push_back(reinterpret_cast<UMockdevIoctlClient*>(client));
    }

    void forgetGone() {
        std::vector<UMockdevIoctlClient*> clients;
        {
            std::lock_guard<std::mutex> lock(goneMutex);
            clients.swap(gone_);
        }
        for (UMockdevIoctlClient* client : clients) forget(client);
    }

    void know(UMockdevIoctlClient* client) {
        if (std::find(known.begin(), known.end(), client) != known.end()) return;
        known.push_back(client);
        g_object_weak_ref(G_OBJECT(client), &Device::sClientGone, this);
    }

    // A claim by another open file of the device fails as the kernel's does.
    bool claimFor(UMockdevIoctlClient* client) {
        if (held || (claimant && claimant != client)) return false;
        claimant = client;
        return true;
    }

    std::vector<uint8_t> stringDescriptor(uint8_t index) const {
        std::string text;
        switch (index) {
        case 0: return {4, 3, 0x09, 0x04};  // English (United States)
        case 1: text = "Voltaris"; break;
        case 2: text = "Voltaris module"; break;
        case 3: text = serialText; break;
        default: return {};
        }
        std::vector<uint8_t> descriptor{static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text) {
            descriptor.push_back(static_cast<uint8_t>(c));
            descriptor.push_back(0);
        }
        return descriptor;
    }

    // A control URB on endpoint 0: only the standard requests a host sends to a module.
    int control(Urb& urb) {
        usbdevfs_urb* raw = urb.urb();
        if (raw->buffer_length < 8) return -EINVAL;
        const auto* setup = static_cast<const uint8_t*>(raw->buffer);
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
        const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
        if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {
            std::vector<uint8_t> descriptor = stringDescriptor(static_cast<uint8_t>(value & 0xFF));
            if (descriptor.empty()) return -EPIPE;  // the device stalls an unknown string
            descriptor.resize(std::min<size_t>({descriptor.size(), length, static_cast<size_t>(raw->buffer_length - 8)}));
            urb.collected = descriptor;
            return 0;
        }
        return -EPIPE;
    }

    int submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!data) return -EFAULT;
        auto* raw = reinterpret_cast<usbdevfs_urb*>(data->data);
        if (raw->buffer_length < 0) {
            g_object_unref(data);
            return -EINVAL;
        }
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), static_cast<gsize>(raw->buffer_length), nullptr);
        if (!buffer && raw->buffer_length > 0) {
            g_object_unref(data);
            return -EFAULT;
        }
        if (buffer) g_object_unref(buffer);  // the URB's data keeps it
        if (gone) {
            g_object_unref(data);
            return -ENODEV;
        }
        Urb urb{data, client, {}, 0, 0};
        const bool in = raw->endpoint & 0x80;
        if (raw->type == USBDEVFS_URB_TYPE_CONTROL && (raw->endpoint & 0x7F) == 0) {
            pending.push_back(std::move(urb));
            complete(pending.end() - 1, control(pending.back()));
            return 0;
        }
        const uint8_t endpoint = in ? kInEndpoint : kOutEndpoint;
        if (raw->type != USBDEVFS_URB_TYPE_BULK || raw->endpoint != endpoint) {
            g_object_unref(data);
            return -ENOENT;  // no such endpoint in the active setting
        }
        if (!claimFor(client)) {  // usbfs claims the interface implicitly, or fails
            g_object_unref(data);
            return -EBUSY;
        }
        pending.push_back(std::move(urb));
        if (stall[in ? 1 : 0] != Stall::none) {
            complete(pending.end() - 1, -EPIPE);
        } else if (in) {
            feedIn();
        } else if (timingOutOut > 0) {
            --timingOutOut;  // stays pending until the host discards it
        } else {
            Urb& taken = pending.back();
            if (out) out(static_cast<const uint8_t*>(taken.urb()->buffer), static_cast<size_t>(taken.urb()->buffer_length), reference);
            taken.actualLength = taken.urb()->buffer_length;
            complete(pending.end() - 1, 0);
        }
        return 0;
    }

    // Hands the client its oldest completed URB, with status, length and IN bytes written back.
    int reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto at = std::find_if(completed.begin(), completed.end(), [&](const Urb& u) { return u.client == client; });
        if (at == completed.end()) return gone ? -ENODEV : -EAGAIN;
        usbdevfs_urb* raw = at->urb();
        const bool control = raw->type == USBDEVFS_URB_TYPE_CONTROL;
        if (((raw->endpoint & 0x80) || control) && !at->collected.empty()) {
            std::memcpy(static_cast<uint8_t*>(raw->buffer) + (control ? 8 : 0), at->collected.data(), at->collected.size());
        }
        if ((raw->endpoint & 0x80) || control) at->actualLength = static_cast<int>(at->collected.size());
        raw->status = at->status;
        raw->actual_length = at->actualLength;
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!pointer) return -EFAULT;
        umockdev_ioctl_data_set_ptr(pointer, 0, at->data);
        g_object_unref(pointer);
        g_object_unref(at->data);
        completed.erase(at);
        return 0;
    }

    int discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        const gulong address = *reinterpret_cast<const gulong*>(arg->data);
        auto at = std::find_if(pending.begin(), pending.end(),
                               [&](const Urb& u) { return u.client == client && u.data->client_addr == address; });
        if (at == pending.end()) return -EINVAL;  // already complete
        if ((at->urb()->endpoint & 0x80) && at->urb()->type == USBDEVFS_URB_TYPE_BULK && at->collected.empty())
            ++inDiscards;
        if (losingCancels) {
            lost.push_back(std::move(*at));
            pending.erase(at);
            return 0;
        }
        complete(at, -ENOENT);
        return 0;
    }

    int clearHalt(UMockdevIoctlData* arg) {
        UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        if (!value) return -EFAULT;
        unsigned endpoint = 0;
        std::memcpy(&endpoint, value->data, sizeof endpoint);
        g_object_unref(value);
        if (endpoint != kInEndpoint && endpoint != kOutEndpoint) return -ENOENT;
        Stall& halted = stall[endpoint == kInEndpoint ? 1 : 0];
        if (halted == Stall::stuck) return -EPIPE;
        halted = Stall::none;
        if (endpoint == kInEndpoint) feedIn();
        return 0;
    }

    // The result of one request: 0 or a negative errno.
    int handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        forgetGone();
        know(client);
        if (gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
            request != USBDEVFS_RELEASEINTERFACE && request != USBDEVFS_DISCARDURB)
            return -ENODEV;
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            if (!caps) return -EFAULT;
            const guint32 value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, sizeof value);
            g_object_unref(caps);
            return 0;
        }
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_CLAIMINTERFACE: {
            // The module has one interface, number 0; both requests start with its number.
            UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            if (!number) return -EFAULT;
            unsigned interface = 0;
            std::memcpy(&interface, number->data, sizeof interface);
            g_object_unref(number);
            if (interface != 0) return -EINVAL;
            return claimFor(client) ? 0 : -EBUSY;
        }
        case USBDEVFS_RELEASEINTERFACE:
            if (claimant != client) return -EINVAL;
            claimant = nullptr;
            return 0;
        case USBDEVFS_IOCTL:
            return -ENODATA;  // no kernel driver to give the interface back to
        case USBDEVFS_SUBMITURB: {
            const int result = submit(client, arg);
            ring();
            return result;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            const int result = reap(client, arg);
            ring();
            return result;
        }
        case USBDEVFS_DISCARDURB: {
            const int result = discard(client, arg);
            ring();
            return result;
        }
        case USBDEVFS_CLEAR_HALT: {
            const int result = clearHalt(arg);
            ring();
            return result;
        }
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return 0;
        default:
            std::fprintf(stderr, "emulated USB: request 0x%lx is not answered\n", request);
            return -ENOTTY;
        }
    }

    static gboolean sHandle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* device = static_cast<Device*>(self);
        device->published.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(device->mutex);
        const int result = device->handle(client);
        umockdev_ioctl_client_complete(client, result < 0 ? -1 : 0, result < 0 ? -result : 0);
        return TRUE;
    }
};

void keepForProcess(std::shared_ptr<void> device) {
    static auto* devices = new std::vector<std::shared_ptr<void>>;  // never freed, on purpose
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    devices->push_back(std::move(device));
}

std::string upperHex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

std::string usbTestbedProblem() {
    std::lock_guard<std::mutex> lock(gTestbedMutex);
    return sTestbed().problem;
}

std::string usbTestbedRoot() {
    std::lock_guard<std::mutex> lock(gTestbedMutex);
    return sTestbed().root;
}

void withTestbed(const std::function<void(UMockdevTestbed*)>& action) {
    std::lock_guard<std::mutex> lock(gTestbedMutex);
    action(sTestbed().testbed);
}

bool openTestbedTo(uid_t) {
    const std::string root = usbTestbedRoot();
    if (root.empty()) return false;
    // Every directory and socket becomes open to all: the other user's umockdev makes its event
    // sockets in the testbed too, and reaches the device handlers through sockets. The device
    // nodes keep their own modes.
    std::error_code error;
    std::filesystem::permissions(root, std::filesystem::perms::all, error);
    for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        if ((entry->is_directory(error) || entry->is_socket(error)) && !entry->is_symlink(error))
            std::filesystem::permissions(entry->path(), std::filesystem::perms::all, error);
    return !error;
}

EmulatedUsbPort::EmulatedUsbPort() = default;

EmulatedUsbPort::~EmulatedUsbPort() { unplug(); }

bool EmulatedUsbPort::plug(uint32_t serialNumber, uint8_t model, uint16_t maxPacketSize, OutHandler handler,
                           void* reference) {
    if (device_) return true;
    std::lock_guard<std::mutex> testbedLock(gTestbedMutex);
    Testbed& testbed = sTestbed();
    if (!testbed.testbed) return false;
    auto device = std::make_shared<Device>();
    keepForProcess(device);  // the handler may outlive a failed plug
    // Addresses go round from 2 to 127, as a host's do, past those of devices still plugged:
    // a process that plugs and re-plugs modules many times never runs out.
    unsigned address = 0;
    for (unsigned tries = 0; tries < 126 && address == 0; ++tries) {
        const unsigned candidate = testbed.nextAddress;
        testbed.nextAddress = candidate >= 127 ? 2 : candidate + 1;
        if (!std::filesystem::exists(testbed.root + "/sys/devices/usb1/1-" + std::to_string(candidate)))
            address = candidate;
    }
    if (address == 0) {
        std::fprintf(stderr, "emulated USB: every device address is taken\n");
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%08X", serialNumber);
    device->serialNumber = serialNumber;
    device->serialText = name;
    device->model = model;
    device->maxPacketSize = maxPacketSize;
    device->out = handler;
    device->reference = reference;
    device->held = held_;
    std::snprintf(name, sizeof name, "/dev/bus/usb/001/%03u", address);
    device->node = name;
    std::snprintf(name, sizeof name, "/devices/usb1/1-%u", address);
    device->syspath = std::string("/sys") + name;

    const uint8_t packetLow = static_cast<uint8_t>(maxPacketSize & 0xFF), packetHigh = static_cast<uint8_t>(maxPacketSize >> 8);
    const std::vector<uint8_t> descriptors{
        // device: USB 2.0, 64-byte endpoint 0, vendor, product = model, strings 1 2 3
        18, 1, 0x00, 0x02, 0, 0, 0, 64, kVendor & 0xFF, kVendor >> 8, model, 0, 0x00, 0x01, 1, 2, 3, 1,
        // configuration 1, one interface, bus-powered, 100 mA
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        // interface 0: the vendor interface, two endpoints
        9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0,
        // bulk IN and bulk OUT
        7, 5, kInEndpoint, 2, packetLow, packetHigh, 0,
        7, 5, kOutEndpoint, 2, packetLow, packetHigh, 0};
    char text[1024];
    std::snprintf(text, sizeof text,
                  "P: %s\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03u\nE: DEVNAME=%s\nE: ID_VENDOR_ID=3a9f\nE: ID_MODEL_ID=%04x\n"
                  "E: ID_SERIAL_SHORT=%s\nA: busnum=1\\n\nA: devnum=%u\\n\nA: speed=12\\n\n"
                  "A: bConfigurationValue=1\\n\nA: idVendor=3a9f\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\n"
                  "H: descriptors=%s\n",
                  name, address, address, device->node.c_str(), model, device->serialText.c_str(), address, model,
                  device->serialText.c_str(), upperHex(descriptors).c_str());

    // The handler first, so that a client that opens on the add event finds it.
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(device->handler, "handle-ioctl", G_CALLBACK(&Device::sHandle), device.get());
    device->published.store(true, std::memory_order_release);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed.testbed, device->node.c_str(), device->handler, &error) ||
        !umockdev_testbed_add_from_string(testbed.testbed, text, &error)) {
        std::fprintf(stderr, "emulated USB: cannot plug %s: %s\n", device->node.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return false;
    }
    const std::string path = testbed.root + device->node;
    std::lock_guard<std::mutex> lock(device->mutex);
    if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0666) != 0 ||
        (device->doorbell = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "emulated USB: cannot make the doorbell of %s: %s\n", device->node.c_str(), std::strerror(errno));
        return false;
    }
    chmod(path.c_str(), denied_ ? 0600 : 0666);
    fcntl(device->doorbell, F_SETPIPE_SZ, 4096);
    device->ring();
    device_ = device;
    return true;
}

void EmulatedUsbPort::unplug() {
    if (!device_) return;
    std::lock_guard<std::mutex> testbedLock(gTestbedMutex);
    {
        std::lock_guard<std::mutex> lock(device_->mutex);
        device_->gone = true;
        device_->out = nullptr;
        device_->inPackets.clear();
        // What was in flight ends as on a real unplug; every later request fails.
        while (!device_->pending.empty()) device_->complete(device_->pending.begin(), -ESHUTDOWN);
        device_->giveLostBack(-ESHUTDOWN);
        device_->ring();
    }
    umockdev_testbed_remove_device(sTestbed().testbed, device_->syspath.c_str());
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(sTestbed().testbed, device_->node.c_str(), &error);
    if (error) g_error_free(error);
    device_.reset();
}

void EmulatedUsbPort::sendIn(const uint8_t* bytes, std::size_t length) {
    if (!device_) return;
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (device_->gone) return;
    device_->inPackets.emplace_back(bytes, bytes + length);
    device_->feedIn();
    device_->ring();
}

void EmulatedUsbPort::setHeld(bool held) {
    held_ = held;
    if (!device_) return;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->held = held;
}

bool EmulatedUsbPort::timeOutOutTransfers(uint32_t count) {
    if (!device_) return false;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->timingOutOut = count;
    return true;
}

bool EmulatedUsbPort::stallEndpoint(bool in, Stall stall) {
    if (!device_) return false;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->stall[in ? 1 : 0] = stall;
    if (in && stall != Stall::none) {
        // The device answers the next IN token with a stall: a waiting IN URB ends with it.
        for (auto at = device_->pending.begin(); at != device_->pending.end();) {
            if (at->urb()->endpoint == kInEndpoint) {
                device_->complete(at, -EPIPE);
                at = device_->pending.begin();
            } else {
                ++at;
            }
        }
        device_->ring();
    }
    return true;
}

bool EmulatedUsbPort::loseCancels(bool lose) {
    if (!device_) return false;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->losingCancels = lose;
    if (!lose) {
        device_->giveLostBack(-ENOENT);
        device_->ring();
    }
    return true;
}

unsigned EmulatedUsbPort::inTimeOuts() const {
    if (!device_) return 0;
    std::lock_guard<std::mutex> lock(device_->mutex);
    return device_->inDiscards;
}

std::string EmulatedUsbPort::node() const { return device_ ? device_->node : std::string(); }

bool EmulatedUsbPort::claimed() const {
    if (!device_) return false;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->forgetGone();
    return device_->claimant != nullptr;
}

bool EmulatedUsbPort::setDenied(bool denied) {
    denied_ = denied;
    if (!device_) return true;
    const std::string path = usbTestbedRoot() + device_->node;
    return chmod(path.c_str(), denied ? 0600 : 0666) == 0;
}

std::unique_ptr<SimUsbPort> makeEmulatedUsbPort() { return std::make_unique<EmulatedUsbPort>(); }

}  // namespace halcyonix_sim
