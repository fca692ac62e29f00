/*
 * Wraps GLib, stdio and nftw so that callers get a plain bool, an absent optional or a failed
 * Result instead of raw error codes. Nothing is kept between calls: handles, buffers and GLib
 * errors sit in local holders that release them on every return path. The larger operations build
 * on the smaller ones: copying a directory lists it, filters the names and passes each file to the
 * single-file copy, and unpacking looks gzip up, runs it and then moves its output.
 */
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
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

// This test and the two below follow symbolic links: a link to a directory counts as a directory,
// and a link whose target is gone does not exist.
bool file_exists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}
bool is_directory(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}
bool is_regular_file(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

// An empty directory gives an empty vector; only a directory that cannot be opened gives an absent
// result, so callers must keep the two apart.
std::optional<std::vector<std::string>> list_directory(const std::string& path, std::string* error_message) {
    GErrorHolder error;
    GDirPtr dir(g_dir_open(path.c_str(), 0, error.out()));
    if (!dir) {
        if (error_message) *error_message = error.message("cannot list " + path);
        return std::nullopt;
    }
    // GLib owns each name it returns and may reuse it on the next read, so every name is copied
    // into the vector at once.
    std::vector<std::string> names;
    while (const gchar* name = g_dir_read_name(dir.get())) names.emplace_back(name);
    return names;
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. An empty file still has a
// digest, that of zero bytes.
std::optional<std::string> file_digest(const std::string& path, DigestType type) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    GChecksumPtr checksum(g_checksum_new(type == DigestType::SHA256 ? G_CHECKSUM_SHA256 : G_CHECKSUM_MD5));
    std::vector<unsigned char> buffer(1 << 16);
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        g_checksum_update(checksum.get(), buffer.data(), static_cast<gssize>(count));
    // fread returns 0 both at the end of the file and on an error; without this test a partly read
    // file would get a digest that looks valid.
    if (std::ferror(file.get())) return std::nullopt;
    // The checksum owns the hexadecimal text, so it is copied before the holder frees it.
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
    // The length is passed along because the content may hold zero bytes, at which a plain C
    // string would end.
    return std::string(raw, length);
}

std::optional<std::string> read_file_tail(const std::string& path, std::size_t max_bytes, std::uint64_t* whole_size,
                                          std::string* error_message) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(g_fopen(path.c_str(), "rb"), &std::fclose);
    GStatBuf status;
    if (!file || g_stat(path.c_str(), &status) != 0) {
        // errno is saved first, since building the message allocates memory and may change it.
        const int open_errno = errno;
        if (error_message) *error_message = "cannot read " + path + ": " + g_strerror(open_errno);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (whole_size) *whole_size = size;
    // With a size of 1000 and max_bytes of 300 reading starts at 700; a file of 200 bytes is read
    // from 0, and the comparison keeps the unsigned subtraction from wrapping.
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
    // The file may have shrunk since its size was taken, so the zero bytes left over from the
    // allocation are cut off.
    text.resize(count);
    return text;
}

Result write_file_atomically(const std::string& path, std::string_view contents) {
    GErrorHolder error;
    if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), error.out()))
        return Result::fail(FailureCode::IO_ERROR, error.message("cannot write " + path));
    return {};
}

namespace {

// Callback for nftw: a nonzero return stops the walk and becomes nftw's own return value, which
// carries the errno to remove_tree.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return g_remove(path) == 0 ? 0 : errno;
}

Result errno_failure(const std::string& what, int error_number) {
    return Result::fail(FailureCode::IO_ERROR, what + ": " + g_strerror(error_number));
}

}  // namespace

Result remove_tree(const std::string& path) {
    if (!file_exists(path)) return {};
    // Depth first and without following links: a link in the tree is removed, not what it points to.
    const int failure = nftw(path.c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failure == 0) return {};
    // A positive value is the errno from remove_entry, while -1 means that nftw itself failed and
    // left its reason in errno.
    return errno_failure("cannot remove " + path, failure > 0 ? failure : errno);
}

// Mode 0640 has the read bits 0440; shifted right by two they are 0110, giving 0750. The 07777
// mask drops the file type but keeps the setuid, setgid and sticky bits.
Result make_executable(const std::string& path) {
    GStatBuf status;
    if (g_stat(path.c_str(), &status) != 0) return errno_failure("Could not read " + path, errno);
    // Whoever may read the file may run it: r-- becomes r-x for owner, group and others.
    const auto mode = static_cast<int>(status.st_mode & 07777);
    if (g_chmod(path.c_str(), mode | ((mode & 0444) >> 2)) != 0)
        return errno_failure("Could not make " + path + " executable", errno);
    return {};
}

