// The update server's replies as the client reads them: a first byte chooses the HTTP status,
// the rest is the body. Every request's reader takes the same reply, and the image line is
// decoded from base64 as a download does.
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ServerComm.h"
#include "UpdaterDisplay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    debugAddMask(0xFFFFFFFF);  // every diagnostic is formatted, with the reply's text in it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    static const long kStatuses[] = {200, 200, 200, 404, 500, 0};
    ServerReply reply;
    reply.status = kStatuses[input.byte() % std::size(kStatuses)];
    const std::vector<uint8_t> body = input.rest();
    reply.body.assign(body.begin(), body.end());
    reply.url = "http://127.0.0.1/cgi/u?op=kite";

    std::vector<std::string> payload;
    if (!readReplyPayload("GetBuild", reply, payload))
        return 0;
    std::string build;
    std::string designation;
    readQueryBuild(payload, build, designation);
    std::map<std::string, std::string> builds;
    readBuildList(payload, builds);
    uint32_t serialNumber = 0;
    uint32_t recoveryBuild = 0;
    readRecoveryInfo(payload, serialNumber, recoveryBuild);
    std::string image;
    readImageLine(payload, image);
    size_t decodedLength = 0;
    auto decoded = base64Decode(image.data(), image.size(), &decodedLength);
    if (decoded && (decodedLength > image.size() / 4 * 3 || decoded[decodedLength] != 0))
        __builtin_trap();
    return 0;
}
