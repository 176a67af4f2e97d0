// The bundled web page in a real browser (Debian's headless Chromium) against the daemon:
// it connects over "/ws", shows the status messages and the spectrum. The page's own tests
// (tests/web/page) go much further; this one needs nothing from npm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

TEST(PageBrowser, BundledPageConnectsShowsStatusAndSpectrum)
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (tools/install-deps installs it)";
    Daemon d;
    for (const auto& f : std::filesystem::directory_iterator(std::string(RUZO_SOURCE_DIR) + "/www"))
        std::filesystem::copy_file(f.path(), d.www_dir + "/" + f.path().filename().string());
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();

    // Watched in real time: a virtual time budget can run out before the daemon's first
    // status message on a loaded machine.
    std::string out;
    EXPECT_EQ(run_peer_script("tests/web/page_browser.py", {std::to_string(d.port), d.root.file("chrome")}, &out,
                              90),
              0)
        << out;
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
