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

class TempDir {
public:
    TempDir() {
        gchar* path = g_dir_make_tmp("vexo-test-XXXXXX", nullptr);
        if (!path) throw std::runtime_error("cannot make a temporary directory");
        path_ = path;
        g_free(path);
    }
    ~TempDir() {
        std::string command = "rm -rf '" + path_ + "'";
        [[maybe_unused]] int status = std::system(command.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Copies a fixture directory of tests/fixtures/ into a fresh place.
inline void copy_fixture(const std::string& fixture, const std::string& destination) {
    std::string command = std::string("mkdir -p '") + destination + "' && cp -a '" + VEXO_SOURCE_DIR +
                          "/tests/fixtures/" + fixture + "/.' '" + destination + "/'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot copy fixture " + fixture);
}

}  // namespace vexo::test
