// Shared pieces of the fuzz targets: one private temporary directory per
// process, whole-file writes into it, a line splitter that keeps every byte
// of the input, and a quiet standard output (the readers print their
// messages there, which would only slow the fuzzer down).
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::fuzz {

/// Ends the run (a finding) when a property of the readers does not hold.
inline void check(bool condition) {
    if (!condition) std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Points standard output at /dev/null for the rest of the process.
inline void silence_stdout() {
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

/// The lines of a text as the readers see them: split at "\n" only, so
/// "\r", NUL and every other byte stay inside the lines.
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            if (begin < text.size()) lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

/// A directory made once per process and removed, with what the targets
/// wrote into it, when the process ends normally (libFuzzer leaves through exit).
class ScratchDirectory {
public:
    static ScratchDirectory& get() {
        static ScratchDirectory directory;
        return directory;
    }

    const std::string& path() const { return path_; }

    /// Makes a subdirectory (once) and returns its path.
    std::string subdirectory(const std::string& name) {
        std::string path = path_ + "/" + name;
        if (g_mkdir_with_parents(path.c_str(), 0700) != 0) std::abort();
        return path;
    }

    /// Replaces the file's contents with exactly these bytes.
    static void write(const std::string& path, std::string_view contents) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) std::abort();
        if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), file) != contents.size())
            std::abort();
        if (std::fclose(file) != 0) std::abort();
    }

private:
    ScratchDirectory() {
        GError* error = nullptr;
        gchar* made = g_dir_make_tmp("vexo-fuzz-XXXXXX", &error);
        if (!made) std::abort();
        path_ = made;
        g_free(made);
    }
    ~ScratchDirectory() { remove_tree(path_); }

    static void remove_tree(const std::string& path) {
        if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const gchar* name = g_dir_read_name(dir)) {
                const std::string child = path + "/" + name;
                if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR))
                    remove_tree(child);
                else
                    g_remove(child.c_str());
            }
            g_dir_close(dir);
        }
        g_rmdir(path.c_str());
    }

    std::string path_;
};

}  // namespace vexo::fuzz
