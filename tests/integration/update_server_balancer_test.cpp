// Several replicas of the update server over one repository behind a load balancer, as a lab
// runs them when one machine is not enough: two lighttpd replicas, each with its own FastCGI
// program, behind nginx on loopback. The Updater lists and downloads through the balancer, and
// a replica stopped in the middle of a load run costs the clients no failed request: what the
// stopped replica no longer takes, the balancer passes to the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServedRepository.h"
#include "TestSupport.h"

namespace {

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class Balanced : public testing::Test {
protected:
    Balanced()
    {
        for (int i = 0; i < 2; ++i)
            replicas_.push_back(
                std::make_unique<hxtest::ServedRepository>(hxtest::Serving::Lighttpd, hxtest::fixturePath("repository")));
        balancer_ = std::make_unique<hxtest::NginxBalancer>(std::vector<int>{replicas_[0]->port(), replicas_[1]->port()});
    }
    hxtest::RunResult updater(std::vector<std::string> words)
    {
        words.insert(words.begin(), hxtest::programPath("Updater"));
        for (const std::string& more : {std::string("-u"), balancer_->baseUrl(), std::string("-i"), voltaris_.path()})
            words.push_back(more);
        return hxtest::run(words);
    }
    size_t served(size_t replica) const { return countOf(replicas_[replica]->log(), " -> 200"); }

    std::vector<std::unique_ptr<hxtest::ServedRepository>> replicas_;
    std::unique_ptr<hxtest::NginxBalancer> balancer_;
    hxtest::TempDir voltaris_;
};

TEST_F(Balanced, ListAndDownloadThroughTheBalancer)
{
    const hxtest::RunResult listed = updater({"-B", "-d", "40F5849A"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("200            \t2.12.1         \n100            \t2.10.4         \n"), std::string::npos)
        << listed.out;
    const hxtest::RunResult got = updater({"-G", "-d", "40F5849A"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(hxtest::readFile(voltaris_ / "updater/40F5849A/200.kite"),
              hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite")));
    // Six requests in all, shared out by the balancer: each replica answered some.
    EXPECT_TRUE(hxtest::waitFor([&] { return served(0) + served(1) == 6u; })) << served(0) << " " << served(1);
    EXPECT_GT(served(0), 0u);
    EXPECT_GT(served(1), 0u);
}

TEST_F(Balanced, AReplicaStoppedUnderLoadCostsNoRequest)
{
    // A bounded run: 8 connections for 8 seconds, every request the build list.
    hxtest::RunResult load;
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    std::thread client([&] {
        load = hxtest::run({"/usr/bin/wrk", "-t", "2", "-c", "8", "-d", "8s", "--timeout", "5s",
                            balancer_->url("/cgi/u?op=builds&sn=40F5849A&")},
                           options);
    });
    // Once both replicas are busy, one is stopped the way an operator stops it.
    const bool bothServing = hxtest::waitFor([&] { return served(0) > 100 && served(1) > 100; });
    const size_t beforeStop = bothServing ? served(1) : 0;
    if (bothServing) {
        EXPECT_EQ(replicas_[0]->stopGracefully(), 0);
    }
    const size_t afterStopOfFirst = served(1);
    client.join();
    ASSERT_TRUE(bothServing) << "the load never reached both replicas";
    ASSERT_EQ(load.status, 0) << load.err;

    EXPECT_EQ(load.out.find("Non-2xx"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Socket errors"), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("requests in"), std::string::npos) << load.out;
    // The other replica took the whole load on after the stop.
    EXPECT_GT(served(1), afterStopOfFirst + 100) << "before the stop " << beforeStop;
    // And the Updater still lists through the balancer.
    EXPECT_EQ(updater({"-B", "-d", "40F5849A"}).status, 0);
}

}  // namespace
