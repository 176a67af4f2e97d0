/*
 * Runs the web server inside the test process and compares its answers, often byte for byte, with
 * what clients should receive. Requests reach it in three ways: through curl as a separate
 * process, through raw sockets whose test pumps the server between steps, and through slots that
 * are fed a request directly without a network connection. The fixture fills a temporary document
 * root and registers the special pages, while tests that need a REST, upload or DAC handler
 * install a fake one. Those fakes record into variables that outlive a test, so a test resets what
 * it counts before it sends anything. The last tests call the buffer, listen and header functions
 * directly.
 */
#include "web/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/fd.h"
#include "core/clock.h"

#include "web/dac_pages.h"
#include "web/pages.h"
#include "web/uploads.h"
#include "web/web_fixture.h"

namespace {

std::string header_of(const std::string& response, const std::string& name)
{
    // The leading line break ties the name to the start of a line, so that asking for "Type" would
    // not match inside "Content-Type".
    std::string key = "\r\n" + name + ": ";
    size_t p = response.find(key);
    if (p == std::string::npos)
        return "<none>";
    p += key.size();
    return response.substr(p, response.find("\r\n", p) - p);
}

// Everything after the first blank line. A response without a blank line gives an empty string,
// the same as an empty body, so callers that care also check the status line or the length.
std::string body_of(const std::string& response)
{
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// The first line without its line end. An empty response, as from a connection closed at once,
// gives an empty string, because substr with npos takes whatever is there.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Each test gets a new server with the same small set of files. "dir.d" is a directory without an
// index.html, and "noext" and "f.bin" have no type of their own, which gives the type and 404
// rules something to act on.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening);
        namespace fs = std::filesystem;
        fs::create_directories(server.root.file("fonts"));
        fs::create_directories(server.root.file("sub"));
        fs::create_directories(server.root.file("dir.d"));
        write_file(server.root.file("index.html"), "<html><body>home</body></html>\n");
        write_file(server.root.file("app.js"), "const WEB_VERSIE = \"1\";\n");
        write_file(server.root.file("style.css"), "body{}");
        write_file(server.root.file("fonts/a.woff2"), "wOF2");
        write_file(server.root.file("sub/index.html"), "sub home");
        write_file(server.root.file("t.txt"), "text");
        write_file(server.root.file("d.json"), "{}");
        write_file(server.root.file("i.svg"), "<svg/>");
        write_file(server.root.file("i.png"), "PNG");
        write_file(server.root.file("noext"), "raw");
        write_file(server.root.file("f.bin"), "bin");
        pages_start(); // "/misc" and "/secret", as the daemon registers them
        dac_pages_start();
    }
    WebServer server;
};

