// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexo::test {

// A path as one single-quoted shell word.
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // The shell has no escape inside single quotes, so a quote in the text closes the word,
        // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

class TempDir {
public:
    TempDir() {
        gchar* path = g_dir_make_tmp("vexo-test-XXXXXX", nullptr);
        if (!path) throw std::runtime_error("cannot make a temporary directory");
        path_ = path;
        // GLib allocated this string, and path_ already holds its own copy.
        g_free(path);
    }
    ~TempDir() {
        std::string command = "rm -rf " + shell_quoted(path_);
        [[maybe_unused]] int status = std::system(command.c_str());
    }
    // A copy would hold the same path, and whichever object died first would remove the directory
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// The SHA256 of a text as the package records write it (lowercase hexadecimal).
inline std::string sha256_of(const std::string& content) {
    gchar* digest =
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, content.data(), static_cast<gssize>(content.size()));
    std::string text(digest);
    g_free(digest);
    return text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that is missing or cannot be opened gives an empty string here, not an exception.
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Copies a fixture directory of tests/fixtures/ into a fresh place.
inline void copy_fixture(const std::string& fixture, const std::string& destination) {
    // The trailing /. makes cp copy the directory's contents, hidden files included, and not the
    // directory itself; mkdir -p accepts a destination that already exists.
    std::string command = "mkdir -p " + shell_quoted(destination) + " && cp -a " +
                          shell_quoted(std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/" + fixture + "/.") + " " +
                          shell_quoted(destination + "/");
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot copy fixture " + fixture);
}

}  // namespace vexo::test
