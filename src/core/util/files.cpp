#include "core/util/files.hpp"

#include <ftw.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

bool file_exists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}
bool is_directory(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}
bool is_regular_file(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

std::optional<std::vector<std::string>> list_directory(const std::string& path, std::string* error_message) {
    GErrorHolder error;
    GDirPtr dir(g_dir_open(path.c_str(), 0, error.out()));
    if (!dir) {
        if (error_message) *error_message = error.message("cannot list " + path);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const gchar* name = g_dir_read_name(dir.get())) names.emplace_back(name);
    return names;
}

std::optional<std::string> file_digest(const std::string& path, DigestType type) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    GChecksumPtr checksum(g_checksum_new(type == DigestType::SHA256 ? G_CHECKSUM_SHA256 : G_CHECKSUM_MD5));
    std::vector<unsigned char> buffer(1 << 16);
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        g_checksum_update(checksum.get(), buffer.data(), static_cast<gssize>(count));
    if (std::ferror(file.get())) return std::nullopt;
    return std::string(g_checksum_get_string(checksum.get()));
}

std::optional<std::string> read_file_contents(const std::string& path, std::string* error_message) {
    gchar* raw = nullptr;
    gsize length = 0;
    GErrorHolder error;
    if (!g_file_get_contents(path.c_str(), &raw, &length, error.out())) {
        if (error_message) *error_message = error.message("cannot read " + path);
        return std::nullopt;
    }
    GCharPtr owned(raw);
    return std::string(raw, length);
}

std::optional<std::string> read_file_tail(const std::string& path, std::size_t max_bytes, std::uint64_t* whole_size,
                                          std::string* error_message) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(g_fopen(path.c_str(), "rb"), &std::fclose);
    GStatBuf status;
    if (!file || g_stat(path.c_str(), &status) != 0) {
        const int open_errno = errno;
        if (error_message) *error_message = "cannot read " + path + ": " + g_strerror(open_errno);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (whole_size) *whole_size = size;
    const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
    if (start > 0 && fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) != 0) {
        if (error_message) *error_message = "cannot read " + path;
        return std::nullopt;
    }
    // The file may grow meanwhile (a log being written): no more than max_bytes are read.
    std::string text(static_cast<std::size_t>(size - start), '\0');
    const size_t count = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get())) {
        if (error_message) *error_message = "cannot read " + path;
        return std::nullopt;
    }
    text.resize(count);
    return text;
}

bool write_file_atomically(const std::string& path, std::string_view contents, std::string* error_message) {
    GErrorHolder error;
    if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), error.out())) {
        if (error_message) *error_message = error.message("write failed");
        return false;
    }
    return true;
}

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return g_remove(path) == 0 ? 0 : errno;
}

}  // namespace

bool remove_tree(const std::string& path, std::string* error_message) {
    if (!file_exists(path)) return true;
    // Depth first and without following links: a link in the tree is removed, not what it points to.
    const int failure = nftw(path.c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failure == 0) return true;
    if (error_message) *error_message = "cannot remove " + path + ": " + g_strerror(failure > 0 ? failure : errno);
    return false;
}

bool make_executable(const std::string& path, std::string* error_message) {
    GStatBuf status;
    if (g_stat(path.c_str(), &status) != 0) {
        const int stat_errno = errno;
        if (error_message) *error_message = "Could not read " + path + ": " + g_strerror(stat_errno);
        return false;
    }
    // Whoever may read the file may run it: r-- becomes r-x for owner, group and others.
    const auto mode = static_cast<int>(status.st_mode & 07777);
    if (g_chmod(path.c_str(), mode | ((mode & 0444) >> 2)) != 0) {
        const int chmod_errno = errno;
        if (error_message) *error_message = "Could not make " + path + " executable: " + g_strerror(chmod_errno);
        return false;
    }
    return true;
}

