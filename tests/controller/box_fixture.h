// The controller box as a test peer: a socat pty pair, the link on end A and the test
// on end B, with a clock the test moves and a reader that splits and checks records.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller/ctrl_firmware.h"
#include "controller/ctrl_picture.h"
#include "controller/link.h"
#include "core/mem.h"
#include "support/board_fixture.h"

// One record from the link: its text without "*XX", the raw bytes after "D"/"O", and
// whether its XOR was right.
struct BoxRecord {
    std::string text;
    std::string raw;
    bool sum_ok = false;
};

inline std::string status_text_for_box;
inline std::vector<std::string> box_actions;

class BoxTest : public FakeBoardTest {
public:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        mem_load();
        a = pty.file("A");
        b = pty.file("B");
        socat = spawn_process({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {}, -1, -1);
        ASSERT_GT(socat, 0);
        ASSERT_TRUE(wait_until([&] { return file_exists(a) && file_exists(b); }, std::chrono::seconds(10)));
        setenv("RUZO_CTRL_TTY", a.c_str(), 1);
        fd = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        status_text_for_box.clear();
        box_actions.clear();
        ctrl_set_sinks({[]() -> std::optional<std::string> {
                            if (status_text_for_box.empty())
                                return std::nullopt;
                            return status_text_for_box;
                        },
                        [](const cJSON* act) { box_actions.push_back(json_print(act)); }, nullptr, [] { return 0; },
                        nullptr, [] { return !cfg_str("api_key").empty(); }});
        step(0);
        ASSERT_TRUE(ctrl_port_open());
    }
    void TearDown() override
    {
        reset_all_modules_for_test();
        unsetenv("RUZO_CTRL_TTY");
        if (fd >= 0)
            close(fd);
        if (socat > 0) {
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
        }
        FakeBoardTest::TearDown();
    }

    // The box says something; the link reads it on the next step.
    void box(const std::string& line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size()));
        // socat relays it: wait until it has taken the line from our end (a loaded machine
        // may keep it waiting), then a little for its write to the link's end.
        for (int i = 0; i < 2000; i++) {
            int queued = 0;
            if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0)
                break;
            usleep(1000);
        }
        usleep(20000);
    }
    void hello(const char* v = "0.9.1") { box(std::string(R"({"t":"ctrl","a":"hello","v":")") + v + "\"}"); }

    void step(int64_t advance_ms)
    {
        now += advance_ms;
        ctrl_step(now);
    }
    // Steps until the ring and the pty are empty.
    void drain_link()
    {
        for (int i = 0; i < 500 && ctrl_backlog() != 0; i++) {
            ctrl_flush();
            usleep(1000);
        }
    }

    // Everything the box got since the last call, split into records.
    std::vector<BoxRecord> received()
    {
        drain_link();
        std::string bytes;
        int idle = 0;
        while (idle < 5) {
            struct pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[65536];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    bytes.append(buf, size_t(n));
                    idle = 0;
                    continue;
                }
            }
            idle++;
        }
        pending += bytes;
        std::vector<BoxRecord> out;
        size_t at = 0;
        for (;;) {
            size_t lf = pending.find('\n', at);
            if (lf == std::string::npos)
                break;
            std::string line = pending.substr(at, lf - at);
            size_t next = lf + 1;
            if (line.empty()) {
                at = next;
                continue;
            }
            BoxRecord r;
            size_t star = line.rfind('*');
            r.text = star == std::string::npos ? line : line.substr(0, star);
            unsigned x = 0;
            for (char ch : r.text)
                x ^= static_cast<unsigned char>(ch);
            char hex[4];
            snprintf(hex, sizeof hex, "%02X", x);
            r.sum_ok = star != std::string::npos && line.substr(star + 1) == hex;
            size_t raw = 0;
            if (r.text.rfind("D\t", 0) == 0)
                raw = strtoul(r.text.c_str() + 2, nullptr, 10);
            else if (r.text.rfind("O\t", 0) == 0)
                raw = strtoul(r.text.c_str() + r.text.find('\t', 2) + 1, nullptr, 10);
            if (pending.size() < next + raw)
                break;
            r.raw = pending.substr(next, raw);
            at = next + raw;
            out.push_back(r);
        }
        pending.erase(0, at);
        return out;
    }
    static std::vector<std::string> texts(const std::vector<BoxRecord>& rs, const char* prefix = "")
    {
        std::vector<std::string> t;
        for (const BoxRecord& r : rs)
            if (r.text.rfind(prefix, 0) == 0)
                t.push_back(r.text);
        return t;
    }

    TempDir pty;
    std::string a, b, pending;
    pid_t socat = -1;
    int fd = -1;
    int64_t now = 1000000;
};