Result FileManager::copy(const std::string& target, const std::string& destination) {
    if (!file_exists(target))
        return Result::fail(FailureCode::NOT_FOUND, "cannot copy " + target + ": it does not exist");
    // The copy goes to a hidden sibling first and replaces the destination
    // only once it is whole: a full disk or a kill part-way leaves the
    // previous file as it was, never a cut one.
    GCharPtr directory(g_path_get_dirname(destination.c_str()));
    GCharPtr name(g_path_get_basename(destination.c_str()));
    // The sibling shares the destination's directory, so the final rename stays within one file
    // system. g_mkstemp replaces the X's in this string, which then holds the real name.
    std::string temporary = build_path(directory.get(), std::string(".") + name.get() + ".XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) return errno_failure("cannot write " + destination, errno);
    // Only the reserved name is needed, as GIO opens the path itself; the empty file already there
    // is why the copy needs the overwrite flag.
    close(fd);
    GObjectPtr<GFile> source(g_file_new_for_path(target.c_str()));
    GObjectPtr<GFile> copied(g_file_new_for_path(temporary.c_str()));
    GErrorHolder error;
    if (!g_file_copy(source.get(), copied.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, error.out())) {
        g_unlink(temporary.c_str());
        return Result::fail(FailureCode::IO_ERROR,
                            error.message("cannot copy " + target) + " (" + destination + " kept as it was)");
    }
    if (g_rename(temporary.c_str(), destination.c_str()) != 0) {
        // Saved before the clean-up, because g_unlink may overwrite errno.
        const int rename_errno = errno;
        g_unlink(temporary.c_str());
        return errno_failure("cannot write " + destination, rename_errno);
    }
    return {};
}

// Does not descend into subdirectories. Without a pattern every regular file is copied; no match
// at all counts as success.
Result FileManager::copy_directory_files(const std::string& target, const std::string& destination,
                                         const std::optional<std::string>& simple_regex_string) {
    std::string error;
    const auto names = list_directory(target, &error);
    if (!names) return Result::fail(FailureCode::IO_ERROR, error);
    Result first_failure;
    for (const auto& name : *names) {
        const std::string source_path = build_path(target, name);
        if (!is_regular_file(source_path)) continue;
        if (simple_regex_string && !SimpleRegex::check(*simple_regex_string, name)) continue;
        // The first failure is the one named; the other files are still tried.
        auto copied = copy(source_path, build_path(destination, name));
        // first_failure starts as a success and so tests true; once a failure is stored it tests
        // false, and later failures no longer replace it.
        if (!copied && first_failure) first_failure = std::move(copied);
    }
    return first_failure;
}

// Needs the gzip program, and the source does not remain afterwards, since gzip -d replaces it
// with the unpacked file.
Result Compressor::decompress(const std::string& source, const std::string& destination,
                              const std::string& bin_directory) {
    const auto gzip = Which::which("gzip", bin_directory);
    if (!gzip) return Result::fail(FailureCode::NOT_FOUND, "gzip is not installed: " + source + " not unpacked");
    GCharPtr cwd(g_get_current_dir());
    const auto status = ProcessManager::run_get_status({*gzip, "-d", source}, cwd.get());
    if (!status) return Result::fail(FailureCode::TOOL_FAILED, "gzip could not be started to unpack " + source);
    // An absent status means gzip never started; a nonzero one means it ran and failed, and
    // nothing is moved then.
    if (*status != 0) {
        return Result::fail(FailureCode::TOOL_FAILED, "gzip could not unpack " + source + " (" +
                                                          ProcessManager::describe_wait_status(*status) + ")");
    }
    const std::string unpacked = trim(replace_all(source, ".gz", ""));
    if (unpacked == destination) return {};
    GObjectPtr<GFile> from(g_file_new_for_path(unpacked.c_str()));
    GObjectPtr<GFile> to(g_file_new_for_path(destination.c_str()));
    GErrorHolder error;
    if (!g_file_move(from.get(), to.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, error.out()))
        return Result::fail(FailureCode::IO_ERROR, error.message("cannot move " + unpacked + " to " + destination));
    return {};
}

// PATH wins over bin_directory, and an empty bin_directory turns the second lookup off.
std::optional<std::string> Which::which(const std::string& name, const std::string& bin_directory) {
    if (auto found = take_string(g_find_program_in_path(name.c_str()))) return found;
    if (!bin_directory.empty()) {
        const std::string local = build_path(bin_directory, name);
        if (file_exists(local)) return local;
    }
    return std::nullopt;
}

}  // namespace vexo
