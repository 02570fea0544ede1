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

// A bounded read waits its own bound, not the transport's second, and an interrupt ends it;
// then `deliver` makes a byte arrive, which the next bounded read returns.
template <class Deliver>
void expectReadWithinKeepsItsBound(aStream* stream, uint8_t expected, Deliver deliver)
{
    ASSERT_TRUE(aStream_CanReadWithin(stream));
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 0), aErrNotReady);
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 150), aErrNotReady);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(900));
    aErr result = aErrNone;
    const auto interrupted = timeToEndAWait([&] { result = aStream_ReadWithin(stream, &byte, 10000); },
                                            [&] { EXPECT_EQ(aStream_Interrupt(stream), aErrNone); });
    ASSERT_TRUE(interrupted.has_value());
    EXPECT_LT(*interrupted, std::chrono::milliseconds(500));
    EXPECT_EQ(result, aErrNotReady);
    deliver();
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 5000), aErrNone);
    EXPECT_EQ(byte, expected);
}

}  // namespace hxtest
