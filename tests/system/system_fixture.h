// The system services' test fixture: every system path in a temporary tree, a recorder in
// place of the shell, a host name that follows the recorded "hostname" commands, and an
// "ad9361-phy" device so the services act as on the board.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/log.h"
#include "core/notice.h"
#include "hw/iio.h"
#include "core/rundir.h"
#include "system/host.h"
#include "support/test_support.h"

inline std::vector<std::string>& recorded_notices()
{
    static std::vector<std::string> n;
    return n;
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_modules_for_test();
        paths.etc = tree.file("etc");
        paths.mac_file = tree.file("jffs2/mac");
        paths.proc = tree.file("proc");
        paths.sys_net = tree.file("sys/class/net");
        paths.avahi_services = tree.file("etc/avahi/services");
        run_dir_set(tree.file("tmp"));
        for (const char* d : {"etc", "etc/network", "etc/avahi", "etc/avahi/services", "jffs2", "proc", "proc/net",
                              "sys", "sys/class", "sys/class/net", "tmp", "iio", "iio/iio:device0", "debug"})
            mkdir(tree.file(d).c_str(), 0755);
        host_set_paths(paths);
        recorder();
        recorded_notices().clear();
        notice_set_sink([](bool bad, const char* text) {
            recorded_notices().push_back(std::string(bad ? "bad: " : "") + text);
        });
    }
    void TearDown() override
    {
        notice_set_sink(nullptr);
        reset_all_modules_for_test();
    }

    // The services see an AD936x as on the board.
    void on_the_board()
    {
        write_file(tree.file("iio/iio:device0/name"), "ad9361-phy\n");
        iio_set_roots(tree.file("iio"), tree.file("debug"));
        ASSERT_EQ(iio_open_devices(), 0);
    }

    void recorder()
    {
        HostRunner r;
        r.run = [this](const std::string& c) {
            commands.push_back(c);
            if (c.rfind("hostname ", 0) == 0)
                host = c.substr(9, c.find(' ', 9) - 9);
            return 0;
        };
        r.hostname = [this] { return host; };
        host_set_runner(r);
    }

    TempDir tree;
    HostPaths paths;
    std::vector<std::string> commands;
    std::string host = "buildhost";
};
