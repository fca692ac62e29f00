// A small tmpfs mounted on a temporary directory for one test, to see what the
// program does when its disk fills up. Mounting needs the right to mount (CI
// runs as root); where it is refused, available() is false with the reason and
// the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp-dir.hpp"

namespace vexo::test {

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        // Lazily, so a file a child still holds open does not keep the mount.
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool available() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    /// Writes a filler file until the file system has no byte left.
    void fill() {
        const std::string filler = dir_ / ".filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        const std::vector<char> block(4096, 'f');
        for (const std::size_t size : {block.size(), std::size_t{1}}) {
            while (write(fd, block.data(), size) > 0) {
            }
        }
        close(fd);
    }
    /// Removes the filler again.
    void make_room() { unlink((dir_ / ".filler").c_str()); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace vexo::test
