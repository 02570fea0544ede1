// A C++ program that uses the installed function layer and object layer.
#include <Halcyonix.hpp>

#include <iostream>
#include <string>

using namespace Voltaris::Halcyonix;

namespace {

bool functionLayerWorks() {
    if (std::string(aError_GetErrorDescription(aErrBusy)) != "Resource busy") return false;
    if (aVersion_Pack(2, 15, 3) != 0x2F020F03u) return false;
    aMutex* m = aMutex_Create("consumer");
    return m && aMutex_Lock(m) == aErrNone && aMutex_Unlock(m) == aErrNone && aMutex_Destroy(&m) == aErrNone;
}

// Without a module to reach, the objects still answer their argument and binding checks.
bool objectLayerWorks() {
    Module module(2);
    if (module.connect(USB, 0) != aErrParam || module.isConnected()) return false;
    aEtherConfig config;
    if (module.getConfig(&config) != aErrNone || !config.enabled || config.networkInterface != kLocalInterface)
        return false;
    SystemClass unbound;
    uint32_t serialNumber = 0;
    if (unbound.getSerialNumber(&serialNumber) != aErrResource) return false;
    SystemClass system;
    system.init(&module, 0);
    if (system.getSerialNumber(&serialNumber) != aErrConnection) return false;
    const uint8_t word[] = {0x12, 0x34, 0x56, 0x78};
    return aUEI_RetrieveInt(word) == 0x12345678u && std::string(module.getLink()->getName()) == "Link";
}

}  // namespace

int main() {
    if (!functionLayerWorks() || !objectLayerWorks()) return 1;
    std::cout << "C++ consumer: library " << aVersion_GetString() << "\n";
    return 0;
}