TEST_F(HttpTest, ServesStaticFilesWithTypeAndCacheRulesThroughCurl)
{
    struct Case {
        const char* path;
        const char* status;
        const char* type;
        const char* cache;
        const char* body;
    };
    // The query is cut off before the path is judged: "/.." inside the query of app.js is
    // harmless, while ".." in the path gives 403 even where it would stay inside the root. A
    // directory is served through its index.html only with the slash at the end, so "/sub/" works
    // and "/sub" is a 404. Fonts may be cached for 31536000 seconds, which is 365 days; other
    // files must be checked again.
    const Case cases[] = {
        {"/app.js?v=123&x=/..", "HTTP/1.1 200 OK", "text/javascript; charset=utf-8", "no-cache",
         "const WEB_VERSIE = \"1\";\n"},
        {"/index.html", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-cache", "<html><body>home</body></html>\n"},
        {"/", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-cache", "<html><body>home</body></html>\n"},
        {"/misc", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-cache", "<html><body>home</body></html>\n"},
        {"/sub/", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-cache", "sub home"},
        {"/fonts/a.woff2", "HTTP/1.1 200 OK", "font/woff2", "max-age=31536000", "wOF2"},
        {"/style.css", "HTTP/1.1 200 OK", "text/css; charset=utf-8", "no-cache", "body{}"},
        {"/t.txt", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "no-cache", "text"},
        {"/d.json", "HTTP/1.1 200 OK", "application/json", "no-cache", "{}"},
        {"/i.svg", "HTTP/1.1 200 OK", "image/svg+xml", "no-cache", "<svg/>"},
        {"/i.png", "HTTP/1.1 200 OK", "image/png", "no-cache", "PNG"},
        {"/noext", "HTTP/1.1 200 OK", "application/octet-stream", "no-cache", "raw"},
        {"/f.bin", "HTTP/1.1 200 OK", "application/octet-stream", "no-cache", "bin"},
        {"/missing.html", "HTTP/1.1 404 Not Found", "text/plain", "<none>", "404 Not Found"},
        {"/sub", "HTTP/1.1 404 Not Found", "text/plain", "<none>", "404 Not Found"},
        {"/dir.d/", "HTTP/1.1 404 Not Found", "text/plain", "<none>", "404 Not Found"},
        {"/sub/../index.html", "HTTP/1.1 403 Forbidden", "text/plain", "<none>", "403 Forbidden"},
        {"/..", "HTTP/1.1 403 Forbidden", "text/plain", "<none>", "403 Forbidden"},
    };
    for (const Case& c : cases) {
        std::string r = server.curl(c.path);
        EXPECT_EQ(status_of(r), c.status) << c.path;
        EXPECT_EQ(header_of(r, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header_of(r, "Cache-Control"), c.cache) << c.path;
        EXPECT_EQ(header_of(r, "Connection"), "close") << c.path;
        // strlen gives the right length because none of the bodies in the table holds a zero byte.
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(strlen(c.body))) << c.path;
        EXPECT_EQ(body_of(r), c.body) << c.path;
    }
}

TEST_F(HttpTest, ResponsesHaveTheExactHeaderLayout)
{
    // Compares whole responses, so the order of the headers is fixed too. The error answer differs
    // from the file answer by having no Cache-Control line.
    EXPECT_EQ(server.curl("/t.txt"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: 4\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\ntext");
    EXPECT_EQ(server.curl("/nope"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                                    "Connection: close\r\n\r\n404 Not Found");
}

TEST_F(HttpTest, LargeFileArrivesWholeAcrossManyBoundedWrites)
{
    // The odd 17 bytes leave a last piece that is not a round size. The letters run in steps of 7
    // modulo 26, a pattern that repeats every 26 bytes, so a lost or doubled piece whose size is
    // no multiple of 26 shows up as a difference.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + (i * 7) % 26);
    write_file(server.root.file("big.txt"), big);
    std::string out;
    ASSERT_EQ(server.run({"curl", "-s", "--max-time", "10", server.url("/big.txt")}, &out), 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not megabytes of
    // text.
    EXPECT_TRUE(out == big) << out.size();
}

TEST_F(HttpTest, MethodsOtherThanGetAreRefusedOutsideTheApi)
{
    // curl's -d would already make this a POST. The refusal depends on the method and not on the
    // file, which exists and is served to a GET.
    EXPECT_EQ(status_of(server.curl("/index.html", {"-X", "POST", "-d", "x=1"})), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(status_of(server.curl("/index.html", {"-X", "DELETE"})), "HTTP/1.1 405 Method Not Allowed");
    // Until the REST API and the upload are connected, their paths are ordinary paths.
    EXPECT_EQ(status_of(server.curl("/api/v1/tuner/seek", {"-X", "DELETE"})), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(status_of(server.curl("/api/v1/status")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_of(server.curl("/ctrl_fw", {"--data-binary", "abc"})), "HTTP/1.1 405 Method Not Allowed");
}

// What the fake REST handler saw last, plus how often it ran. The fields are copies, so they can
// be checked after the request is over. key_present tells a missing key from an empty one, which
// key alone cannot.
struct RestCall {
    int calls = 0;
    std::string method, path, body, key;
    bool key_present = false;
};
RestCall rest;

void record_rest(const WebRequest& r)
{
    rest.calls++;
    rest.method = r.method;
    rest.path = r.path;
    // Takes the length from the request instead of looking for a terminator, since the test sends
    // a body with zero bytes in it.
    rest.body.assign(reinterpret_cast<const char*>(r.body), r.body_len);
    rest.key_present = r.api_key != nullptr;
    rest.key = r.api_key ? r.api_key : "";
    web_respond(r.c, 200, "application/json", "{}", 2);
}

TEST_F(HttpTest, ApiRequestsReachTheRestHandlerWithPathBodyAndKey)
{
    rest = {};
    web_set_rest_handler(record_rest);
    // The handler gets the path without the "/api/v1" prefix and without the query, so
    // "/api/v1/tuner/seek?dir=up" arrives as "/tuner/seek".
    std::string r = server.curl("/api/v1/tuner/seek?dir=up", {"-X", "DELETE"});
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(rest.method, "DELETE");
    EXPECT_EQ(rest.path, "/tuner/seek");
    EXPECT_FALSE(rest.key_present);

    // The bytes run through 0 to 250 again and again, which covers zero bytes and line ends inside
    // a body. The file goes into the data directory and not the document root, and curl's "@"
    // reads it from there.
    std::string big(300000, 'k');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i % 251);
    write_file(server.data.file("body.bin"), big);
    std::string long_key(300, 'Z');
    server.curl("/api/v1/tuner", {"-X", "PUT", "--data-binary", "@" + server.data.file("body.bin"), "-H",
                                  "X-API-Key: " + long_key});
    EXPECT_EQ(rest.calls, 2);
    EXPECT_EQ(rest.method, "PUT");
    EXPECT_TRUE(rest.body == big) << rest.body.size();
    // A key longer than the server keeps is cut and not refused: of the 300 characters sent, 209
    // reach the handler.
    EXPECT_EQ(rest.key, std::string(209, 'Z'));
}

TEST_F(HttpTest, BodyInSeveralSegmentsIsHandledOnceAfterTheLastByte)
{
    rest = {};
    web_set_rest_handler(record_rest);
    RawClient client(server.port);
    ASSERT_TRUE(client.connected);
    // Content-Length 13 is the sum of "first" (5), "-mid" (4) and "-end" (4). After the second
    // piece 9 bytes have arrived, so the handler must not have run and nothing may have been
    // answered.
    client.send_text("POST /api/v1/memories HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nfirst");
    server.pump(50);
    client.send_text("-mid");
    server.pump(50);
    EXPECT_EQ(rest.calls, 0);
    EXPECT_EQ(client.collect(), "");
    client.send_text("-end");
    std::string r = client.until_closed(server);
    EXPECT_EQ(rest.calls, 1);
    EXPECT_EQ(rest.body, "first-mid-end");
    EXPECT_EQ(status_of(r), "HTTP/1.1 200 OK");
}

// Set by the test before each request, so that one handler can answer with any code.
int respond_code = 0;
void respond_with_code(const WebRequest& r) { web_respond(r.c, respond_code, "text/plain", "b", 1); }

TEST_F(HttpTest, RespondUsesTheStatusTextOfEachCode)
{
    web_set_rest_handler(respond_with_code);
    const std::pair<int, const char*> codes[] = {
        {200, "200 OK"},          {202, "202 Accepted"},           {204, "204 No Content"},
        {400, "400 Bad Request"}, {401, "401 Unauthorized"},       {404, "404 Not Found"},
        {405, "405 Method Not Allowed"}, {409, "409 Conflict"},    {500, "500 Service Unavailable"},
        {503, "503 Service Unavailable"},
    };
    for (auto [code, line] : codes) {
        respond_code = code;
        // A new connection for each code, because the server closes the connection after its
        // answer.
        RawClient client(server.port);
        client.send_text("GET /api/v1/x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(client.until_closed(server)), std::string("HTTP/1.1 ") + line);
    }
}

TEST_F(HttpTest, MalformedRequestLinesAndRelativePathsGetBadRequest)
{
    // In order: a method with no path, an empty method, a path that does not start with a slash,
    // an empty path, and an empty request line followed by a header.
    for (const char* req : {"GET\r\n\r\n", " \r\n\r\n", "GET index.html HTTP/1.1\r\n\r\n", "GET  \r\n\r\n",
                            "\r\nHost: x\r\n\r\n"}) {
        RawClient client(server.port);
        client.send_text(req);
        EXPECT_EQ(client.until_closed(server), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                               "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request")
            << req;
    }
    RawClient nul(server.port);
    // The length 31 is given because a string built from the literal alone would stop at the zero
    // byte. Were the path cut there, the request would look like one for the existing /index.html,
    // so the whole request has to be refused.
    nul.send_text(std::string("GET /index.html\0/x HTTP/1.1\r\n\r\n", 31));
    EXPECT_EQ(status_of(nul.until_closed(server)), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpTest, SecretPageAddsTheCalibrationScriptBeforeTheBodyEnd)
{
    std::string r = server.curl("/secret?x");
    std::string body = body_of(r);
    ASSERT_EQ(status_of(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
    std::string page = "<html><body>home</body></html>\n";
    // 1178 is the length of the inserted script in bytes. A change to the script text needs this
    // number changed throughout the test.
    EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(page.size() + 1178));
    ASSERT_EQ(body.size(), page.size() + 1178);
    EXPECT_EQ(body.substr(0, 16), "<html><body>home");
    // The script starts at offset 16, the length of "<html><body>home", which puts it directly in
    // front of the closing body tag.
    std::string script = body.substr(16, 1178);
    EXPECT_EQ(script.substr(0, 14), "<script>(()=>{");
    EXPECT_TRUE(script.ends_with("})();</script>\n"));
    EXPECT_NE(script.find("numInput('wfm_mhzv',{min:1,max:40,digits:2,unit:'MHz/V',cls:'small'})"), std::string::npos);
    EXPECT_NE(script.find("section[data-view=\"misc\"]"), std::string::npos);
    EXPECT_EQ(body.substr(16 + 1178), "</body></html>\n");

    // Without a closing body tag the script goes at the end, after the 10 characters of the page.
    // The new contents must also show at once, so the page cannot be built from an older copy of
    // index.html.
    write_file(server.root.file("index.html"), "no end tag");
    body = body_of(server.curl("/secret"));
    EXPECT_EQ(body.size(), 10u + 1178);
    EXPECT_EQ(body.substr(0, 10), "no end tag");
    EXPECT_TRUE(body.ends_with("})();</script>\n"));

    // An empty index.html is treated like a missing one: a 404, and not a page that consists of
    // the script alone.
    write_file(server.root.file("index.html"), "");
    EXPECT_EQ(status_of(server.curl("/secret")), "HTTP/1.1 404 Not Found");
    std::filesystem::remove(server.root.file("index.html"));
    EXPECT_EQ(status_of(server.curl("/secret")), "HTTP/1.1 404 Not Found");
}

int dac_bits = 10;
// Takes the place of the real switch: it keeps the width asked for and returns it as the width in
// effect, which the page then reports.
int fake_dac_switch(int bits)
{
    dac_bits = bits;
    return dac_bits;
}

TEST_F(HttpTest, DacPagesReportTheWidthInEffect)
{
    const std::string ten = "DAC: 10 bit (DAC900 board, default). Open /8bit for the DAC904 board.\n";
    const std::string eight = "DAC: 8 bit (DAC904 board). Open /10bit to switch back.\n";
    web_set_dac_switch(fake_dac_switch);
    // Goes to 8 bit first, because the variable starts at 10 and a switch to 10 would prove
    // nothing. The way back also checks that a query after the path is ignored.
    EXPECT_EQ(server.curl("/8bit"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                        std::to_string(eight.size()) +
                                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + eight);
    EXPECT_EQ(dac_bits, 8);
    EXPECT_EQ(body_of(server.curl("/10bit?x")), ten);
    EXPECT_EQ(dac_bits, 10);
}

std::vector<std::pair<std::string, bool>> uploads; // body, test-only flag
// Follows the contract of an upload handler: no value means success, a string is the error text
// that the client gets as the body of a 400. Only the body "bad" is refused here.
std::optional<std::string> fake_upload(const uint8_t* body, size_t len, bool test_only)
{
    std::string b(reinterpret_cast<const char*>(body), len);
    uploads.emplace_back(b, test_only);
    if (b == "bad")
        return std::string("Controller: image too small");
    return std::nullopt;
}

TEST_F(HttpTest, UploadAnswersOkOrTheErrorText)
{
    uploads.clear();
    uploads_start(fake_upload);
    EXPECT_EQ(server.curl("/ctrl_fw?x=1", {"--data-binary", "good"}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\nOK");
    std::string r = server.curl("/ctrl_fw_test", {"--data-binary", "bad"});
    EXPECT_EQ(status_of(r), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(r), "Controller: image too small");
    // Shows that the path alone sets the flag: "/ctrl_fw" passes false and "/ctrl_fw_test" passes
    // true, and both bodies arrive whole and in order.
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, bool>>{{"good", false}, {"bad", true}}));
    EXPECT_EQ(status_of(server.curl("/ctrl_fw")), "HTTP/1.1 404 Not Found"); // a GET is a file request
}

TEST_F(HttpTest, UploadNeedsTheStoredKey)
{
    // Static so that the lambda can reach it without a capture. It is set to zero separately,
    // since a static keeps its value when the test is repeated in one process.
    static int calls;
    calls = 0;
    uploads_start([](const uint8_t*, size_t, bool) -> std::optional<std::string> {
        calls++;
        return std::nullopt;
    });
    cfg_set_str("api_key", "k3y");
    EXPECT_EQ(status_of(server.curl("/ctrl_fw", {"--data-binary", "img"})), "HTTP/1.1 401 Unauthorized");
    // "k3" is the beginning of the stored "k3y". It must fail like a missing key, so a comparison
    // that stops at the shorter length would be caught here. The zero count below shows that the
    // handler does not run before the key is checked.
    EXPECT_EQ(status_of(server.curl("/ctrl_fw_test", {"--data-binary", "img", "-H", "X-API-Key: k3"})),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(status_of(server.curl("/ctrl_fw", {"--data-binary", "img", "-H", "X-API-Key: k3y"})), "HTTP/1.1 200 OK");
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpTest, ChangingPathsRefuseAnotherSitesPageKeyOrNoKey)
{
    static int uploads_started;
    uploads_started = 0;
    uploads_start([](const uint8_t*, size_t, bool) -> std::optional<std::string> {
        uploads_started++;
        return std::nullopt;
    });
    dac_bits = 10;
    web_set_dac_switch(fake_dac_switch);
    cfg_set_str("api_key", "k3y");
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(server.port);
    struct Case {
        std::string path;
        std::vector<std::string> args;
        const char* status;
    };
    // The origin check comes before the key: the third case has the right key and the fourth has
    // none, yet both get 403 and not 401. A Referer counts as well as an Origin, and another port
    // on the same machine is another site. "/secret" and "/t.txt" only read, so they stay open to
    // a foreign page.
    const Case cases[] = {
        {"/8bit", {"-H", "Origin: http://evil.example"}, "HTTP/1.1 403 Forbidden"},
        {"/8bit", {"-H", "Referer: https://evil.example/x"}, "HTTP/1.1 403 Forbidden"},
        {"/ctrl_fw", {"--data-binary", "img", "-H", "X-API-Key: k3y", "-H", "Origin: http://evil.example"},
         "HTTP/1.1 403 Forbidden"},
        {"/ctrl_fw_test", {"--data-binary", "img", "-H", "Referer: http://localhost:1/"}, "HTTP/1.1 403 Forbidden"},
        {"/secret", {"-H", "Origin: http://evil.example"}, "HTTP/1.1 200 OK"},
        {"/t.txt", {"-H", "Referer: http://evil.example/"}, "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_of(server.curl(c.path, c.args)), c.status) << c.path << " " << c.args.back();
    // The refusals must come before the handlers run, so neither the DAC width nor the upload
    // count may have moved.
    EXPECT_EQ(dac_bits, 10);
    EXPECT_EQ(uploads_started, 0);
    EXPECT_EQ(status_of(server.curl("/8bit", {"-H", self})), "HTTP/1.1 200 OK");
    EXPECT_EQ(dac_bits, 8);
    // substr(8) removes "Origin: " and leaves the server's own address, which is then reused as
    // the start of a Referer.
    EXPECT_EQ(status_of(server.curl("/ctrl_fw", {"--data-binary", "img", "-H", "X-API-Key: k3y", "-H",
                                                 "Referer: " + self.substr(8) + "/index.html"})),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(uploads_started, 1);
}

TEST_F(HttpTest, SeventeenthConnectionIsClosedAtOnceAndAFreedSlotServesAgain)
{
    std::vector<std::unique_ptr<RawClient>> held;
    // Pumping after each connection lets the server accept it before the next one comes, so all
    // slots are taken when curl tries.
    for (int i = 0; i < WEB_SLOTS; i++) {
        held.push_back(std::make_unique<RawClient>(server.port));
        server.pump(5);
    }
    int status = 0;
    std::string r = server.curl("/t.txt", {}, &status);
    // Closed without any answer: no output and an error status from curl, not an HTTP error page.
    EXPECT_EQ(r, "");
    EXPECT_NE(status, 0);
    // Any held connection would do. The pump afterwards gives the server time to notice the close
    // and free the slot.
    held[3]->close_now();
    server.pump(20);
    EXPECT_EQ(body_of(server.curl("/t.txt")), "text");
}

TEST_F(HttpTest, HostileRequestsAreAnsweredAndClosedAndOthersAreStillServed)
{
    // Has no blank line at its end, so the server must give up on the size alone and not wait for
    // the head to be complete.
    const std::string huge_head = "GET / HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a');
    // The limit for a body is 1048576 bytes, and one more gives 413. Digits that overflow still
    // mean "too large" and give 413 too, while a sign or a trailing letter makes the number
    // malformed and gives 400.
    const std::pair<std::string, const char*> cases[] = {
        {huge_head, "431 Request Header Fields Too Large"},
        {"POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "413 Content Too Large"},
        {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", "413 Content Too Large"},
        {"POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "400 Bad Request"},
        {"POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "400 Bad Request"},
    };
    for (const auto& [req, status] : cases) {
        RawClient client(server.port);
        client.send_text(req);
        std::string want = std::string("HTTP/1.1 ") + status;
        std::string got = client.until_closed(server);
        EXPECT_EQ(got.substr(0, got.find("\r\n")), want) << req.substr(0, 60);
        EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + status)) << req.substr(0, 60);
        EXPECT_TRUE(client.eof) << req.substr(0, 60);
        // After each refusal an ordinary request must still be served, so that a case which harms
        // the server is found at that case.
        EXPECT_EQ(body_of(server.curl("/t.txt")), "text");
    }
}

TEST_F(HttpTest, StalledClientsAreFreedAfterTheRequestTimeout)
{
    web_set_request_timeout_for_test(300);
    std::vector<std::unique_ptr<RawClient>> stalled;
    // Filling the slots takes roughly 5 ms each, well below the 300 ms timeout, so the first
    // request still finds them full. The 400 ms of pumping later on takes all of them past it.
    for (int i = 0; i < WEB_SLOTS; i++) {
        stalled.push_back(std::make_unique<RawClient>(server.port));
        stalled.back()->send_text("GET /t.txt HTTP/1.1\r\nHost:");
        server.pump(5);
    }
    int status = 0;
    EXPECT_EQ(server.curl("/t.txt", {}, &status), "");
    server.pump(400);
    EXPECT_EQ(body_of(server.curl("/t.txt")), "text");
    for (auto& c : stalled) {
        c->collect();
        EXPECT_TRUE(c->eof);
    }
}

// A loopback client with a tiny receive window that sends a request and then reads at
// most read_bytes per call (0: never reads).
class WindowClient {
public:
    WindowClient(int port, const std::string& request)
    {
        fd_.reset(loopback_connect(port, nullptr, 4096));
        connected = fd_.get() >= 0;
        // Non-blocking, because the test that reads also has to pump the server: a blocking recv
        // would wait for data that the server gets no chance to send.
        fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
        (void)::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    // Reads once; false when the server closed the connection (EOF or reset).
    bool read_some(size_t max)
    {
        std::string buf(max, '\0');
        ssize_t r = recv(fd_.get(), buf.data(), max, 0);
        if (r > 0)
            got.append(buf.data(), size_t(r));
        // No data yet (EAGAIN or EWOULDBLOCK) counts as still open. A return of 0 is the server's
        // orderly end, and other errors, such as a reset, end the reading too.
        return !(r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK));
    }
    bool connected = false;
    std::string got;

private:
    UniqueFd fd_;
};

// Counts the slots in use in whatever state, including those that have answered and are only
// reading the rest of a request.
int open_slots()
{
    int n = 0;
    for (int c = 0; c < WEB_SLOTS; c++)
        n += web_conn(c) != nullptr;
    return n;
}

TEST_F(HttpTest, ARefusedRequestIsDrainedUntilThePeerClosesOrTheTimeout)
{
    // Announces 2000000 bytes, above the body limit, but sends 1000, so the server refuses while
    // most of the body is still to come.
    const std::string refused = "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000, 'b');
    RawClient client(server.port);
    client.send_text(refused);
    std::string got = client.until_closed(server, 10000); // the answer ends with the server's FIN
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 413 Content Too Large");
    // Closing a socket with unread input makes TCP send a reset, which can destroy the answer
    // before the client has read it. That is why the slot stays and reads on after its answer and
    // FIN.
    EXPECT_EQ(open_slots(), 1) << "the slot still reads the rest of the body";
    // Brings the body to 101000 of the 2000000 announced bytes, so the slot has no reason to end
    // yet.
    client.send_text(std::string(100000, 'b'));
    server.pump(20);
    EXPECT_EQ(open_slots(), 1);
    client.close_now();
    // Only an upper bound for slow machines; the loop stops as soon as the slot is free.
    int64_t end = now_ms() + 30000;
    while (open_slots() > 0 && now_ms() < end)
        server.pump(5);
    EXPECT_EQ(open_slots(), 0) << "the peer's close ends the slot";

    // A peer that keeps its side open is let go after the request timeout.
    web_set_request_timeout_for_test(300);
    RawClient holder(server.port);
    holder.send_text(refused);
    got = holder.until_closed(server, 10000);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 413 Content Too Large");
    end = now_ms() + 30000;
    while (open_slots() > 0 && now_ms() < end)
        server.pump(5);
    EXPECT_EQ(open_slots(), 0);
}

TEST_F(HttpTest, ClientsThatNeverReadTheirResponseAreFreedAfterTheTimeout)
{
    web_set_request_timeout_for_test(300);
    // 4 MiB is far more than the socket buffers on both sides take here, so the response cannot
    // complete without a reader.
    write_file(server.root.file("big.bin"), std::string(4 << 20, 'b'));
    std::vector<std::unique_ptr<WindowClient>> readers;
    for (int i = 0; i < WEB_SLOTS; i++) {
        readers.push_back(std::make_unique<WindowClient>(server.port, "GET /big.bin HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(readers.back()->connected);
        server.pump(5);
    }
    // Setting up takes roughly 5 ms a client, and with these 100 ms the total stays below the 300
    // ms timeout. The count that follows therefore sees stuck responses that have not yet been
    // dropped.
    server.pump(100);
    EXPECT_EQ(open_slots(), WEB_SLOTS); // every response is stuck behind a closed window
    int64_t end = now_ms() + 3000;
    while (open_slots() > 0 && now_ms() < end)
        server.pump(10);
    EXPECT_EQ(open_slots(), 0);
    EXPECT_EQ(body_of(server.curl("/t.txt")), "text");
}

TEST_F(HttpTest, SlowReaderThatKeepsReadingGetsTheWholeFile)
{
    // The timeout is for a transfer that stands still and not for its total time. Each read opens
    // the small window again and lets output move, so a transfer longer than 150 ms must complete.
    web_set_request_timeout_for_test(150);
    std::string big(256 << 10, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 23);
    write_file(server.root.file("slow.txt"), big);
    WindowClient client(server.port, "GET /slow.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.connected);
    int64_t end = now_ms() + 20000;
    while (client.read_some(65536) && now_ms() < end) {
        server.pump(30); // far slower than the socket, well inside the stall timeout
    }
    // end - 20000 is the time the loop started, so this is the length of the transfer. A transfer
    // that finished within the timeout would prove nothing.
    EXPECT_GT(now_ms() - (end - 20000), 150); // the transfer outlived the timeout
    EXPECT_TRUE(body_of(client.got) == big) << client.got.size();
}

TEST_F(HttpTest, IPv6ClientIsServedByTheDualStackListener)
{
    // A plain connection first finds out whether this machine has an IPv6 loopback, so that its
    // absence skips the test and does not fail it.
    UniqueFd probe(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(uint16_t(server.port));
    if (!probe || connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    // Ends the trial connection, and the pump lets the server clear it away before the real
    // request.
    probe.reset();
    server.pump(20);
    std::string out;
    // curl's -g switches off its own use of brackets in URLs, which would otherwise clash with the
    // ones around the IPv6 address.
    ASSERT_EQ(server.run({"curl", "-s", "-g", "--max-time", "10",
                          "http://[::1]:" + std::to_string(server.port) + "/t.txt"},
                         &out),
              0);
    EXPECT_EQ(out, "text");
}

std::vector<std::pair<int, int>> closed_slots; // slot, kind
void record_close(int c, int kind) { closed_slots.emplace_back(c, kind); }

TEST_F(HttpTest, CloseHooksAreToldTheSlotAndItsKind)
{
    closed_slots.clear();
    web_add_close_hook(record_close);
    FedSlot page;
    ASSERT_TRUE(page.upgrade("/ws"));
    // The slot number is copied before the close, so the comparison at the end does not depend on
    // what the close does to the object.
    int page_slot = page.slot;
    web_close_for_test(page_slot);
    FedSlot plain;
    plain.feed("GET /t.txt HTTP/1.1\r\n\r\n");
    int plain_slot = plain.slot;
    web_close_for_test(plain_slot);
    EXPECT_EQ(closed_slots, (std::vector<std::pair<int, int>>{{page_slot, WEB_PAGE}, {plain_slot, WEB_HTTP}}));
}

// One request on a slot of its own, the answer as queued.
std::string fed_get(const std::string& path)
{
    FedSlot slot;
    slot.feed("GET " + path + " HTTP/1.1\r\n\r\n");
    return slot.take();
}

void set_mtime(const std::string& path, time_t sec)
{
    // Sets access and modification time to a whole second. The file's change time cannot be set
    // this way, and moves whenever this is called.
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(HttpTest, AFileKeptInMemoryIsServedFreshAfterEveryKindOfChange)
{
    namespace fs = std::filesystem;
    web_set_file_settle_for_test(0); // the copy is trusted as soon as it is read
    const std::string file = server.root.file("c.txt");
    const std::string outside = server.data.file("secret.txt");
    // The contents used here as "first version", "second versio", "third version" and "secret
    // versio" are all 13 bytes long, so in those cases the size cannot give the change away.
    write_file(outside, "secret versio"); // the size and time of the cached file
    set_mtime(outside, 1000000000);
    struct Case {
        const char* change;
        std::function<void()> apply;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"rewritten longer", [&] { write_file(file, "second, longer version"); }, "HTTP/1.1 200 OK",
         "second, longer version"},
        {"same size, modification time moved",
         [&] {
             write_file(file, "second versio");
             set_mtime(file, 2000000000);
         },
         "HTTP/1.1 200 OK", "second versio"},
        {"renamed over, same size and time",
         [&] {
             // The hardest case of a normal update: size and modification time equal those of the
             // cached copy, so the server has to look at something more, as it is another file
             // under the same name.
             write_file(file + ".new", "third version");
             set_mtime(file + ".new", 1000000000);
             fs::rename(file + ".new", file);
         },
         "HTTP/1.1 200 OK", "third version"},
        {"deleted", [&] { fs::remove(file); }, "HTTP/1.1 404 Not Found", "404 Not Found"},
        {"replaced by a directory",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         "HTTP/1.1 404 Not Found", "404 Not Found"},
        {"replaced by a link out of the root",
         [&] {
             // The target has the size and time of the cached file, so a stale copy and the
             // outside file are both possible wrong answers. The expected 404 rules out both.
             fs::remove(file);
             fs::create_symlink(outside, file);
         },
         "HTTP/1.1 404 Not Found", "404 Not Found"},
    };
    for (const Case& c : cases) {
        // The case before may have left a directory or a link under this name. remove_all handles
        // both, and removes a link without touching its target.
        fs::remove_all(file);
        write_file(file, "first version");
        set_mtime(file, 1000000000);
        EXPECT_EQ(body_of(fed_get("/c.txt")), "first version") << c.change;
        EXPECT_EQ(body_of(fed_get("/c.txt")), "first version") << c.change; // from memory now
        c.apply();
        std::string r = fed_get("/c.txt");
        EXPECT_EQ(status_of(r), c.status) << c.change;
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(strlen(c.body))) << c.change;
        EXPECT_EQ(body_of(r), c.body) << c.change;
    }
}

// Rewrites in place within one tick of a coarse file-system clock (kernels without
// fine-grained timestamps after a stat, flash file systems) leave size and times as they
// were: only a file that last changed well before it was read is trusted from memory.
TEST_F(HttpTest, RewritesOfTheSameSizeInQuickSuccessionAreEachServed)
{
    const std::string file = server.root.file("r.txt");
    // Runs with the normal settle time, unlike the tests around it. All versions are 64 bytes long
    // and differ only in their letter, 'a' to 't', so a copy kept too long shows as the previous
    // letter.
    for (int i = 0; i < 20; i++) {
        std::string contents(64, char('a' + i));
        write_file(file, contents);
        EXPECT_EQ(body_of(fed_get("/r.txt")), contents) << i;
    }
}

TEST_F(HttpTest, FilesAboveTheMemoryLimitStreamAndAllAreServedFreshOverTheSocket)
{
    web_set_file_settle_for_test(0);
    // Sizes at 128 KiB, one byte above it, and well beyond, so both sides of the limit for keeping
    // a file in memory are covered.
    for (size_t size : {size_t(131072), size_t(131073), size_t(1048576 + 5)}) {
        const std::string name = "/s" + std::to_string(size) + ".bin";
        // The second version has the same size but every letter shifted by 3 and a modification
        // time one second later. Fetching each version twice checks the first read and a possible
        // answer from memory.
        for (int version = 0; version < 2; version++) {
            std::string contents(size, '\0');
            for (size_t i = 0; i < size; i++)
                contents[i] = char('a' + (i * 7 + size_t(version) * 3) % 26);
            write_file(server.root.file(name.substr(1)), contents);
            set_mtime(server.root.file(name.substr(1)), 1000000000 + version);
            for (int fetch = 0; fetch < 2; fetch++) {
                std::string out;
                ASSERT_EQ(server.run({"curl", "-s", "--max-time", "10", server.url(name)}, &out), 0) << name;
                EXPECT_TRUE(out == contents) << name << " version " << version << ": " << out.size() << " bytes";
            }
        }
    }
}

// More files than the memory holds, each asked for twice: none is answered with another's
// contents or length as entries make room for each other.
TEST_F(HttpTest, ManyFilesBeyondTheMemoryBudgetAreEachServedAsThemselves)
{
    web_set_file_settle_for_test(0);
    const int files = 48;
    // The sizes run from about 30000 to 77000 bytes, some 2.5 MB together, and each file is small
    // enough to be kept. Letters repeat after 26 files, so file 0 and file 26 both start with 'A';
    // the length and the number at the end still tell them apart.
    auto contents = [](int i) { return std::string(30000 + size_t(i) * 1000, char('A' + i % 26)) + std::to_string(i); };
    for (int i = 0; i < files; i++)
        write_file(server.root.file("m" + std::to_string(i) + ".txt"), contents(i));
    // The second round asks again for files that may have had to make room for later ones since
    // the first round.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < files; i++) {
            std::string r = fed_get("/m" + std::to_string(i) + ".txt");
            EXPECT_TRUE(body_of(r) == contents(i)) << i << " round " << round << ": " << r.substr(0, 80);
            EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(contents(i).size())) << i;
        }
}

TEST(WebBufTest, GrowthAndCompactionFollowTheBufferRules)
{
    struct Case {
        size_t cap, len, sent, more; // state before; bytes asked for
        size_t want_cap, want_len, want_sent;
    };
    // The sent part is dropped only if it is above 64 KiB and larger than the rest, or if nothing
    // is left to send. In the last case 90000 bytes are sent and 10000 remain: after the move
    // 10000 + 40000 fits into 131072, while 100000 + 40000 would not have.
    const Case cases[] = {
        {0, 0, 0, 10, 4096, 0, 0},                       // first need: 4096
        {0, 0, 0, 4097, 8192, 0, 0},                     // first need above 4096: 8192 ...
        {0, 0, 0, 20000, 32768, 0, 0},                   // ... doubled until it fits
        {4096, 4000, 0, 200, 8192, 4000, 0},             // doubled
        {4096, 4000, 4000, 200, 4096, 0, 0},             // all sent: back to the start
        {262144, 200000, 150000, 100, 262144, 50000, 0}, // rest smaller than the sent part: moved
        {262144, 200000, 100000, 100, 262144, 200000, 100000}, // rest as large: kept
        {131072, 100000, 60000, 100, 131072, 100000, 60000},   // 64 KiB or less sent: kept
        {131072, 100000, 90000, 40000, 131072, 10000, 0},      // moved, then it fits without growing
    };
    for (const Case& c : cases) {
        WebBuf b;
        if (c.cap) {
            // The capacities in the table are 4096 doubled some number of times, so growing an
            // empty buffer by that amount gives exactly that capacity.
            ASSERT_TRUE(web_buf_grow(b, c.cap));
            ASSERT_EQ(b.cap, c.cap);
            // Each byte depends on its position. After a move, the first unsent byte must be the
            // one that stood at the old sent offset, which the check at the end works out from
            // this pattern.
            for (size_t i = 0; i < c.len; i++)
                b.data[i] = uint8_t(i % 251);
            b.len = c.len;
            b.sent = c.sent;
        }
        ASSERT_TRUE(web_buf_grow(b, c.more));
        EXPECT_EQ(b.cap, c.want_cap) << c.cap << "/" << c.len << "/" << c.sent << "+" << c.more;
        EXPECT_EQ(b.len, c.want_len) << c.cap << "/" << c.len << "/" << c.sent << "+" << c.more;
        EXPECT_EQ(b.sent, c.want_sent) << c.cap << "/" << c.len << "/" << c.sent << "+" << c.more;
        // Unsent bytes keep their order.
        for (size_t i = b.sent; i < b.len; i++)
            ASSERT_EQ(b.data[i], uint8_t((i - b.sent + c.sent) % 251)) << i;
    }
}

TEST_F(HttpTest, ClientThatShutsItsSendingSideStillGetsTheWholeResponse)
{
    std::string big(1 << 20, 'q');
    write_file(server.root.file("q.txt"), big);
    RawClient client(server.port);
    client.send_text("GET /q.txt HTTP/1.1\r\n\r\n");
    // The server now reads an end of input while it still has most of 1 MiB to send. It must take
    // that as "no more requests" and not as a client that has gone.
    shutdown(client.fd(), SHUT_WR);
    std::string r = client.until_closed(server, 5000);
    EXPECT_TRUE(body_of(r) == big) << r.size();
}

TEST(HttpListenTest, ReportsBindWhenThePortIsTaken)
{
    int port = reserve_test_port();
    UniqueFd taken(socket(AF_INET6, SOCK_STREAM, 0));
    int zero = 0;
    // With IPV6_V6ONLY off the socket holds the port for IPv4 as well, so a dual-stack listener
    // cannot get it by either route.
    setsockopt(taken.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken.get(), 1), 0);
    testing::internal::CaptureStderr();
    // Failure is returned as -1 with the reason on stderr, and the process goes on. rfind with
    // position 0 checks that the message starts with "bind: ", so the failing step is named and
    // the system's wording is left open.
    int rc = web_listen(port, "/tmp");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("bind: ", 0), 0u) << err;
}

TEST(HttpHeaderTest, FindsHeadersCaseInsensitivelyOutsideTheRequestLine)
{
    // The request line contains "/Host:" to show that it is not searched. The blanks around
    // example:80 must be removed, and a header that is present but empty gives an empty value,
    // unlike an absent one, which gives nullopt.
    std::string_view head = "GET /Host: HTTP/1.1\r\nhost:   example:80  \r\nX-Empty:\r\nUpgrade: WebSocket\r\n"
                            "Content-Length : 5\r\n";
    EXPECT_EQ(web_header(head, "Host"), "example:80");
    EXPECT_EQ(web_header(head, "UPGRADE"), "WebSocket");
    EXPECT_EQ(web_header(head, "X-Empty"), "");
    EXPECT_EQ(web_header(head, "Content-Length"), std::nullopt); // no colon right after the name
    EXPECT_EQ(web_header(head, "GET /Host"), std::nullopt);
    EXPECT_EQ(web_header(head, "Origin"), std::nullopt);
    // A value of 400 characters is cut to 255 and not refused.
    std::string long_head = "GET / HTTP/1.1\r\nX-Long: " + std::string(400, 'v') + "\r\n";
    EXPECT_EQ(web_header(long_head, "X-Long")->size(), 255u);
}

TEST(HttpHeaderTest, ContentLengthAcceptsOnlyPlainDecimalsUpToTheLimit)
{
    // 18446744073709551617 is 2^64 + 1 and would come out as 1 in wrapping 64-bit arithmetic, so
    // overflow must be detected while the digits are read. Leading zeros are allowed and stay
    // decimal: "000012" is 12. Malformed and too large both give nullopt here.
    const std::pair<const char*, std::optional<size_t>> cases[] = {
        {"0", 0},           {"1048576", 1048576},      {"1048577", std::nullopt},
        {"-1", std::nullopt}, {"+1", std::nullopt},    {"", std::nullopt},
        {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"18446744073709551617", std::nullopt},
        {"000012", 12},
    };
    for (auto [text, want] : cases)
        EXPECT_EQ(web_content_length(text, 1048576), want) << text;
}

} // namespace
