// The request log: one line a response on standard output,
//   "TIME CLIENT METHOD PATH PARAMETERS -> STATUS"
// with the time in UTC and the client as ADDRESS:PORT. Whatever a client chose (method, path,
// parameter names and values) is written with every byte that could break the line or its
// fields as an escape, so one request is always exactly one line.
#pragma once

#include <httplib.h>

#include <cstdio>
#include <string>

namespace updateserver {

// The line for one answered request, without its line feed.
std::string requestLogLine(const httplib::Request& request, const httplib::Response& response);

// The line for a connection closed because its request did not arrive in time.
std::string lateRequestLogLine(const std::string& clientAddress, int clientPort, double limitSeconds);

// Writes one line (a line feed is added) in one piece, so lines from several workers never mix.
void writeLogLine(const std::string& line);
// Where the lines go from now on (standard output unless told); before any thread writes one.
void logTo(std::FILE* stream);

}  // namespace updateserver
