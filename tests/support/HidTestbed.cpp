// The hidraw side of an emulated i.MX boot ROM: what the kernel's hidraw driver does for hidapi
// (the report descriptor's size at open, whole reports per read and write, a queue of input
// reports that wakes poll, ENODEV and EIO once the device is gone), answered from umockdev's
// ioctl thread by the boot-ROM simulator.
#include "HidTestbed.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "UsbTestbed.h"

namespace hxtest {

namespace {

// The boot ROM's HID interface as its reference manual's serial download chapter gives its
// reports: vendor page 0xFF00; output 1 (16-byte command) and 2 (up to 1024 data bytes),
// input 3 (4-byte security mode) and 4 (64 bytes, the status first).
const std::vector<uint8_t> kReportDescriptor{
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // bytes of 0 to 255
    0x85, 0x01, 0x09, 0x01, 0x95, 0x10, 0x91, 0x02,        // report 1: 16 bytes out
    0x85, 0x02, 0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,  // report 2: 1024 bytes out
    0x85, 0x03, 0x09, 0x01, 0x95, 0x04, 0x81, 0x02,        // report 3: 4 bytes in
    0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,        // report 4: 64 bytes in
    0xC0};
// The largest report of each output identifier, identifier included.
size_t largestOutputReport(uint8_t identifier) {
    switch (identifier) {
    case 1: return 1 + 16;
    case 2: return 1 + 1024;
    default: return 0;
    }
}

std::atomic<unsigned> gNextRom{0};

}  // namespace

struct EmulatedHidRom::Device {
    explicit Device(halcyonix_sim::SimSdpRom& rom) : rom(rom) {}
    halcyonix_sim::SimSdpRom& rom;
    mutable std::mutex mutex;
    std::string node;
    std::string syspath;
    UMockdevIoctlBase* handler = nullptr;
    // The node is a pseudo-terminal whose other side umockdev holds: one byte waits on it per
    // queued input report, so that the client's poll sees a report come in. The bytes are
    // taken back here as the reports are read.
    int master = -1;
    int slave = -1;
    std::deque<Bytes> input;
    std::vector<Bytes> output;
    bool gone = false;
    size_t unplugAt = SIZE_MAX;
    std::atomic<bool> published{false};

    void ring() {
        const char byte = 0;
        if (master >= 0 && ::write(master, &byte, 1) != 1)
            std::fprintf(stderr, "emulated HID: cannot wake the reader of %s: %s\n", node.c_str(), std::strerror(errno));
    }

    // The device is gone: a reader still waiting is woken, and finds it gone.
    void vanish() {
        if (gone) return;
        gone = true;
        input.clear();
        ring();
    }

    int ioctl(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (gone) return -ENODEV;
        switch (request) {
        case HIDIOCGRDESCSIZE: {
            UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            if (!size) return -EFAULT;
            const int value = static_cast<int>(kReportDescriptor.size());
            std::memcpy(size->data, &value, sizeof value);
            g_object_unref(size);
            return 0;
        }
        case HIDIOCGRDESC: {
            UMockdevIoctlData* descriptor =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
            if (!descriptor) return -EFAULT;
            auto* raw = reinterpret_cast<hidraw_report_descriptor*>(descriptor->data);
            if (raw->size > HID_MAX_DESCRIPTOR_SIZE) {
                g_object_unref(descriptor);
                return -EINVAL;
            }
            const size_t length = std::min<size_t>(raw->size, kReportDescriptor.size());
            std::memcpy(raw->value, kReportDescriptor.data(), length);
            g_object_unref(descriptor);
            return 0;
        }
        case HIDIOCGRAWINFO: {
            UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
            if (!info) return -EFAULT;
            const hidraw_devinfo value{3 /* BUS_USB */, 0x1FC9, 0x0130};
            std::memcpy(info->data, &value, sizeof value);
            g_object_unref(info);
            return 0;
        }
        default:
            std::fprintf(stderr, "emulated HID: request 0x%lx is not answered\n", request);
            return -ENOTTY;
        }
    }

