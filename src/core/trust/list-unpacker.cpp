/*
 * Unpacks a downloaded list and swaps it in for the previous one after its size and, when a
 * Release entry is given, its hash have been checked. Plain text and gzip are read in the process
 * through GIO, while xz, lzma and bzip2 data goes through an external program whose output arrives
 * by a pipe. Either way write_through fills a temporary file and place renames it over the
 * destination, so a failure before the rename leaves the previous list as it was and puts the
 * cause in `reason`.
 */
#include "core/trust/list-unpacker.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr unsigned long long expansion_factor = 20;
// 1 GiB, the ceiling that expansion_bound puts on an unpacked list.
constexpr unsigned long long largest_list = 1ULL << 30;

// The compressed suffixes in the order they are preferred, as APT prefers them.
constexpr const char* compressed_suffixes[] = {".xz", ".bz2", ".lzma", ".gz"};

// write may take fewer bytes than offered, so the loop moves on by what was accepted, and it
// retries when a signal interrupts the call.
bool write_all(int fd, const char* data, size_t left, std::string& reason) {
    while (left > 0) {
        const ssize_t done = ::write(fd, data, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            reason = std::string("cannot write the list: ") + g_strerror(errno);
            return false;
        }
        data += done;
        left -= static_cast<size_t>(done);
    }
    return true;
}

