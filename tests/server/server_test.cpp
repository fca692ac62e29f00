// The HTTP server itself, run in this process with its main loop on a thread
// of its own: heavy commands answered from the worker pool while quick ones
// stay on the loop, the pool's bound, a client that leaves while its command
// runs, kept answers, and the real commands racing a rescan.
#include "server/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "server/command-harness.hpp"
#include "support/vexo-process.hpp"

using namespace vexo;
using vexo::test::free_loopback_port;
using vexo::test::http_get;

namespace {

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The server with its main loop running on a thread of its own.
class RunningServer {
public:
    RunningServer(std::shared_ptr<VexoServerSystem> server_system, std::shared_ptr<VexoServerRouter> router)
        : port_(free_loopback_port()), server_(std::make_unique<VexoServer>(port_, server_system, router)) {
        thread_ = std::thread([this] { server_->start(); });
        listening_ = wait_until([this] {
            const int fd = vexo::test::connect_to_loopback(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    }
    ~RunningServer() {
        server_->stop_server();
        thread_.join();
    }
    bool listening() const { return listening_; }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<VexoServer> server_;
    std::thread thread_;
    bool listening_ = false;
};

// Holds the heavy handlers until it is opened, counting how many wait at once.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        most_ = std::max(most_, waiting_);
        opened_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
    int most_ = 0;
};

// "/heavy" waits at the gate on a worker, "/quick" answers on the loop.
std::shared_ptr<VexoServerRouter> gated_router(Gate& gate) {
    auto router = std::make_shared<VexoServerRouter>();
    router->add("/heavy", [&gate](Request& req, Response& res) {
        gate.pass();
        res.send("heavy " + req.get("n"), "text/plain");
    });
    router->add("/quick", [](Request&, Response& res) { res.send("quick", "text/plain"); });
    router->get_mappings().at("/heavy")->on_worker = true;
    return router;
}

}  // namespace

TEST(Server, QuickCommandsAreAnsweredWhileTheWorkersAreBusy) {
    Gate gate;
    auto router = gated_router(gate);
    ASSERT_TRUE(router->runs_on_worker("/heavy"));
    ASSERT_FALSE(router->runs_on_worker("/quick"));
    RunningServer server(std::make_shared<VexoServerSystem>(), router);
    ASSERT_TRUE(server.listening());

    // The first client loads GIO's modules; clients that start at once would race in their loading.
    ASSERT_EQ(http_get(server.port(), "/quick").status, 200u);
    const int workers = static_cast<int>(WorkerPool::default_threads());
    const int clients = workers + 2;
    std::vector<vexo::test::HttpAnswer> answers(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] = http_get(server.port(), "/heavy", {{"n", std::to_string(i)}});
        });
    }
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == workers; }));
    // Every worker is held, and the loop still answers.
    const auto quick = http_get(server.port(), "/quick");
    EXPECT_EQ(quick.status, 200u);
    EXPECT_EQ(quick.body, "quick");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gate.waiting(), workers) << "more commands ran at once than there are workers";

    gate.open();
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < clients; ++i) {
        const auto& answer = answers[static_cast<size_t>(i)];
        EXPECT_EQ(answer.status, 200u) << i;
        EXPECT_EQ(answer.body, "heavy " + std::to_string(i));
        EXPECT_EQ(answer.content_type, "text/plain");
        EXPECT_EQ(answer.headers.at("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_EQ(gate.most(), workers);
}

TEST(Server, AClientThatLeavesWhileItsCommandRunsBreaksNothing) {
    Gate gate;
    RunningServer server(std::make_shared<VexoServerSystem>(), gated_router(gate));
    ASSERT_TRUE(server.listening());
    const int fd = vexo::test::connect_to_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /heavy?n=gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }));
    ::close(fd);
    EXPECT_EQ(http_get(server.port(), "/quick").status, 200u);

    gate.open();
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 0; }));
    const auto after = http_get(server.port(), "/heavy", {{"n", "next"}});
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body, "heavy next");
}

