// GIO reads its module directory once per process, so this program holds one
// test: the one start-up of a program running from the built portable tree.
#include "core/util/gio-modules.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "core/fetching/builtin-downloader.hpp"
#include "core/util/files.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/https-file-server.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

namespace {

// Whether the process has loaded the library at that path (without loading it).
bool loaded(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

bool download(const std::string& directory, const std::string& name, const std::string& link,
              const std::vector<std::string>& options = {}) {
    vexo::DownloaderSettings settings;
    settings.extra_arguments = options;
    vexo::BuiltinDownloader downloader(vexo::test::request_for(directory, name, link, true), settings);
    vexo::test::start_bounded(downloader);
    return downloader.get_result().downloaded;
}

}  // namespace

// The tree's TLS module is not loaded at start, nor by serving plain http; the
// first download loads it, and https then works through it.
TEST(GioModules, TheTreesTlsModuleWaitsForTheFirstDownload) {
    const std::string modules = std::string(VEXO_BINARY_DIR) + "/portable/vexo-system/lib/gio/modules";
    const std::string module = modules + "/libgiognutls.so";
    ASSERT_TRUE(vexo::file_exists(module)) << "the portable tree carries no TLS module";

    ASSERT_TRUE(vexo::use_gio_modules_from(modules));
    EXPECT_FALSE(loaded(module));
    vexo::test::HttpFileServer server;
    server.add_file("/plain.txt", "plain");
    const auto served = vexo::test::http_get_raw(static_cast<int>(server.port()), "/plain.txt");
    EXPECT_EQ(served.status, 200u);
    EXPECT_FALSE(loaded(module)) << "serving plain http loaded the TLS module";

    vexo::test::TempDir dir;
    ASSERT_TRUE(download(dir.path(), "plain.txt", server.url("/plain.txt")));
    EXPECT_TRUE(loaded(module)) << "the first download did not load the tree's TLS module";
    EXPECT_TRUE(vexo::ensure_tls_backend());

    vexo::test::HttpsFileServer secure;
    ASSERT_NE(secure.port(), 0u) << secure.start_error();
    secure.add_file("/secure.deb", "secure bytes");
    EXPECT_TRUE(download(dir.path(), "secure.deb", secure.url("/secure.deb"),
                         {"--ca-certificate=" + secure.certificate_file()}));
    EXPECT_EQ(vexo::test::read_file(dir / "secure.deb"), "secure bytes");
}