// Copies `input` into a hidden temporary file beside `destination` while
// hashing what it writes; its path when the text stays within `bound` and
// matches `expected` (when given), else nothing is left behind.
std::optional<std::string> write_through(GInputStream* input, const std::string& destination,
                                         const ReleaseEntry* expected, unsigned long long bound, std::string& reason) {
    GCharPtr directory(g_path_get_dirname(destination.c_str()));
    // The file sits in the destination's directory because a rename is atomic only within one
    // filesystem. g_mkstemp replaces the X's in place, so `temporary` then holds the real name.
    std::string temporary = build_path(directory.get(), ".list-XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) {
        reason = std::string("cannot write the list: ") + g_strerror(errno);
        return std::nullopt;
    }
    GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
    std::vector<char> buffer(1 << 16);
    unsigned long long size = 0;
    bool ok = true;
    while (ok) {
        GErrorHolder error;
        const gssize count = g_input_stream_read(input, buffer.data(), buffer.size(), nullptr, error.out());
        if (count < 0) {
            reason = "cannot unpack the list: " + error.message("read error");
            ok = false;
            break;
        }
        if (count == 0) break;
        size += static_cast<unsigned long long>(count);
        // Tested before the block is written, so the file on disk never exceeds the limit. With a
        // limit of 100000 bytes and full 65536-byte reads, the first block is written and the
        // second, making 131072, is refused.
        if (size > bound || (expected && size > expected->size)) {
            reason = format("too large: the list expands past %llu bytes",
                            expected ? std::min(bound, expected->size) : bound);
            ok = false;
            break;
        }
        g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(buffer.data()), count);
        ok = write_all(fd, buffer.data(), static_cast<size_t>(count), reason);
    }
    // close can report a write error that was delayed until now. It runs on failure too, but then
    // the earlier reason is kept.
    if (::close(fd) != 0 && ok) {
        reason = std::string("cannot write the list: ") + g_strerror(errno);
        ok = false;
    }
    // The size test also catches a list that ended early. GLib gives the digest in lowercase hex,
    // so the entry's hash must be written the same way.
    if (ok && expected && (size != expected->size || g_checksum_get_string(checksum.get()) != expected->sha256)) {
        reason = "hash mismatch: the unpacked list differs from the Release";
        ok = false;
    }
    if (!ok) {
        g_unlink(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

// Puts the checked text in place of the previous list.
bool place(const std::optional<std::string>& temporary, const std::string& destination, std::string& reason) {
    if (!temporary) return false;
    // g_mkstemp creates the file readable by its owner alone; other users must be able to read the
    // list.
    g_chmod(temporary->c_str(), 0644);
    if (g_rename(temporary->c_str(), destination.c_str()) == 0) return true;
    reason = std::string("cannot write the list: ") + g_strerror(errno);
    g_unlink(temporary->c_str());
    return false;
}

// The unpacking program's command for a suffix; empty for gzip and plain text.
std::vector<std::string> unpack_command(std::string_view form_path, const std::string& bin_directory,
                                        std::string& reason) {
    std::string program;
    std::vector<std::string> arguments;
    if (form_path.ends_with(".xz")) {
        program = "xz";
        arguments = {"-dc"};
    } else if (form_path.ends_with(".lzma")) {
        program = "xz";
        arguments = {"--format=lzma", "-dc"};
    } else if (form_path.ends_with(".bz2")) {
        program = "bzip2";
        arguments = {"-dc"};
    } else {
        return {};
    }
    // Each of these commands reads standard input and writes the unpacked text to standard output.
    const auto found = Which::which(program, bin_directory);
    if (!found) {
        reason = "cannot unpack the list: " + program + " is not installed";
        return {};
    }
    arguments.insert(arguments.begin(), *found);
    return arguments;
}

}  // namespace

// "main/Packages.xz" becomes "main/Packages", and a path without a known suffix comes back whole.
// ".lz4" is stripped here but is not among the forms that list_forms offers.
std::string unpacked_path(std::string_view index_path) {
    for (const char* suffix : compressed_suffixes) {
        if (index_path.ends_with(suffix))
            return std::string(index_path.substr(0, index_path.size() - std::strlen(suffix)));
    }
    if (index_path.ends_with(".lz4")) return std::string(index_path.substr(0, index_path.size() - 4));
    return std::string(index_path);
}

// The suffix given does not matter: "Packages.gz" yields "Packages.xz", "Packages.bz2",
// "Packages.lzma", "Packages.gz" and "Packages", in that order.
std::vector<std::string> list_forms(std::string_view index_path) {
    const std::string plain = unpacked_path(index_path);
    std::vector<std::string> forms;
    for (const char* suffix : compressed_suffixes) forms.push_back(plain + suffix);
    forms.push_back(plain);
    return forms;
}

unsigned long long expansion_bound(unsigned long long compressed_size) {
    // Dividing first keeps the product from overflowing. A download of 1000000 bytes may grow to
    // 20000000; one above 53687091 bytes gets the full ceiling.
    if (compressed_size > largest_list / expansion_factor) return largest_list;
    return std::min(largest_list, compressed_size * expansion_factor);
}

bool unpack_list(const std::string& downloaded, std::string_view form_path, const std::string& destination,
                 const ReleaseEntry* expected, unsigned long long bound, const std::string& bin_directory,
                 std::string& reason) {
    const auto command = unpack_command(form_path, bin_directory, reason);
    // An empty command means either that no program is needed or that it was not found. Only
    // `reason` tells these apart, so callers must pass it in empty.
    if (!reason.empty()) return false;
    if (command.empty()) {
        GObjectPtr<GFile> file(g_file_new_for_path(downloaded.c_str()));
        GErrorHolder error;
        GObjectPtr<GInputStream> input(G_INPUT_STREAM(g_file_read(file.get(), nullptr, error.out())));
        if (!input) {
            reason = "cannot read the download: " + error.message(downloaded);
            return false;
        }
        if (!form_path.ends_with(".gz"))
            return place(write_through(input.get(), destination, expected, bound, reason), destination, reason);
        GObjectPtr<GConverter> gunzip(G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP)));
        // This stream unpacks as it is read, so the bound and the hash apply to the unpacked text.
        GObjectPtr<GInputStream> unpacked(g_converter_input_stream_new(input.get(), gunzip.get()));
        return place(write_through(unpacked.get(), destination, expected, bound, reason), destination, reason);
    }

    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
    // The download is fed in as standard input, so its name never appears among the program's
    // arguments.
    g_subprocess_launcher_set_stdin_file_path(launcher.get(), downloaded.c_str());
    std::vector<const gchar*> argv;
    for (const auto& argument : command) argv.push_back(argument.c_str());
    // The launcher expects a null-terminated array. The pointers borrow from `command`, which must
    // stay unchanged until the program has started.
    argv.push_back(nullptr);
    GErrorHolder error;
    GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out()));
    if (!process) {
        reason = "cannot unpack the list: " + error.message(command.front());
        return false;
    }
    // The output is read to its end before the wait below; waiting first could hang, as the
    // program blocks once the pipe is full.
    auto written = write_through(g_subprocess_get_stdout_pipe(process.get()), destination, expected, bound, reason);
    // A list refused before its end leaves the program writing into a pipe nobody reads.
    if (!written) g_subprocess_force_exit(process.get());
    g_subprocess_wait(process.get(), nullptr, nullptr);
    // The exit status counts even when the text was accepted, since without `expected` a broken
    // archive may show only here. write_through has handed over its file, so it is removed here.
    if (written && !g_subprocess_get_successful(process.get())) {
        g_unlink(written->c_str());
        reason = "cannot unpack the list: " + command.front() + " failed";
        return false;
    }
    return place(written, destination, reason);
}

}  // namespace vexo