TEST(Server, KeptAnswersAreHandedOverWhole) {
    struct Case {
        const char* name;
        std::function<void(Response&)> answer;
        unsigned status;
        std::string body;
    };
    const std::string large(3 << 20, 'x');
    const Case cases[] = {
        {"text", [](Response& res) { res.send("{ \"a\" : 1 }", "text/plain"); }, 200, "{ \"a\" : 1 }"},
        {"large", [&](Response& res) { res.send(large, "text/plain"); }, 200, large},
        {"not found", [](Response& res) { res.send_not_found(); }, 404, ""},
        {"missing file", [](Response& res) { res.send_file("/nonexistent/file", "text/html"); }, 404, ""},
        {"nothing sent", [](Response&) {}, 0, ""},
    };
    for (const auto& c : cases) {
        Response kept;
        c.answer(kept);
        SoupMessage* msg = soup_message_new("GET", "http://127.0.0.1/");
        kept.hand_over(msg);
        EXPECT_EQ(msg->status_code, c.status) << c.name;
        SoupBuffer* whole = soup_message_body_flatten(msg->response_body);
        EXPECT_EQ(std::string(whole->data ? whole->data : "", whole->length), c.body) << c.name;
        soup_buffer_free(whole);
        const char* origin = soup_message_headers_get_one(msg->response_headers, "Access-Control-Allow-Origin");
        EXPECT_EQ(origin != nullptr, c.status != 0) << c.name;
        g_object_unref(msg);
    }
}

// Closures have workers of their own: with every one of them held, and more
// closures waiting, a worker command that is no closure is still answered.
TEST(Server, WorkerCommandsDoNotQueueBehindClosures) {
    Gate gate;
    auto router = gated_router(gate);
    router->get_mappings().at("/heavy")->heavy = true;
    router->add("/page", [](Request&, Response& res) { res.send("page", "text/plain"); });
    router->get_mappings().at("/page")->on_worker = true;
    ASSERT_TRUE(router->runs_on_heavy_worker("/heavy"));
    ASSERT_FALSE(router->runs_on_heavy_worker("/page"));
    RunningServer server(std::make_shared<VexoServerSystem>(), router);
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(http_get(server.port(), "/quick").status, 200u);

    const int workers = static_cast<int>(WorkerPool::default_threads());
    const int clients = workers + 2;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { http_get(server.port(), "/heavy", {{"n", std::to_string(i)}}); });
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == workers; }));
    const auto page = http_get(server.port(), "/page");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "page");
    gate.open();
    for (auto& thread : threads) thread.join();
}

// The real commands on workers, from several clients at once, while rescans
// replace the maps underneath them: every answer is whole (a TSan build checks
// that nothing races).
class ServerCommandsTest : public vexo::test::CommandTest {};

