// The reading of what modules answer to discovery (internal): the first-generation multicast
// query's reply and the beacon's link-specifier answers.
#ifndef HALCYONIX_ADISCOVERYANSWERS_H
#define HALCYONIX_ADISCOVERYANSWERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aDiscovery.h"

namespace aDiscoveryAnswers {

// A query reply's bytes beyond this are never read; a shorter reply reads as zeros beyond its end.
constexpr size_t kQueryReplySize = 16;

// The module a query reply from `sender` (an address as it lies in memory) names; a zero
// serial number names none.
linkSpec specOfQueryReply(const uint8_t (&reply)[kQueryReplySize], uint32_t sender);

// A beacon's content as an answer: true, with the answer added to `seen`, for a link specifier
// not seen before that counts (in local mode, only one that points at this machine, whose own
// address is `hostname`).
bool takeBeaconAnswer(const std::vector<uint8_t>& content, bool localMode, const std::string& hostname,
                      std::vector<linkSpec>& seen, linkSpec& answer);

}  // namespace aDiscoveryAnswers

#endif
