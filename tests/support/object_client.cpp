// A second process that reaches a module through the object layer, for the tests of what one
// process sees of another's module:
//
//     hx-object-client SERIAL      discovers and connects the module with that serial number
//                                  (USB first, then the other transport family), reads its
//                                  serial number through its System entity and prints
//                                  "connect=E type=T serial=HEX read=E"
//
// The exit status is 0 when both the connection and the read succeeded.
#include <cstdio>
#include <cstdlib>

#include "Halcyonix.hpp"

using namespace Voltaris::Halcyonix;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hx-object-client SERIAL\n");
        return 2;
    }
    const auto serialNumber = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    Module module(2);
    const aErr connected = module.discoverAndConnect(USB, serialNumber);
    linkSpec specifier{};
    module.getLinkSpecifier(&specifier);
    uint32_t read = 0;
    aErr readError = aErrConnection;
    if (connected == aErrNone) {
        SystemClass system;
        system.init(&module, 0);
        readError = system.getSerialNumber(&read);
    }
    std::printf("connect=%d type=%d serial=%08X read=%d\n", connected, specifier.type, read, readError);
    module.disconnect();
    return connected == aErrNone && readError == aErrNone ? 0 : 1;
}
