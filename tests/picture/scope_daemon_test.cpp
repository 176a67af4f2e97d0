// Scope selections and messages of the daemon on the simulated board, seen by a web page
// and by REST API clients.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(ScopeDaemon, PagesAndApiClientsGetTheSelectedScopesAndTheDump)
{
    Daemon d;
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();
    std::string out;
    EXPECT_EQ(run_peer_script("tests/picture/scope_daemon.py", {std::to_string(d.port), d.fake_dir}, &out, 90), 0)
        << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