TEST_F(ServerCommandsTest, HeavyCommandsRaceRescansSafely) {
    open_fixture_repository(true);
    auto router = vexo::test::command_router();
    ASSERT_TRUE(router->runs_on_worker("/cmd/repository/get-package-dependencies"));
    ASSERT_FALSE(router->runs_on_worker("/cmd/system/get-status"));
    RunningServer server(server_system, router);
    ASSERT_TRUE(server.listening());

    const std::vector<std::pair<std::string, vexo::test::Parameters>> requests = {
        {"/cmd/repository/get-package-dependencies", {{"package", "aptitude;apt-utils"}}},
        {"/cmd/repository/get-available-packages", {}},
        {"/cmd/repository/get-next", {{"type", "current"}, {"count", "-1"}}},
        {"/cmd/repository/find-package-starts-with", {{"package", "apt"}}},
        {"/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "aptitude;bash"}}},
        {"/cmd/repository/get-marked-packages", {{"type", "to-download"}}},
        {"/cmd/repository/get-satisfied-downloaded-packages", {}},
        {"/cmd/repository/get-main-lists", {}},
        {"/cmd/repository/get-sections", {}},
        {"/cmd/repository/get-package-page", {{"search", "apt"}, {"in", "description"}, {"sort", "size"}}},
        {"/cmd/repository/get-package-details", {{"package", "apt"}}},
        {"/cmd/system/get-status", {}},
    };
    ASSERT_EQ(http_get(server.port(), "/cmd/system/get-status").status, 200u);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < 15; ++round) {
                for (size_t i = 0; i < requests.size(); ++i) {
                    const auto& [path, query] = requests[(i + static_cast<size_t>(client)) % requests.size()];
                    const auto answer = http_get(server.port(), path, query);
                    if (answer.status != 200 || !vexo::test::parses(answer.body)) {
                        ADD_FAILURE() << path << ": " << answer.status << " " << answer.body;
                        ++failures;
                    }
                }
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread rescans([&] {
        while (!done) {
            server_system->thread_scan_repositories(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto& client : clients) client.join();
    done = true;
    rescans.join();
    EXPECT_EQ(failures, 0);
    // The last rescan has ended before the server goes.
    EXPECT_TRUE(wait_until([&] { return !server_system->get_system_status("repository_scanning"); }));
}

// Opening a project runs on a worker. Held at its start, the loop still answers
// get-status, the previous project stays open, and a job or a close is refused
// while the opening runs; once it ends the project is open and jobs start again.
TEST_F(ServerCommandsTest, TheLoopAnswersWhileAProjectOpens) {
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->create_project("before"));
    ASSERT_TRUE(server_system->open_project("before"));
    ASSERT_TRUE(router->runs_on_worker("/cmd/project/open-project"));
    Gate gate;
    const auto held =
        server_system->event_emitted.connect([&gate](const std::string& name, const std::optional<std::string>&) {
            if (name == "project-open-started") gate.pass();
        });
    RunningServer server(server_system, router);
    ASSERT_TRUE(server.listening());
    vexo::test::HttpAnswer opened;
    std::thread opening([&] { opened = http_get(server.port(), "/cmd/project/open-project", {{"project", "p"}}); });
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }));

    const auto status = http_get(server.port(), "/cmd/system/get-status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_TRUE(vexo::test::parses(status.body)) << status.body;
    const auto scan = http_get(server.port(), "/cmd/repository/scan-repositories");
    EXPECT_NE(scan.body.find("A project is being opened"), std::string::npos) << scan.body;
    const auto close = http_get(server.port(), "/cmd/project/close-project");
    EXPECT_NE(close.body.find("There are still pending tasks"), std::string::npos) << close.body;
    EXPECT_EQ(server_system->get_vexo()->get_project()->get_project_name(), "before");

    gate.open();
    opening.join();
    server_system->event_emitted.disconnect(held);
    EXPECT_NE(opened.body.find("\"success\" : true"), std::string::npos) << opened.body;
    ASSERT_NE(server_system->get_vexo()->get_project(), nullptr);
    EXPECT_EQ(server_system->get_vexo()->get_project()->get_project_name(), "p");
    EXPECT_TRUE(server_system->get_system_status("project_opened"));
    const auto rescan = http_get(server.port(), "/cmd/repository/scan-repositories");
    EXPECT_NE(rescan.body.find("\"success\" : \"true\""), std::string::npos) << rescan.body;
    EXPECT_TRUE(wait_until([&] { return !server_system->get_system_status("repository_scanning"); }));
}

// Openings from several clients at once, while others list the projects and
// read the open one: every opening succeeds, and at the end the open project,
// its managers and the flags all belong to one project.
TEST_F(ServerCommandsTest, OpeningsAtOnceEndWithOneWholeProject) {
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const auto& name : names) ASSERT_TRUE(server_system->create_project(name));
    RunningServer server(server_system, router);
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(http_get(server.port(), "/cmd/system/get-status").status, 200u);

    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const char* path : {"/cmd/project/get-projects", "/cmd/project/get-current-project"}) {
                const auto answer = http_get(server.port(), path);
                if (answer.status != 200 || (!answer.body.empty() && !vexo::test::parses(answer.body))) {
                    ADD_FAILURE() << path << ": " << answer.status << " " << answer.body;
                    ++failures;
                }
            }
        }
    });
    std::vector<std::thread> clients;
    for (int client = 0; client < 6; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < 5; ++round) {
                const std::string& name = names[static_cast<size_t>(client + round) % names.size()];
                const auto answer = http_get(server.port(), "/cmd/project/open-project", {{"project", name}});
                if (answer.body.find("\"success\" : true") == std::string::npos) {
                    ADD_FAILURE() << name << ": " << answer.body;
                    ++failures;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);

    const auto vexo = server_system->get_vexo();
    const auto project = vexo->get_project();
    ASSERT_NE(project, nullptr);
    const std::string current = project->get_project_name().value_or("");
    EXPECT_NE(std::find(names.begin(), names.end(), current), names.end()) << current;
    EXPECT_EQ(vexo->get_source_manager()->get_sources_dir_path(), project->get_sources_directory());
    EXPECT_EQ(vexo->get_repository_manager()->get_repository_dir_path(), project->get_list_directory());
    EXPECT_TRUE(server_system->get_system_status("project_opened"));
    const auto shown = parsed("/cmd/project/get-current-project");
    EXPECT_EQ(shown.value("name", ""), current);
    // Nothing is left pending: a job starts.
    EXPECT_TRUE(server_system->thread_scan_repositories(true).started);
    EXPECT_TRUE(wait_until([&] { return !server_system->get_system_status("repository_scanning"); }));
}

