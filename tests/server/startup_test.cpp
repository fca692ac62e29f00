// Start-up, static routes, shutdown and the WebSocket channel, against the
// built program running as its own process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/vexo-process.hpp"

using vexo::test::VexoProcess;
using vexo::test::WebSocketClient;

namespace {
// Counts the directory entries under /proc for the process. "." and ".." are counted too, so a
// result is two above the real number of descriptors; callers therefore compare differences
// between two calls, not absolute values. If the directory can't be opened the result is 0.
size_t open_descriptors(pid_t pid) {
    size_t count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Runs the command and waits for it to end, returning its standard output. No shell is involved:
// GLib splits the line itself but honours shell quoting, so a quoted part stays one argument. Exit
// status is ignored, and a command that can't be started gives an empty string.
std::string command_output(const std::string& command) {
    gchar* out = nullptr;
    g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

// The search resumes one character after the last match rather than past its end, so overlapping
// matches count: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}
}  // namespace

TEST(Startup, ServesStaticFilesWithTheirContentTypesAndStopsOnBye) {
    VexoProcess vexo;
    const std::string server_dir = vexo.data_dir() + "/server";
    for (const char* dir : {"/html", "/js", "/css", "/images", "/fonts", "/other"}) {
        g_mkdir_with_parents((server_dir + dir).c_str(), 0755);
    }
    vexo::test::write_file(server_dir + "/html/index.html", "<html>home</html>");
    vexo::test::write_file(server_dir + "/js/app.js", "export {}");
    vexo::test::write_file(server_dir + "/css/a.css", "body{}");
    vexo::test::write_file(server_dir + "/images/logo.png", "png");
    vexo::test::write_file(server_dir + "/images/logo.svg", "<svg/>");
    vexo::test::write_file(server_dir + "/images/favicon.ico", "ico");
    vexo::test::write_file(server_dir + "/fonts/f.woff", "font");
    vexo::test::write_file(server_dir + "/other/x.txt", "text");
    // Answers the request /static/x/static/y below. Taking both "/static/" pieces out of that path
    // leaves "x" and "y" joined, hence a file named xy directly in the server directory.
    vexo::test::write_file(server_dir + "/xy", "joined");
    ASSERT_TRUE(vexo.start()) << vexo.output();

    struct Case {
        const char* path;
        unsigned status;
        const char* type;
        const char* body;
    };
    // The first two rows must stay first and in this order, because the log check after the loop
    // looks for their two router lines directly after each other.
    const Case cases[] = {
        {"/", 200, "text/html", "<html>home</html>"},
        {"/static/html/index.html", 200, "text/html", "<html>home</html>"},
        {"/static/js/app.js", 200, "application/javascript", "export {}"},
        {"/static/css/a.css", 200, "text/css", "body{}"},
        {"/static/images/logo.png", 200, "image/", "png"},
        {"/static/images/logo.svg", 200, "image/svg+xml", "<svg/>"},
        {"/favicon.ico", 200, "image/", "ico"},
        {"/static/fonts/f.woff", 200, "text/fonts", "font"},
        {"/static/other/x.txt", 200, "text/plain", "text"},
        {"/static/x/static/y", 200, "text/plain", "joined"},
        {"/static/js/missing.js", 404, "", ""},
        {"/staticfile", 404, "", ""},
        {"/cmd/project/get-projects/extra", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto answer = vexo.get(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
        EXPECT_EQ(answer.headers["Access-Control-Allow-Origin"], "*") << c.path;
        // Rows expecting 404 leave the type empty, so the content type is compared for successful
        // answers alone.
        if (c.status == 200) {
            EXPECT_EQ(answer.content_type, c.type) << c.path;
        }
    }
    const std::string log = vexo.output();
    EXPECT_NE(log.find("[Router] /\n[Router] /static/html/index.html\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Router] ERROR: Location /staticfile not found\n"), std::string::npos);

    // Comes last because this request ends the program. The reply must still arrive in full, and
    // the process must then exit with 0 by itself, without a call to stop().
    const auto bye = vexo.get("/cmd/bye");
    EXPECT_EQ(bye.body, "{\"success\":true}");
    EXPECT_EQ(bye.content_type, "text/plain");
    // Waiting for the exit first makes sure the closing "Stopped" line has been written before the
    // output is searched.
    EXPECT_EQ(vexo.wait_exit(), 0);
    EXPECT_NE(vexo.output().find("[Server] Stopped\n"), std::string::npos);
}

TEST(Startup, PathsWithDotDotSegmentsAreRefusedBeforeTheRouter) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start()) << vexo.output();
    // %2f is an encoded slash, so the ".." segments show up only once the path is decoded: the
    // first one becomes /static/../../etc/passwd.
    for (const char* raw : {"/static/..%2f..%2fetc/passwd", "/static/html%2f..%2f..%2f..%2fx"}) {
        EXPECT_EQ(vexo::test::http_get_raw(vexo.port(), raw).status, 400u) << raw;
    }
    // The router logs the paths it handles, so the absence of this text shows that the request was
    // turned away earlier.
    EXPECT_EQ(vexo.output().find("etc/passwd"), std::string::npos);
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, CreatesTheDataDirectoryOnFirstStart) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start()) << vexo.output();
    for (const char* file : {"/config/config.vexo", "/config/sections.vexo", "/config/app-share.vexo", "/bin/root"}) {
        EXPECT_TRUE(g_file_test((vexo.data_dir() + file).c_str(), G_FILE_TEST_IS_REGULAR)) << file;
    }
    EXPECT_TRUE(g_file_test((vexo.home() + "/.vexo-server").c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, RefusesTheSuperuser) {
    VexoProcess::Options options;
    options.user = "root";
    VexoProcess vexo(options);
    // With the default options start() is expected to report failure when the program quits
    // instead of listening.
    EXPECT_FALSE(vexo.start());
    // The whole output is compared, not searched, so a further line printed before or between
    // these two messages would fail the test.
    EXPECT_EQ(vexo.output(),
              "[Init] ERROR : Running vexo-server with superuser privileges is not allowed.\n"
              "[Init] ERROR: Failed to initialize Vexo System\n");
}

TEST(Startup, RefusesAParentDirectoryWithoutTheSystemDirectory) {
    VexoProcess::Options options;
    VexoProcess probe;  // only for a path that exists but is a regular file
    const std::string file = probe.temp() / "plain-file";
    vexo::test::write_file(file, "x");
    // The path exists, so this covers more than a missing directory: being present is not enough
    // for a parent directory.
    options.extra_arguments = {"--parent-directory=" + file};
    VexoProcess vexo(options);
    EXPECT_FALSE(vexo.start());
    EXPECT_NE(vexo.output().find("[Init] ERROR: Invalid parent directory " + file +
                                 ". Please specify correct directory. Example: ./vexo-get "
                                 "--parent-directory=/home/user/vexo-get\n"),
              std::string::npos)
        << vexo.output();
    EXPECT_NE(vexo.output().find("must hold the vexo-system directory"), std::string::npos) << vexo.output();
}

TEST(Startup, OptionErrorsAndHelp) {
    VexoProcess::Options bad;
    bad.extra_arguments = {"--no-such-option"};
    // With waiting switched off, start() succeeds once the program is launched, even though it
    // exits at once. That leaves the exit status to be checked through wait_exit().
    bad.wait_until_listening = false;
    VexoProcess wrong(bad);
    ASSERT_TRUE(wrong.start());
    EXPECT_EQ(wrong.wait_exit(), 1);
    const std::string out = wrong.output();
    EXPECT_NE(out.find("error: "), std::string::npos);
    EXPECT_NE(out.find("Run 'vexo-get --help' to see a full list of available command line options.\n"),
              std::string::npos);

    VexoProcess::Options help;
    help.extra_arguments = {"--help"};
    help.wait_until_listening = false;
    VexoProcess helped(help);
    ASSERT_TRUE(helped.start());
    EXPECT_EQ(helped.wait_exit(), 0);
    const std::string text = helped.output();
    for (const char* part : {"- VexoGet", "--api-mode", "Run with no user interface", "--port=PORT", "Port to use",
                             "--terminal", "Terminal mode", "--parent-directory=PATH", "Vexo parent directory"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // Printing the help must end the program before the server part logs anything.
    EXPECT_EQ(text.find("[Server]"), std::string::npos);
}

TEST(Startup, PortComesFromTheOptionOrTheConfiguration) {
    struct Case {
        const char* configured;
        const char* expected;
    };
    // Text that isn't a number, and 0, lead to the default 8080. Other values keep their low 16
    // bits: 70000 - 65536 = 4464, and -1 wraps to 65535.
    const Case cases[] = {{"abc", "8080"}, {"0", "8080"}, {"70000", "4464"}, {"-1", "65535"}};
    for (const auto& c : cases) {
        VexoProcess::Options options;
        // The port must not be given on the command line here, or the configured value would not
        // be the one that decides.
        options.pass_port = false;
        options.wait_until_listening = false;
        VexoProcess vexo(options);
        g_mkdir_with_parents((vexo.data_dir() + "/config").c_str(), 0755);
        vexo::test::write_file(vexo.data_dir() + "/config/config.vexo",
                               std::string("server-port : ") + c.configured + "\n");
        ASSERT_TRUE(vexo.start());
        // The check stops at the line naming the port and doesn't ask for a started server, so the
        // fixed port numbers of the table need not be free on the test machine.
        EXPECT_TRUE(vexo.wait_for_output(std::string("[Server] Using port ") + c.expected + "\n")) << vexo.output();
    }
    VexoProcess::Options zero;
    // An option of 0 counts as no choice: the port written to the configuration below must win.
    zero.extra_arguments = {"--port=0"};
    zero.pass_port = false;
    zero.wait_until_listening = false;
    VexoProcess vexo(zero);
    g_mkdir_with_parents((vexo.data_dir() + "/config").c_str(), 0755);
    const int port = vexo::test::free_loopback_port();
    vexo::test::write_file(vexo.data_dir() + "/config/config.vexo", "server-port : " + std::to_string(port) + "\n");
    // The harness did not pass this port to the program, so it has to be told which one the
    // configuration names.
    vexo.set_port(port);
    ASSERT_TRUE(vexo.start());
    EXPECT_TRUE(vexo.wait_for_output("[Server] Using port " + std::to_string(port) + "\n"));
    EXPECT_TRUE(vexo.wait_for_output("[Server] Started\n"));
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, ABusyPortEndsTheProgramWithAnError) {
    VexoProcess first;
    ASSERT_TRUE(first.start());
    VexoProcess::Options busy;
    busy.pass_port = false;
    busy.wait_until_listening = false;
    // The first process is still listening on this port, so the second one cannot bind it. It must
    // exit with 1 rather than keep running without a server.
    busy.extra_arguments = {"--port=" + std::to_string(first.port())};
    VexoProcess clash(busy);
    ASSERT_TRUE(clash.start());
    EXPECT_EQ(clash.wait_exit(), 1);
    EXPECT_NE(clash.output().find("[Server] ERROR: "), std::string::npos) << clash.output();
    EXPECT_EQ(first.stop(), 0);
}

TEST(Startup, OpensTheBrowserUnlessInApiMode) {
    VexoProcess::Options options;
    options.api_mode = false;
    VexoProcess vexo(options);
    ASSERT_TRUE(vexo.start());
    EXPECT_EQ(vexo.stop(), 0);
    // The log must hold exactly one line, so opening the browser twice would fail as well. It is
    // read after stop(), when the program has ended.
    EXPECT_EQ(vexo::test::read_file(vexo.temp() / "xdg-open.log"),
              "http://localhost:" + std::to_string(vexo.port()) + "\n");
    EXPECT_EQ(vexo.output().find("API Mode"), std::string::npos);

    VexoProcess api;
    ASSERT_TRUE(api.start());
    EXPECT_EQ(api.stop(), 0);
    EXPECT_NE(api.output().find("[Server] Running without user interface (API Mode)\n"), std::string::npos);
    EXPECT_FALSE(g_file_test((api.temp() / "xdg-open.log").c_str(), G_FILE_TEST_EXISTS));
}

TEST(WebSocket, AnswersClientsWarnsAboutSeveralAndSendsQuit) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start());
    WebSocketClient first;
    ASSERT_TRUE(first.connect(vexo.port()));
    first.send("hello");
    ASSERT_TRUE(first.wait_for_frames(1));
    EXPECT_EQ(first.frames()[0], "{\"success\":true}");
    EXPECT_TRUE(vexo.wait_for_output("[WebSocket] Received 'hello'\n"));

    {
        WebSocketClient second;
        ASSERT_TRUE(second.connect(vexo.port()));
        EXPECT_TRUE(vexo.wait_for_output("[WebSocket] WARNING: 2 Vexo instances detected."));
        second.close();
    }
    // Gives the server time to notice that the second client has gone. If it were still counted,
    // the third client would make three instances and the warning would read differently.
    first.iterate(200);
    WebSocketClient third;
    ASSERT_TRUE(third.connect(vexo.port()));
    // Waiting for the warning text would return at once here, since the earlier warning already
    // matches. A fixed pause is used instead, and then the warnings are counted.
    first.iterate(200);
    // Two warnings that both say 2 show that the number of clients went 1, 2, 1, 2, so closing a
    // connection lowers it.
    EXPECT_EQ(count_of(vexo.output(), "WARNING: 2 Vexo instances"), 2u) << vexo.output();

    vexo::test::http_get(vexo.port(), "/cmd/bye");
    EXPECT_TRUE(first.wait_for_frame_containing("quit"));
    EXPECT_EQ(first.frames().back(), "{\"event\":\"quit\"}");
    // The exact count also shows that the warnings about several instances go to the log and are
    // not sent to this client.
    EXPECT_EQ(first.frames().size(), 2u);  // the reply to hello and quit
    EXPECT_EQ(vexo.wait_exit(), 0);
    // "(null)" is the literal text expected in the log for the quit event.
    EXPECT_NE(vexo.output().find("[WebSocket] quit : (null)\n"), std::string::npos);
}

TEST(Startup, ListensOnLoopbackOnly) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start());
    char port_hex[8];
    // The kernel's tables print ports as four upper-case hex digits, so 8080 has to be searched
    // for as 1F90.
    std::snprintf(port_hex, sizeof port_hex, "%04X", vexo.port());
    // Each listening socket of the port, from the kernel's tables: IPv4 must be
    // 127.0.0.1, IPv6 must be ::1.
    int listeners = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(vexo::test::read_file(table));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A means listening. This also skips the heading line of each table and
            // connections that merely use the same port.
            if (state != "0A" || !local.ends_with(std::string(":") + port_hex)) continue;
            ++listeners;
            const std::string address = local.substr(0, local.find(':'));
            EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
        }
    }
    // Without this the test would pass when no socket was found, because the loop would have
    // checked nothing.
    EXPECT_GE(listeners, 1);
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, RequestsFromOtherSitesAreRefused) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start());
    const std::string port = std::to_string(vexo.port());
    // Makes the /ws rows complete WebSocket handshakes, so that the 403 and 101 answers differ
    // because of the sender and not because of a missing upgrade header.
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string path;
        std::string headers;
        unsigned status;
    };
    const Case cases[] = {
        {"/static/html/index.html", "Host: evil.example\r\n", 403},
        {"/static/html/index.html", "Host: evil.example:" + port + "\r\n", 403},
        {"/static/html/index.html", "Host: 127.0.0.1:1\r\n", 403},
        {"/cmd/bye", "Origin: http://evil.example\r\n", 403},
        {"/cmd/bye", "Origin: null\r\n", 403},
        {"/cmd/bye", "Origin: http://localhost\r\n", 403},
        {"/cmd/project/create-project?project=x%00y", "", 400},
        {"/ws", "Origin: http://evil.example\r\n" + upgrade, 403},
        // What browsers say of the page that made them send a request.
        {"/cmd/bye", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/cmd/bye", "Sec-Fetch-Site: same-site\r\n", 403},
        {"/cmd/bye", "Sec-Fetch-Site: nonsense\r\n", 403},
        {"/ws", "Sec-Fetch-Site: same-site\r\n" + upgrade, 403},
        {"/cmd/bye", "Referer: http://evil.example/page\r\n", 403},
        {"/cmd/bye", "Referer: http://127.0.0.1:1/page\r\n", 403},
        {"/cmd/bye", "Referer: about:blank\r\n", 403},
        {"/cmd/bye", "Sec-Fetch-Site: same-origin\r\nReferer: http://evil.example/\r\n", 403},
        {"/static/x", "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:" + port + "/\r\n", 404},
        {"/static/x", "Sec-Fetch-Site: none\r\n", 404},
        {"/static/x", "Referer: http://localhost:" + port + "/static/html/index.html?a#b\r\n", 404},
        // An absolute request URI names the host, whatever Host says.
        {"http://evil.example/cmd/bye", "", 403},
        {"http://127.0.0.1:1/cmd/bye", "", 403},
        {"https://127.0.0.1:" + port + "/cmd/bye", "", 400},  // not an address this server serves
        {"http://[::1]:" + port + "/static/x", "", 404},
        {"http://localhost:" + port + "/static/x", "", 404},
        {"/static/x", "Host: localhost:" + port + "\r\n", 404},
        {"/static/x", "Host: [::1]:" + port + "\r\n", 404},
        {"/static/x", "Host: 127.0.0.2\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 404},
        {"/static/x", "Origin: http://[::1]:" + port + "\r\n", 404},
        {"/ws", "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n" + upgrade, 101},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vexo::test::http_get_raw(vexo.port(), c.path, c.headers).status, c.status)
            << c.path << " " << c.headers;
    }
    const std::string log = vexo.output();
    // /cmd/bye would shut the server down, so a single one getting through would also spoil the
    // rows after it. The log confirms that none reached the router.
    EXPECT_EQ(log.find("[Router] /cmd/bye"), std::string::npos) << log;
    EXPECT_NE(log.find("[Server] WARNING: Refused a request from another site"), std::string::npos);
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, ListensWithABacklogForBurstsOfClients) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start());
    // For a listening socket, ss shows the backlog as its Send-Q.
    const std::string out = command_output("ss -ltnH 'sport = :" + std::to_string(vexo.port()) + "'");
    std::istringstream lines(out);
    std::string line;
    int listeners = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string state;
        long received = 0, backlog = 0;
        fields >> state >> received >> backlog;
        EXPECT_GE(backlog, 128) << line;
        ++listeners;
    }
    // Guards against an empty listing, for which the loop above would check nothing.
    EXPECT_GE(listeners, 1) << out;
    EXPECT_EQ(vexo.stop(), 0);
}

