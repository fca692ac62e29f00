// The router's dispatch order, the JSON-string escape, and event frames sent
// from several threads at once.
#include "server/server-router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/server-command-system.hpp"
#include "server/server-system.hpp"
#include "server/server.hpp"
#include "support/vexo-process.hpp"

using namespace vexo;

namespace {

// Checks three things the browser connection rests on: which handler a path reaches, how text is
// escaped for JSON, and whether concurrent events stay whole. The router tests go through
// dispatch(), which runs one request without a network and returns what the handler left behind.
// The WebSocket test runs a real server on a free loopback port, with one client thread and
// several emitting threads. Its threads depend on each other: emitting waits for the client, and
// the server is stopped after the client has ended.
struct Dispatch {
    std::vector<std::string> calls;
    unsigned status = 0;
};

// The handler writes its name into the request's query, where it is read back as "called"; it
// stays "" when no handler ran. The message exists just to receive the status, which must be
// copied before the message is released.
Dispatch dispatch(const VexoServerRouter& router, const std::string& location) {
    SoupMessage* msg = soup_message_new("GET", "http://127.0.0.1/");
    Request req({{"location", location}}, nullptr);
    Response res(msg);
    router.go(location, req, res);
    Dispatch result;
    result.calls.push_back(req.get("called"));
    result.status = msg->status_code;
    g_object_unref(msg);
    return result;
}

}  // namespace

TEST(Router, ExactPathsFirstThenPrefixesInKeyOrder) {
    VexoServerRouter router;
    // The lambda keeps the pointer and not a copy of the text, which holds because the names
    // passed here are string literals.
    auto mark = [](const char* name) {
        return [name](Request& req, Response& res) {
            req.query["called"] = name;
            res.send(name, "text/plain");
        };
    };
    router.add("/static/*", mark("static"));
    router.add("/static/js/*", mark("static-js"));
    router.add("/static/js/app.js", mark("exact"));
    router.add("/a*b*", mark("ab"));
    router.add("/cmd/bye", mark("bye"));
    router.add("/cmd/bye", mark("bye-again"));  // a later entry replaces the earlier one

    struct Case {
        const char* location;
        const char* handler;
        unsigned status;
    };
    // "/static/js/other.js" goes to the shorter prefix, since "/static/" sorts before
    // "/static/js/". "/staticfile" lacks the slash of the prefix and finds nothing.
    const Case cases[] = {
        {"/static/js/app.js", "exact", 200},
        {"/static/js/other.js", "static", 200},
        {"/static/", "static", 200},
        {"/staticfile", "", 404},
        {"/ab", "ab", 200},
        {"/abc", "ab", 200},
        {"/cmd/bye", "bye-again", 200},
        {"/cmd/bye/extra", "", 404},
        {"", "", 404},
    };
    for (const auto& c : cases) {
        const auto result = dispatch(router, c.location);
        EXPECT_EQ(result.calls[0], c.handler) << c.location;
        EXPECT_EQ(result.status, c.status) << c.location;
    }
    // The pattern "/a*b*" is held under the key "/ab", which is why both "/ab" and "/abc" reach it
    // above.
    EXPECT_TRUE(router.get_mappings_pattern().contains("/ab"));
}

TEST(Router, CommandClassEntriesAreCopiedAsExactPaths) {
    class Commands : public RouterClass {
    public:
        Commands() {
            register_path("/cmd/x/*", [](Request& req, Response& res) {
                req.query["called"] = "star";
                res.send("", "text/plain");
            });
        }
    };
    VexoServerRouter router;
    router.add_router_class(std::make_shared<Commands>());
    EXPECT_EQ(dispatch(router, "/cmd/x/*").calls[0], "star");
    EXPECT_EQ(dispatch(router, "/cmd/x/y").status, 404u);
}

TEST(JsonEscape, EveryTextParsesBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nbreak", "line\\nbreak"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [input, expected] : cases) {
        const std::string escaped = json_escape(input);
        EXPECT_EQ(escaped, expected);
        const auto parsed = nlohmann::json::parse("\"" + escaped + "\"");
        EXPECT_EQ(parsed.get<std::string>(), input);
    }
    // Bytes that are not UTF-8 are replaced, so the answer still parses.
    const std::string broken = json_escape("bad\xff\xfe");
    EXPECT_TRUE(nlohmann::json::accept("\"" + broken + "\"")) << broken;
}

TEST(WebSocket, FramesFromManyThreadsArriveWholeAndInOrder) {
    auto server_system = std::make_shared<VexoServerSystem>();
    auto router = std::make_shared<VexoServerRouter>();
    const int port = test::free_loopback_port();
    VexoServer server(port, server_system, router);

    // 4 threads with 150 events each make the 600 frames the client waits for.
    constexpr int threads = 4, per_thread = 150;
    std::vector<std::string> frames;
    std::atomic<bool> connected = false;
    std::thread client([&] {
        test::WebSocketClient ws;
        for (int attempt = 0; attempt < 200 && !ws.connect(port, 1000); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        connected = true;
        ws.wait_for_frames(threads * per_thread, 30000);
        frames = ws.frames();
        ws.close();
    });
    std::thread emitters([&] {
        // An event sent before the server lists the socket would not reach this client, so
        // emitting waits for both signs of a connection.
        while (!connected || server_system->get_ws()->size() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    server_system->emit_event("tick", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                                          ",\"pad\":\"" + std::string(200, 'x') + "\"}");
                }
            });
        }
        for (auto& worker : workers) worker.join();
        // The client ends once it has its frames or 30 seconds have passed; stopping the server
        // earlier could cut off frames still on their way.
        client.join();
        server.stop_server();
    });
    ASSERT_TRUE(server.start());
    // The emitters thread has joined the client, so after this join frames can be read here
    // without a lock.
    emitters.join();

    ASSERT_EQ(frames.size(), static_cast<size_t>(threads * per_thread));
    std::vector<int> next(threads, 0);
    for (const auto& frame : frames) {
        const auto json = nlohmann::json::parse(frame);
        ASSERT_EQ(json["event"], "tick");
        const int t = json["data"]["t"];
        // Threads may interleave freely, so a separate counter per thread gives the next expected
        // number.
        EXPECT_EQ(json["data"]["i"], next[static_cast<size_t>(t)]++) << "frames of one thread keep their order";
    }
}
