// The bundled web page in a real browser (Debian's headless Chromium) against the daemon:
// it connects over "/ws", shows the status messages and draws the spectrum.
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
    for (const char* f : {"index.html", "app.js", "style.css"})
        std::filesystem::copy_file(std::string(RUZO_SOURCE_DIR) + "/www/" + f, d.www_dir + "/" + f);
    ASSERT_TRUE(start_daemon(d)) << d.stderr_text();

    std::vector<std::string> argv{"/usr/bin/timeout", "60", "/usr/bin/chromium", "--headless", "--disable-gpu",
                                  "--disable-quic", "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + d.root.file("chrome"), "--virtual-time-budget=4000",
                                  "--dump-dom", "http://127.0.0.1:" + std::to_string(d.port) + "/"};
    // Chromium refuses to start as root with its sandbox; users of the page are not root.
    if (geteuid() == 0)
        argv.insert(argv.begin() + 4, "--no-sandbox");
    std::string dom;
    ASSERT_EQ(run_process(argv, &dom, nullptr), 0);
    EXPECT_NE(dom.find("<span id=\"conn\">connected</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("\"t\": \"m\""), std::string::npos) << "a status message is shown";
    EXPECT_NE(dom.find("<div id=\"spec-info\">1225.0 … 1279.0 MHz"), std::string::npos) << "the IF spectrum is drawn";
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