    // One output report; the bytes taken, or a negative errno.
    int write(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (gone) return -ENODEV;
        const size_t length = static_cast<size_t>(arg->data_len);
        if (length < 2) return -EINVAL;  // the kernel's own limit
        Bytes report(arg->data, arg->data + length);
        if (output.size() + 1 >= unplugAt) {
            vanish();
            return -ENODEV;
        }
        // A report the interface does not declare, or longer than declared, is refused by the
        // device: the control transfer stalls.
        if (length > largestOutputReport(report[0])) return -EPIPE;
        output.push_back(report);
        for (Bytes& answer : rom.receiveReport(report.data(), report.size())) {
            input.push_back(std::move(answer));
            ring();
        }
        return static_cast<int>(length);
    }

    // The oldest input report, cut to the reader's buffer, as hidraw hands it over.
    int read(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (gone) return -EIO;
        if (input.empty()) return -EAGAIN;  // the client reads only after its poll said so
        const Bytes report = std::move(input.front());
        input.pop_front();
        char byte;
        if (::read(slave, &byte, 1) != 1)
            std::fprintf(stderr, "emulated HID: the wake byte of %s was not there\n", node.c_str());
        const size_t length = std::min(report.size(), static_cast<size_t>(arg->data_len));
        std::memcpy(arg->data, report.data(), length);
        return static_cast<int>(length);
    }

    template <int (Device::*Handle)(UMockdevIoctlClient*)>
    static gboolean sHandle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* device = static_cast<Device*>(self);
        device->published.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(device->mutex);
        const int result = (device->*Handle)(client);
        umockdev_ioctl_client_complete(client, result < 0 ? -1 : result, result < 0 ? -result : 0);
        return TRUE;
    }
};


