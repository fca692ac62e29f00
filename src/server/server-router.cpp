/*
 * Maps URL paths to handlers and carries their answers to libsoup messages. A lookup tries the
 * exact paths first and then the prefixes, and go calls the handler it finds. The handler answers
 * through one of the send methods, which all end in keep: a Response made with a message sets the
 * answer on it at once, one made without stores it until hand_over is called. json_escape prepares
 * text for JSON strings and repairs invalid UTF-8 before it escapes anything.
 */
#include "server/server-router.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"
#include "server/server-command-system.hpp"

namespace vexo {

namespace {

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD; NUL
// bytes stay (GLib's validation would take them for invalid too).
std::string valid_utf8(std::string_view text) {
    std::string valid;
    size_t start = 0;
    // For the three bytes a, NUL, b the first piece ends at 1, the second runs from 2 to 3, and
    // start becomes 4, which ends the loop.
    while (start <= text.size()) {
        const size_t nul = std::min(text.find('\0', start), text.size());
        const std::string_view piece = text.substr(start, nul - start);
        if (g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
            valid.append(piece);
        } else {
            GCharPtr fixed(g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size())));
            valid.append(fixed.get());
        }
        if (nul < text.size()) valid.push_back('\0');
        start = nul + 1;
    }
    return valid;
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string valid;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        valid = valid_utf8(text);
        // Valid text that holds a NUL comes this way too. The view now points into valid, which is
        // declared outside the if so that it lasts through the loop.
        text = valid;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex_digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex_digits[(c >> 4) & 0xf];
                    out += hex_digits[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// A parameter that is present but empty gives its empty value, not the fallback.
std::string Request::get(const std::string& name, const std::string& fallback) const {
    auto found = query.find(name);
    return found == query.end() ? fallback : found->second;
}

void Response::keep(guint status, const std::string& type, std::string body, bool has_body) {
    status_ = status;
    type_ = type;
    body_ = std::move(body);
    has_body_ = has_body;
    if (msg) hand_over(msg);
}

void Response::hand_over(SoupMessage* target) {
    if (status_ == 0) return;
    soup_message_headers_append(target->response_headers, "Access-Control-Allow-Origin", "*");
    soup_message_set_status(target, status_);
    if (!has_body_) return;
    // Cleared because the text is moved out below: a second call must not set a body again.
    has_body_ = false;
    soup_message_headers_replace(target->response_headers, "Content-Type", type_.c_str());
    soup_message_body_truncate(target->response_body);
    // libsoup refuses an empty buffer (with a critical warning); an empty answer has none.
    if (body_.empty()) return;
    // The buffer owns the text: a large answer (a closure, a whole list) is not copied again.
    auto* owned = new std::string(std::move(body_));
    // The append takes a reference of its own and soup_buffer_free drops this one, so the text is
    // deleted when libsoup lets go of the last.
    SoupBuffer* buffer = soup_buffer_new_with_owner(owned->data(), owned->size(), owned,
                                                    [](gpointer data) { delete static_cast<std::string*>(data); });
    soup_message_body_append_buffer(target->response_body, buffer);
    soup_buffer_free(buffer);
}

void Response::send(std::string_view content, const std::string& type) {
    keep(SOUP_STATUS_OK, type, std::string(content), true);
}

void Response::send_file(const std::string& path, const std::string& type) {
    if (!file_exists(path)) {
        send_not_found();
        return;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    // A file that exists may still be unreadable, or vanish before the read; that is answered as
    // not found too.
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        send_not_found();
        return;
    }
    GCharPtr owned(contents);
    // The explicit length keeps a NUL byte in the file from cutting the answer short.
    keep(SOUP_STATUS_OK, type, std::string(contents, length), true);
}

void Response::send_not_found() {
    keep(SOUP_STATUS_NOT_FOUND, "", "", false);
}

void VexoServerRouter::add(const std::string& location, Handler handler, std::shared_ptr<void> target) {
    auto entry = std::make_shared<RouterHandler>(std::move(handler), std::move(target));
    if (location.ends_with('*')) {
        mappings_pattern[replace_all(location, "*", "")] = std::move(entry);
    } else {
        mappings[location] = std::move(entry);
    }
}

void VexoServerRouter::add_router_class(const std::shared_ptr<RouterClass>& rc) {
    for (const auto& [path, entry] : rc->get_mappings()) {
        if (!entry->handler_target) entry->handler_target = rc;
        // Stored as an exact path even with a star at its end, unlike in add.
        mappings[path] = entry;
    }
}

std::shared_ptr<const RouterHandler> VexoServerRouter::find(const std::string& location) const {
    if (auto found = mappings.find(location); found != mappings.end()) return found->second;
    // The map is sorted, so the first match is the shortest prefix: /a/b/c goes to /a/ even when
    // /a/b/ is there as well.
    for (const auto& [prefix, entry] : mappings_pattern) {
        if (location.starts_with(prefix)) return entry;
    }
    return nullptr;
}

bool VexoServerRouter::runs_on_worker(const std::string& location) const {
    const auto entry = find(location);
    return entry && entry->on_worker;
}

bool VexoServerRouter::runs_on_heavy_worker(const std::string& location) const {
    const auto entry = find(location);
    // heavy counts only together with on_worker; an unknown location gives false.
    return entry && entry->on_worker && entry->heavy;
}

// True means that a handler ran, whatever it answered; an unknown location is answered as not
// found and gives false.
bool VexoServerRouter::go(const std::string& location, Request& req, Response& res) const {
    log_message(LogLevel::INFO, "[Router] %s\n", location.c_str());
    if (const auto entry = find(location)) {
        entry->handler(req, res);
        return true;
    }
    log_message(LogLevel::ERROR, "[Router] ERROR: Location %s not found\n", location.c_str());
    res.send_not_found();
    return false;
}

}  // namespace vexo