bool FileManager::copy(const std::string& target, const std::string& destination, std::string* error_message) {
    auto fail = [error_message](const std::string& message) {
        log_message(LogLevel::ERROR, "Error : %s\n", message.c_str());
        if (error_message) *error_message = message;
        return false;
    };
    if (!file_exists(target)) {
        // Not logged: callers copy optional files (a host without preferences) this way.
        if (error_message) *error_message = "cannot copy " + target + ": it does not exist";
        return false;
    }
    // The copy goes to a hidden sibling first and replaces the destination
    // only once it is whole: a full disk or a kill part-way leaves the
    // previous file as it was, never a cut one.
    GCharPtr directory(g_path_get_dirname(destination.c_str()));
    GCharPtr name(g_path_get_basename(destination.c_str()));
    std::string temporary = build_path(directory.get(), std::string(".") + name.get() + ".XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) {
        const int mkstemp_errno = errno;
        return fail("cannot write " + destination + ": " + g_strerror(mkstemp_errno));
    }
    close(fd);
    GObjectPtr<GFile> source(g_file_new_for_path(target.c_str()));
    GObjectPtr<GFile> copied(g_file_new_for_path(temporary.c_str()));
    GErrorHolder error;
    if (!g_file_copy(source.get(), copied.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, error.out())) {
        g_unlink(temporary.c_str());
        return fail(error.message("cannot copy " + target) + " (" + destination + " kept as it was)");
    }
    if (g_rename(temporary.c_str(), destination.c_str()) != 0) {
        const int rename_errno = errno;
        g_unlink(temporary.c_str());
        return fail("cannot write " + destination + ": " + g_strerror(rename_errno));
    }
    return true;
}

bool FileManager::copy_directory_files(const std::string& target, const std::string& destination,
                                       const std::optional<std::string>& simple_regex_string,
                                       std::string* error_message) {
    std::string error;
    const auto names = list_directory(target, &error);
    if (!names) {
        log_message(LogLevel::ERROR, "Error : %s\n", error.c_str());
        if (error_message) *error_message = error;
        return false;
    }
    bool all_copied = true;
    for (const auto& name : *names) {
        const std::string source_path = build_path(target, name);
        if (!is_regular_file(source_path)) continue;
        if (simple_regex_string && !SimpleRegex::check(*simple_regex_string, name)) continue;
        std::string copy_error;
        if (!copy(source_path, build_path(destination, name), &copy_error)) {
            // The first failure is the one named; the other files are still tried.
            if (all_copied && error_message) *error_message = copy_error;
            all_copied = false;
        }
    }
    return all_copied;
}

bool Compressor::decompress(const std::string& source, const std::string& destination,
                            const std::string& bin_directory) {
    const auto gzip = Which::which("gzip", bin_directory);
    if (!gzip) return false;
    GCharPtr cwd(g_get_current_dir());
    const auto status = ProcessManager::run_get_status({*gzip, "-d", source}, cwd.get());
    if (!status) return false;
    if (*status != 0) {
        log_message(LogLevel::ERROR, "External Error : GZIP : %d\n", *status);
        return false;
    }
    const std::string unpacked = trim(replace_all(source, ".gz", ""));
    if (unpacked == destination) return true;
    GObjectPtr<GFile> from(g_file_new_for_path(unpacked.c_str()));
    GObjectPtr<GFile> to(g_file_new_for_path(destination.c_str()));
    GErrorHolder error;
    if (!g_file_move(from.get(), to.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, error.out())) {
        log_message(LogLevel::ERROR, "Error : %s\n", error.message("move failed").c_str());
        return false;
    }
    return true;
}

std::optional<std::string> Which::which(const std::string& name, const std::string& bin_directory) {
    if (auto found = take_string(g_find_program_in_path(name.c_str()))) return found;
    if (!bin_directory.empty()) {
        const std::string local = build_path(bin_directory, name);
        if (file_exists(local)) return local;
    }
    return std::nullopt;
}

}  // namespace vexo
