// Checks that stream tests of every transport share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "TestSupport.h"
#include "aStream.h"

namespace hxtest {

// A read waiting inside the transport ends at once, with aErrNotReady, when the stream is
// interrupted (the read alone would wait about a second).
inline void expectInterruptEndsAWaitingRead(aStream* stream)
{
    aErr result = aErrNone;
    uint8_t byte;
    const auto took = timeToEndAWait([&] { result = aStream_Read(stream, &byte, 1); },
                                     [&] { EXPECT_EQ(aStream_Interrupt(stream), aErrNone); });
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, std::chrono::milliseconds(500));
    EXPECT_EQ(result, aErrNotReady);
}

}  // namespace hxtest
