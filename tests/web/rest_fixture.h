// The REST API served in-process on the simulated board, with the main-loop steps that
// feed it (status, REST publishing, settings broadcast, delayed saves), and child peers
// (curl, python3) run while the loop turns.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "hw/board.h"
#include "hw/board_sim.h"
#include "hw/iio.h"
#include "rx/receiver.h"
#include "rx/sound.h"
#include "rx/tune.h"
#include "support/test_support.h"
#include "web/action.h"
#include "web/http.h"
#include "web/rest.h"
#include "web/status.h"
#include "web/ws.h"


// Puts the web server, settings, memories and a simulated board into the test process and lets
// child processes talk to it. The constructor brings the modules up and starts listening, but
// requests are answered only while pass() runs, so wait() and run() keep turning the loop for as
// long as a child lives. A child's output goes to its own file in the data directory, and
// parse_answer splits curl's text into code, head, body and JSON. Module state lies outside the
// object, so reset() runs both before and after a rig's life.
class RestRig {
public:
    RestRig()
    {
        reset();
        // The directory has to be set before cfg_load and mem_load, so that they work on this
        // rig's own temporary files.
        cfg_set_data_dir(data.path());
        board_ok = board_open(fake.path().c_str()) == 0;
        daemon_check_bank();
        cfg_load();
        mem_load();
        if (bank_present())
            receiver_apply_all();
        action_start();
        // Shell commands started by actions end in an empty function, so the reboot route cannot
        // touch the machine running the tests.
        action_set_shell_runner([](const char*) {});
        rest_start();
        port = reserve_test_port();
        // Failures are kept as flags because a gtest ASSERT cannot be used in a constructor; the
        // fixture checks them in SetUp.
        listening = web_listen(port, www.path().c_str()) == 0;
    }
    ~RestRig()
    {
        web_reset_for_test("");
        reset();
    }
    static void reset() { reset_all_modules_for_test(); }
    // One main-loop pass in the daemon's order.
    void pass()
    {
        web_poll(2);
        int64_t now = now_ms();
        board_sim_tick(now);
        // With status_on cleared the API stays in the state before the first status message.
        if (status_on)
            status_step(now_ms());
        rest_step(now);
        if (cfg_broadcast_due(now))
            cfg_send(std::nullopt);
        // A deadline of 0 means that no save is pending.
        if (cfg_save_deadline() != 0 && now >= cfg_save_deadline())
            cfg_save_now();
        if (mem_save_deadline() != 0 && now >= mem_save_deadline())
            mem_save_now();
    }
    void turn(int ms)
    {
        int64_t end = now_ms() + ms;
        while (now_ms() < end)
            pass();
    }

    struct Child {
        pid_t pid = -1;
        std::string out_path;
        int status = -1;
    };
    Child spawn(const std::vector<std::string>& argv)
    {
        Child ch;
        ch.out_path = data.file("child" + std::to_string(children++) + ".out");
        int fd = open(ch.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ch.pid = spawn_process(argv, {}, fd, fd);
        close(fd);
        return ch;
    }
    // Turns the loop until every child ended (or timeout: killed, status -1).
    void wait(std::vector<Child*> kids, int timeout_ms = 20000)
    {
        // The timeout runs on the daemon clock, so a test that froze the clock must release it
        // before relying on this limit.
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            bool all = true;
            for (Child* k : kids) {
                if (k->pid < 0)
                    continue;
                int st;
                // WNOHANG is essential: a blocking wait would stop the loop the child is waiting
                // on for its answer.
                if (waitpid(k->pid, &st, WNOHANG) == k->pid) {
                    // A child ended by a signal reports 128 plus the signal number, so SIGKILL
                    // gives 137.
                    k->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    k->pid = -1;
                } else {
                    all = false;
                }
            }
            if (all)
                return;
            if (now_ms() >= end) {
                for (Child* k : kids)
                    if (k->pid > 0) {
                        kill(k->pid, SIGKILL);
                        waitpid(k->pid, nullptr, 0);
                        k->pid = -1;
                    }
                return;
            }
            pass();
        }
    }
    // Runs argv to its end while the loop turns; exit status, output in *out.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_ms = 20000)
    {
        Child ch = spawn(argv);
        wait({&ch}, timeout_ms);
        if (out)
            *out = read_file(ch.out_path);
        return ch.status;
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path;
    }
    std::vector<std::string> curl_argv(const std::string& method, const std::string& path, const std::string* body,
                                       const char* key) const
    {
        std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10", "-X", method};
        if (body) {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        }
        if (key)
            argv.insert(argv.end(), {"-H", std::string("X-API-Key: ") + key});
        // The URL stays the last element; callers that add headers insert them just before it.
        argv.push_back(url(path));
        return argv;
    }

    TempDir fake, data, www;
    int port = 0;
    bool board_ok = false, listening = false;
    bool status_on = true;

private:
    int children = 0;
};

// One HTTP answer as curl printed it with -i.
struct Answer {
    int code = 0;
    std::string head, body;
    JsonPtr json;
};
inline Answer parse_answer(const std::string& out)
{
    Answer a;
    // The blank line separates head and body. Without one, the whole output becomes the head and
    // the body stays empty.
    size_t end = out.find("\r\n\r\n");
    a.head = out.substr(0, end);
    a.body = end == std::string::npos ? "" : out.substr(end + 4);
    if (out.rfind("HTTP/1.1 ", 0) == 0)
        a.code = atoi(out.c_str() + 9);
    // The pointer stays null when the body is empty or not JSON, for example after a 204 or a
    // picture.
    a.json.reset(cJSON_Parse(a.body.c_str()));
    return a;
}
