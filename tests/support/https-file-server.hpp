// A loopback HTTPS server for tests that run real download programs against
// https repositories.
//
// Its certificate is a self-signed one made with the real openssl program
// for 127.0.0.1, so a downloader reaches it only when told not to check
// certificates. It listens on a free port of 127.0.0.1 on a thread of its own
// with its own main context, and serves whole files, with one byte range when
// asked for one; every other path answers 404.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/temp-dir.hpp"

namespace vexo::test {

class HttpsFileServer {
public:
    /// Why no HTTPS server can run here (no openssl, no TLS support in GIO),
    /// or absent when one can.
    static std::optional<std::string> unavailable_reason() {
        if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) return "GIO has no TLS backend";
        gchar* openssl = g_find_program_in_path("openssl");
        if (!openssl) return "openssl is not installed";
        g_free(openssl);
        return std::nullopt;
    }

    /// Starts the server; on failure `port()` is 0 and `start_error()` says why.
    HttpsFileServer() {
        const std::string key = certificate_dir_ / "key.pem";
        const std::string cert = certificate_dir_ / "cert.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            shell_quoted(key) + " -out " + shell_quoted(cert) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            start_error_ = "openssl could not make a certificate";
            return;
        }
        GError* error = nullptr;
        certificate_ = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
        if (!certificate_) {
            start_error_ = error ? error->message : "the certificate cannot be read";
            if (error) g_error_free(error);
            return;
        }
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; })) {
            start_error_ = "the server did not start in time";
        }
    }

    ~HttpsFileServer() {
        shut_down();
        if (certificate_) g_object_unref(certificate_);
    }

    HttpsFileServer(const HttpsFileServer&) = delete;
    HttpsFileServer& operator=(const HttpsFileServer&) = delete;

    void add_file(const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        files_[path] = std::make_shared<const std::string>(std::move(content));
    }

    unsigned port() const {
        std::lock_guard lock(mutex_);
        return port_;
    }
    std::string start_error() const {
        std::lock_guard lock(mutex_);
        return start_error_;
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    /// The server's self-signed certificate (PEM), for a client to trust.
    std::string certificate_file() const { return certificate_dir_ / "cert.pem"; }

    /// How many GET requests asked for `path`.
    size_t get_count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = gets_.find(path);
        return found == gets_.end() ? 0 : found->second;
    }

private:
    void serve() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        SoupServer* server =
            soup_server_new(SOUP_SERVER_SERVER_HEADER, "vexo-test", SOUP_SERVER_TLS_CERTIFICATE, certificate_, nullptr);
        soup_server_add_handler(server, nullptr, &HttpsFileServer::handle, this, nullptr);
        GError* error = nullptr;
        unsigned port = 0;
        if (soup_server_listen_local(
                server, 0,
                static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                &error)) {
            GSList* uris = soup_server_get_uris(server);
            if (uris) port = soup_uri_get_port(static_cast<SoupURI*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(soup_uri_free));
        }
        loop_ = g_main_loop_new(context_, FALSE);
        {
            std::lock_guard lock(mutex_);
            port_ = port;
            if (error) start_error_ = error->message;
            ready_ = true;
        }
        if (error) g_error_free(error);
        cv_.notify_all();
        if (port != 0) g_main_loop_run(loop_);
        soup_server_disconnect(server);
        g_object_unref(server);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void shut_down() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return ready_; });
        }
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    static void handle(SoupServer*, SoupMessage* message, const char* path, GHashTable*, SoupClientContext*,
                       gpointer data) {
        auto& self = *static_cast<HttpsFileServer*>(data);
        std::shared_ptr<const std::string> content;
        {
            std::lock_guard lock(self.mutex_);
            if (message->method == SOUP_METHOD_GET) ++self.gets_[path];
            auto entry = self.files_.find(path);
            if (entry != self.files_.end()) content = entry->second;
        }
        if (!content) {
            const char body[] = "Not Found\n";
            soup_message_set_status(message, SOUP_STATUS_NOT_FOUND);
            soup_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body, sizeof body - 1);
            return;
        }
        const size_t total = content->size();
        size_t start = 0;
        size_t end = total;
        SoupRange* ranges = nullptr;
        int range_count = 0;
        soup_message_headers_replace(message->response_headers, "Accept-Ranges", "bytes");
        if (total > 0 &&
            soup_message_headers_get_ranges(message->request_headers, static_cast<goffset>(total), &ranges,
                                            &range_count) &&
            range_count > 0) {
            start = static_cast<size_t>(ranges[0].start);
            end = static_cast<size_t>(ranges[0].end) + 1;
            soup_message_headers_free_ranges(message->request_headers, ranges);
            soup_message_set_status(message, SOUP_STATUS_PARTIAL_CONTENT);
            soup_message_headers_set_content_range(message->response_headers, static_cast<goffset>(start),
                                                   static_cast<goffset>(end - 1), static_cast<goffset>(total));
        } else {
            soup_message_set_status(message, SOUP_STATUS_OK);
        }
        soup_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY, content->data() + start,
                                  end - start);
    }

    TempDir certificate_dir_;
    GTlsCertificate* certificate_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    unsigned port_ = 0;
    std::string start_error_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::map<std::string, size_t> gets_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace vexo::test
