// The URL router: exact paths and path prefixes mapped to handlers, with the
// Request and Response wrappers every handler receives.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class VexoServerSystem;
class RouterClass;

/// Text written as the body of a JSON string: quotes, backslashes and control
/// characters are escaped, and invalid UTF-8 is replaced, so every answer parses.
std::string json_escape(std::string_view text);

struct Request {
    Request(std::map<std::string, std::string> query, std::shared_ptr<VexoServerSystem> server_system)
        : query(std::move(query)), server_system(std::move(server_system)) {}

    /// The parameter's value, or the fallback when it is absent.
    std::string get(const std::string& name, const std::string& fallback = "") const;
    bool has(const std::string& name) const { return query.contains(name); }

    std::map<std::string, std::string> query;
    std::shared_ptr<VexoServerSystem> server_system;
};

/// The answer of one request. Made with the request's message it answers at
/// once (on the main-loop thread); made without, it keeps the answer, so a
/// handler can run on a worker and the main loop hands the answer over later.
class Response {
public:
    explicit Response(SoupMessage* msg) : msg(msg) {}
    Response() = default;

    void send(std::string_view content, const std::string& type);
    void send_file(const std::string& path, const std::string& type);
    void send_not_found();

    /// Sets the kept answer on the message (its body is moved, not copied);
    /// only on the main-loop thread. A handler that sent nothing leaves it
    /// untouched.
    void hand_over(SoupMessage* target);

private:
    void keep(guint status, const std::string& type, std::string body, bool has_body);

    SoupMessage* msg = nullptr;
    guint status_ = 0;
    std::string type_;
    std::string body_;
    bool has_body_ = false;
};

using Handler = std::function<void(Request& req, Response& res)>;

struct RouterHandler {
    RouterHandler(Handler handler, std::shared_ptr<void> handler_target)
        : handler(std::move(handler)), handler_target(std::move(handler_target)) {}
    Handler handler;
    /// Kept alive as long as the entry: a command class lives as long as the router.
    std::shared_ptr<void> handler_target;
    /// A heavy command (a closure, a search, a list built over the index):
    /// the HTTP server runs it on a worker and answers when it is done, so
    /// the main loop keeps serving the others. Its handler may only use
    /// objects that are safe off the main-loop thread.
    bool on_worker = false;
    /// A closure: it runs on workers of its own, so that the quick worker
    /// commands (pages, details, the cursor) never wait behind one.
    bool heavy = false;
};

using RouterMappings = std::map<std::string, std::shared_ptr<RouterHandler>>;

class VexoServerRouter {
public:
    void add(const std::string& location, Handler handler, std::shared_ptr<void> target = nullptr);
    void add_router_class(const std::shared_ptr<RouterClass>& rc);
    bool go(const std::string& location, Request& req, Response& res) const;
    /// The entry that serves the location (exact, then by prefix), or null.
    std::shared_ptr<const RouterHandler> find(const std::string& location) const;
    /// Whether the location's command runs on a worker.
    bool runs_on_worker(const std::string& location) const;
    /// Whether it runs on the workers of the closures.
    bool runs_on_heavy_worker(const std::string& location) const;

    const RouterMappings& get_mappings() const { return mappings; }
    const RouterMappings& get_mappings_pattern() const { return mappings_pattern; }

private:
    RouterMappings mappings;
    RouterMappings mappings_pattern;
};

}  // namespace vexo
