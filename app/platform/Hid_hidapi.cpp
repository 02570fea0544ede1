// Real boot ROMs through hidapi (hidraw).
#include <hidapi.h>

#include "HidBackend.h"

namespace {

class HidapiConnection : public HidConnection {
public:
    explicit HidapiConnection(hid_device* device) : device_(device) {}
    // The destructor undoes what openHidapi did, in reverse order: it closes the device and then
    // calls hid_exit.
    ~HidapiConnection() override
    {
        hid_close(device_);
        hid_exit();
    }
    int write(const uint8_t* report, size_t length) override { return hid_write(device_, report, length); }
    int read(uint8_t* buffer, size_t capacity, int timeoutMs) override
    {
        return hid_read_timeout(device_, buffer, capacity, timeoutMs);
    }

private:
    hid_device* device_;
};

}  // namespace

std::unique_ptr<HidConnection> openHidapi(uint16_t vendor, uint16_t product)
{
    // A failed hid_init or hid_open gives null, the header's "none". When only the open fails,
    // hid_exit is called so the init is not left standing.
    if (hid_init() != 0)
        return nullptr;
    hid_device* device = hid_open(vendor, product, nullptr);
    if (!device) {
        hid_exit();
        return nullptr;
    }
    return std::make_unique<HidapiConnection>(device);
}