namespace {

// AddressSanitizer holds freed memory back in its quarantine, so the resident size
// says nothing about what the server kept.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeShowsFreedMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeShowsFreedMemory = false;
#else
constexpr bool kResidentSizeShowsFreedMemory = true;
#endif
#else
constexpr bool kResidentSizeShowsFreedMemory = true;
#endif

// The resident memory of this process, in bytes.
size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Standard output goes nowhere while it lives: every event is also printed.
class QuietOutput {
public:
    QuietOutput() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietOutput() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// A WebSocket client on a raw socket with a small receive buffer that
// completes the handshake and then reads nothing.
int stalled_websocket_client(int port) {
    const int fd = vexo::test::connect_to_loopback(port, 4096);
    if (fd < 0) return -1;
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &byte, 1) == 1) head += byte;
    if (head.find(" 101 ") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server ended the connection: reading what it sent comes to the end of the stream.
bool ended_by_server(int fd, int timeout_ms = 20000) {
    timeval timeout{timeout_ms / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

}  // namespace

TEST(Server, AWebSocketClientThatStopsReadingIsClosedAndItsFramesFreed) {
    auto server_system = std::make_shared<VexoServerSystem>();
    RunningServer server(server_system, std::make_shared<VexoServerRouter>());
    ASSERT_TRUE(server.listening());
    const int stalled = stalled_websocket_client(server.port());
    ASSERT_GE(stalled, 0);
    const auto channel = server_system->get_ws();
    ASSERT_TRUE(wait_until([&] { return channel->size() == 1; }));

    // 48 MiB of events, far beyond the kernel's buffers and the client's queue.
    const std::string payload = "\"" + std::string(64 << 10, 'e') + "\"";
    const size_t before = resident_bytes();
    {
        QuietOutput quiet;
        for (int i = 0; i < 768; ++i) {
            server_system->emit_event("bulk", payload);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_TRUE(wait_until([&] { return channel->size() == 0; })) << "the client that reads nothing stays";
    }
    const size_t grown = resident_bytes() - std::min(before, resident_bytes());
    if (kResidentSizeShowsFreedMemory) {
        EXPECT_LT(grown, size_t{24} << 20) << "the unread frames were kept";
    }
    EXPECT_TRUE(ended_by_server(stalled));
    ::close(stalled);

    // The channel serves the next client as before.
    vexo::test::WebSocketClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    ASSERT_TRUE(wait_until([&] { return channel->size() == 1; }));
    server_system->emit_event("after", std::nullopt);
    EXPECT_TRUE(reader.wait_for_frame_containing("\"after\""));
}

TEST(Server, AWebSocketClientThatReadsGetsEveryFrameOfABurstInOrder) {
    auto server_system = std::make_shared<VexoServerSystem>();
    RunningServer server(server_system, std::make_shared<VexoServerRouter>());
    ASSERT_TRUE(server.listening());
    vexo::test::WebSocketClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    const auto channel = server_system->get_ws();
    ASSERT_TRUE(wait_until([&] { return channel->size() == 1; }));

    // More than the client's queue holds, at a pace a reading client keeps up with.
    const int frames = 96;
    std::thread emitter([&] {
        QuietOutput quiet;
        for (int i = 0; i < frames; ++i) {
            server_system->emit_event("burst",
                                      std::string("\"").append(std::to_string(i)).append(32 << 10, '.').append("\""));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(reader.wait_for_frames(static_cast<size_t>(frames), 30000));
    emitter.join();
    const auto received = reader.frames();
    ASSERT_EQ(received.size(), static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        EXPECT_NE(received[static_cast<size_t>(i)].find("\"data\":\"" + std::to_string(i) + "."), std::string::npos)
            << i;
    }
    EXPECT_EQ(channel->size(), 1u);
}

namespace {

// A client's text frame as a browser sends it: masked (here with a zero mask, which leaves the payload as it is).
std::string masked_frame(const std::string& text) {
    std::string frame(1, static_cast<char>(0x81));
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((text.size() >> 8) & 0xff);
        frame += static_cast<char>(text.size() & 0xff);
    }
    frame += std::string(4, '\0');
    return frame + text;
}

// Writes the frame over and over, as fast as the socket takes it, until the server ends the connection.
void flood(int fd, const std::string& frame, std::atomic<bool>& stop) {
    std::string batch;
    while (batch.size() < 64 * 1024) batch += frame;
    while (!stop && ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
    }
}

}  // namespace

// A client that sends frames without pause and never reads: the server reads
// it a burst at a time, serves everyone else meanwhile, and closes it.
TEST(Server, AWebSocketClientThatFloodsTheServerIsClosedWhileOthersAreServed) {
    auto server_system = std::make_shared<VexoServerSystem>();
    auto router = std::make_shared<VexoServerRouter>();
    router->add("/quick", [](Request&, Response& res) { res.send("quick", "text/plain"); });
    RunningServer server(server_system, router);
    ASSERT_TRUE(server.listening());
    vexo::test::WebSocketClient reader;
    ASSERT_TRUE(reader.connect(server.port()));
    const auto channel = server_system->get_ws();
    ASSERT_TRUE(wait_until([&] { return channel->size() == 1; }));

    const size_t before = resident_bytes();
    const int flooder = stalled_websocket_client(server.port());
    ASSERT_GE(flooder, 0);
    std::atomic<bool> stop{false};
    std::thread sender;
    {
        QuietOutput quiet;
        sender = std::thread([&] { flood(flooder, masked_frame("{\"command\":\"get-status\"}"), stop); });
        // Others are served while it sends.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(http_get(server.port(), "/quick").body, "quick") << i;
        server_system->emit_event("meanwhile", std::nullopt);
        EXPECT_TRUE(reader.wait_for_frame_containing("\"meanwhile\""));
        EXPECT_TRUE(wait_until([&] { return channel->size() == 1; })) << "the flooding client stays";
        stop = true;
        sender.join();
    }
    const size_t grown = resident_bytes() - std::min(before, resident_bytes());
    if (kResidentSizeShowsFreedMemory) {
        EXPECT_LT(grown, size_t{16} << 20) << "what the client sent was kept";
    }
    EXPECT_TRUE(ended_by_server(flooder));
    ::close(flooder);
}

// Over a hundred frames or a mebibyte in a second is a policy violation; a
// client below both is served.
TEST(Server, AWebSocketClientOverTheRateIsClosedAsAPolicyViolation) {
    auto server_system = std::make_shared<VexoServerSystem>();
    RunningServer server(server_system, std::make_shared<VexoServerRouter>());
    ASSERT_TRUE(server.listening());
    const auto channel = server_system->get_ws();
    const struct {
        const char* name;
        int frames;
        size_t bytes;
        bool closed;
    } cases[] = {
        {"many small frames", 150, 16, true},
        {"few large frames", 24, 60 * 1024, true},
        {"within both bounds", 40, 1024, false},
    };
    for (const auto& c : cases) {
        QuietOutput quiet;
        vexo::test::WebSocketClient client;
        ASSERT_TRUE(client.connect(server.port())) << c.name;
        for (int i = 0; i < c.frames; ++i) client.send(std::string(c.bytes, 'f'));
        if (c.closed) {
            EXPECT_EQ(client.wait_for_close_code(), SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION) << c.name;
        } else {
            EXPECT_TRUE(client.wait_for_frames(static_cast<size_t>(c.frames))) << c.name;
            EXPECT_EQ(client.frames().back(), "{\"success\":true}") << c.name;
        }
        client.close();
        EXPECT_TRUE(wait_until([&] { return channel->size() == 0; })) << c.name;
    }
}