TEST(Startup, RequestsNotSentWholeInTimeAreDropped) {
    VexoProcess vexo;
    ASSERT_TRUE(vexo.start());
    // The baseline is taken before any client connects; both later descriptor checks are measured
    // against it.
    const size_t descriptors_before = open_descriptors(vexo.pid());
    // Half a request head, a head without its final empty line, nothing at all.
    const std::string beginnings[] = {"GET /cmd/system/get-status HT", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""};
    std::vector<int> clients;
    for (int i = 0; i < 500; ++i) {
        const int fd = vexo::test::connect_to_loopback(vexo.port());
        ASSERT_GE(fd, 0) << i;
        // The three beginnings take turns, so the 500 connections split into 167, 167 and 166.
        const std::string& part = beginnings[i % 3];
        if (!part.empty()) {
            ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        }
        clients.push_back(fd);
    }
    // Meanwhile everyone else is served.
    EXPECT_EQ(vexo.get("/cmd/system/get-status").status, 200u);
    // Shows that the unfinished connections are really held open at the same time. The bound stays
    // 100 below the number of clients to leave some slack.
    EXPECT_GT(open_descriptors(vexo.pid()), descriptors_before + 400);

    // Each is closed by the server: reading gives the end of the stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    size_t closed = 0;
    for (const int fd : clients) {
        pollfd entry{fd, POLLIN, 0};
        // poll returns 0 when 200 ms pass without an event, and then the loop tries again. If the
        // deadline runs out, revents stays 0 and the client is not counted as closed.
        while (std::chrono::steady_clock::now() < deadline && poll(&entry, 1, 200) == 0) {
        }
        char byte;
        // Checking revents first avoids a read that could block. End of stream (0) and a reset
        // (-1) both count as closed, whereas a byte sent by the server does not.
        if (entry.revents != 0 && ::read(fd, &byte, 1) <= 0) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, clients.size());
    // And their descriptors are given back.
    // (a bound for a broken run only: a busy machine may take a while to get round to them)
    const auto given_back_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 0.1 seconds. The allowance of 5 leaves room for descriptors the server may hold
    // for other reasons.
    while (std::chrono::steady_clock::now() < given_back_by && open_descriptors(vexo.pid()) > descriptors_before + 5)
        g_usleep(100000);
    EXPECT_LE(open_descriptors(vexo.pid()), descriptors_before + 5);
    // The server must still answer after dropping the 500 clients, not just have released their
    // descriptors.
    EXPECT_EQ(vexo.get("/cmd/system/get-status").status, 200u);
    EXPECT_EQ(vexo.stop(), 0);
}