EmulatedHidRom::EmulatedHidRom(halcyonix_sim::SimSdpRom& rom) {
    problem_ = usbTestbedProblem();
    if (!problem_.empty()) return;
    auto device = std::make_shared<Device>(rom);
    const unsigned number = gNextRom++;
    char text[4096];
    std::snprintf(text, sizeof text, "/dev/hidraw%u", number);
    device->node = text;
    // Bus 2, apart from the modules' bus 1.
    std::snprintf(text, sizeof text, "/sys/devices/usb2/2-%u", number + 1);
    device->syspath = text;

    const std::vector<uint8_t> usbDescriptors{
        // device: USB 2.0, 64-byte endpoint 0, NXP, the boot ROM, strings 1 and 2, no serial
        18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xC9, 0x1F, 0x30, 0x01, 0x02, 0x00, 1, 2, 0, 1,
        // configuration 1, one interface, self-powered
        9, 2, 41, 0, 1, 1, 0, 0xC0, 50,
        // interface 0: HID, no subclass, no protocol, two endpoints
        9, 4, 0, 0, 2, 0x03, 0, 0, 0,
        // HID 1.10, one report descriptor
        9, 0x21, 0x10, 0x01, 0, 1, 0x22, static_cast<uint8_t>(kReportDescriptor.size()), 0,
        // interrupt IN and OUT, 64 bytes, 1 ms
        7, 5, 0x81, 3, 64, 0, 1,
        7, 5, 0x01, 3, 64, 0, 1};
    const std::string usb = std::string(device->syspath.c_str() + 4);
    const std::string interface = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
    char hid[64];
    std::snprintf(hid, sizeof hid, "0003:1FC9:0130.%04X", number + 1);
    std::snprintf(text, sizeof text, "/sys%s/%s/hidraw/hidraw%u", interface.c_str(), hid, number);
    const std::string hidrawPath = text;
    std::snprintf(text, sizeof text,
                  "P: %s/%s/hidraw/hidraw%u\nN: hidraw%u\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\n\n"
                  "P: %s/%s\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130\n"
                  "E: HID_NAME=NXP SE Blank\nE: HID_PHYS=usb-0000:00:14.0-%u/input0\nE: HID_UNIQ=\n"
                  "H: report_descriptor=%s\n\n"
                  "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
                  "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n\n"
                  "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=002\nE: DEVNUM=%03u\n"
                  "A: busnum=2\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                  "A: idVendor=1fc9\\n\nA: idProduct=0130\\n\nA: bcdDevice=0002\\n\n"
                  "A: manufacturer=NXP\\n\nA: product=SE Blank\\n\nH: descriptors=%s\n",
                  interface.c_str(), hid, number, number, device->node.c_str(), interface.c_str(), hid, number + 1,
                  upperHex(kReportDescriptor).c_str(), interface.c_str(), usb.c_str(), number + 2, number + 2,
                  upperHex(usbDescriptors).c_str());

    device->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(device->handler, "handle-ioctl", G_CALLBACK(&Device::sHandle<&Device::ioctl>), device.get());
    g_signal_connect_after(device->handler, "handle-write", G_CALLBACK(&Device::sHandle<&Device::write>), device.get());
    g_signal_connect_after(device->handler, "handle-read", G_CALLBACK(&Device::sHandle<&Device::read>), device.get());
    device->published.store(true, std::memory_order_release);
    keepForProcess(device);
    withTestbed([&](UMockdevTestbed* testbed) {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, device->node.c_str(), device->handler, &error) ||
            !umockdev_testbed_add_from_string(testbed, text, &error)) {
            problem_ = std::string("emulated HID cannot plug the boot ROM: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
        }
        // The kernel links a hidraw device to its HID device, and hidapi reads the identifiers
        // there; umockdev makes no such link.
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        const std::string link = std::string(root) + hidrawPath + "/device";
        g_free(root);
        if (symlink("../..", link.c_str()) != 0) {
            problem_ = "emulated HID cannot plug the boot ROM: cannot link " + link + ": " + std::strerror(errno);
            return;
        }
        std::lock_guard<std::mutex> lock(device->mutex);
        device->master = umockdev_testbed_get_dev_fd(testbed, device->node.c_str());
        char slave[PATH_MAX] = {};
        termios raw{};
        if (device->master < 0 || ptsname_r(device->master, slave, sizeof slave) != 0 ||
            (device->slave = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
            tcgetattr(device->master, &raw) != 0) {
            problem_ = "emulated HID cannot plug the boot ROM: its node is not a pseudo-terminal";
            return;
        }
        // Bytes, not lines: a wake byte must reach the reader at once and never come back.
        cfmakeraw(&raw);
        tcsetattr(device->master, TCSANOW, &raw);
    });
    if (problem_.empty()) device_ = device;
}

EmulatedHidRom::~EmulatedHidRom() {
    unplug();
}

std::string EmulatedHidRom::problem() const { return problem_; }

std::string EmulatedHidRom::node() const { return device_ ? device_->node : std::string(); }

void EmulatedHidRom::unplug() {
    if (!device_) return;
    {
        std::lock_guard<std::mutex> lock(device_->mutex);
        device_->vanish();
    }
    // The handler stays attached: a client that still has the node open keeps being told the
    // device is gone instead of reading the wake bytes as a report.
    withTestbed([&](UMockdevTestbed* testbed) {
        umockdev_testbed_remove_device(testbed, device_->syspath.c_str());
    });
    device_.reset();
}

void EmulatedHidRom::unplugAtOutputReport(size_t count) {
    if (!device_) return;
    std::lock_guard<std::mutex> lock(device_->mutex);
    device_->unplugAt = count;
}

std::vector<EmulatedHidRom::Bytes> EmulatedHidRom::outputReports() const {
    if (!device_) return {};
    std::lock_guard<std::mutex> lock(device_->mutex);
    return device_->output;
}

}  // namespace hxtest
