// The control channel of a simulator program, as tests and benchmarks reach it: one command
// line to its control port on loopback, one answer line back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hxtest {

// The answer line without its line feed; empty when the simulator did not answer within 10 s.
inline std::string askControl(uint16_t port, const std::string& line)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = line + "\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            answer.push_back(c);
    }
    ::close(fd);
    return answer;
}

// The port at the end of a line the simulator prints ("tcp 127.0.0.1 PORT").
inline uint16_t portOf(const std::optional<std::string>& line)
{
    return line ? static_cast<uint16_t>(std::stoul(line->substr(line->rfind(' ') + 1))) : 0;
}

}  // namespace hxtest
