// A loopback HTTPS server for tests that run real download programs against
// https repositories: the test HTTP server with a self-signed certificate
// made with the real openssl program for 127.0.0.1, so a downloader reaches
// it only when told not to check certificates or to trust this one.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

namespace vexo::test {

class HttpsFileServer {
public:
    /// Why no HTTPS server can run here (no openssl, no TLS support in GIO),
    /// or absent when one can.
    static std::optional<std::string> unavailable_reason() {
        if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) return "GIO has no TLS backend";
        gchar* openssl = g_find_program_in_path("openssl");
        // The path found is a newly allocated string of which only the presence matters, so it is
        // freed at once.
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
        GTlsCertificate* certificate = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
        if (!certificate) {
            start_error_ = error ? error->message : "the certificate cannot be read";
            if (error) g_error_free(error);
            return;
        }
        try {
            server_ = std::make_unique<HttpFileServer>(certificate);
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
        g_object_unref(certificate);
    }

    HttpsFileServer(const HttpsFileServer&) = delete;
    HttpsFileServer& operator=(const HttpsFileServer&) = delete;

    void add_file(const std::string& path, std::string content) {
        if (server_) server_->add_file(path, std::move(content));
    }

    unsigned port() const { return server_ ? server_->port() : 0; }
    std::string start_error() const { return start_error_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    /// The server's self-signed certificate (PEM), for a client to trust.
    std::string certificate_file() const { return certificate_dir_ / "cert.pem"; }

    /// How many GET requests asked for `path`.
    size_t get_count(const std::string& path) const { return server_ ? server_->get_count(path) : 0; }

private:
    TempDir certificate_dir_;
    std::string start_error_;
    std::unique_ptr<HttpFileServer> server_;
};

}  // namespace vexo::test
