// The launcher at the top of the portable tree (TREE/vexo-get): starts
// TREE/vexo-system/bin/vexo-get through the carried loader with the carried C
// library, with the tree as the parent directory unless the arguments name
// another (a later --parent-directory wins).
//
// It finds the tree from its own file, with every symbolic link resolved, so
// it works from any directory and through links. It is linked statically, so
// it runs whatever C library the host has, and it starts no other program on
// the way: the program's start-up is not delayed by helpers. The loader's
// options are not inherited, so the programs the program starts use the
// host's own libraries.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr const char* loader_name = "ld-linux-x86-64.so.2";

// The file it was started as, when /proc is not there to say: the path it
// was given, looked up on PATH (as the shell did) when it has no slash.
std::string path_as_started(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* variable = getenv("PATH");
    const std::string directories = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        const std::string directory = end > start ? directories.substr(start, end - start) : ".";
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// The launcher's own file with every link resolved, or empty.
std::string own_file(const char* argv0) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    char* resolved = realpath(path_as_started(argv0 ? argv0 : "").c_str(), nullptr);
    if (!resolved) return {};
    std::string file(resolved);
    free(resolved);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = own_file(argc > 0 ? argv[0] : nullptr);
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) {
        fprintf(stderr, "vexo-get: cannot find the directory of the launcher\n");
        return 127;
    }
    const std::string tree = self.substr(0, slash);
    const std::string glibc = tree + "/vexo-system/lib/glibc";
    const std::string loader = glibc + "/" + loader_name;
    const std::string program = tree + "/vexo-system/bin/vexo-get";
    const std::string parent = "--parent-directory=" + (tree.empty() ? std::string("/") : tree);

    std::vector<const char*> arguments = {loader.c_str(), "--library-path", glibc.c_str(), program.c_str(),
                                          parent.c_str()};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(loader.c_str(), const_cast<char* const*>(arguments.data()));
    fprintf(stderr, "vexo-get: cannot start %s: %s\n", loader.c_str(), strerror(errno));
    return 127;
}
