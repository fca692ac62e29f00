#include "core/projects/linux-information.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "core/util/log.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using vexo::LinuxInformation;
using vexo::test::TempDir;

namespace {

// Runs the identity commands with only the given directory on the search path.
class OnlyThesePrograms {
public:
    explicit OnlyThesePrograms(const std::string& directory) : old_(g_getenv("PATH") ? g_getenv("PATH") : "") {
        g_setenv("PATH", directory.c_str(), TRUE);
    }
    ~OnlyThesePrograms() { g_setenv("PATH", old_.c_str(), TRUE); }

private:
    std::string old_;
};

}  // namespace

TEST(LinuxInformation, MissingProgramsLeaveTheirFieldsEmpty) {
    TempDir bin;
    vexo::LogCapture log;  // the start errors are printed, not taken as values
    LinuxInformation info = [&] {
        OnlyThesePrograms path(bin.path());
        return LinuxInformation();
    }();
    EXPECT_EQ(info.get_computer_name(), std::nullopt);
    EXPECT_EQ(info.get_architecture(), "binary-unknown");
    EXPECT_EQ(info.get_release(), std::nullopt);
    EXPECT_EQ(info.get_distribution(), std::nullopt);
    EXPECT_EQ(info.get_codename(), std::nullopt);
    EXPECT_NE(log.text().find("[ProcMgr] Error : "), std::string::npos) << log.text();
}

TEST(LinuxInformation, ValuesComeFromTheCommandsOutput) {
    TempDir bin;
    vexo::test::write_script(bin / "whoami", "#!/bin/sh\necho ' builder '\n");
    vexo::test::write_script(bin / "dpkg", "#!/bin/sh\necho arm64\n");
    vexo::test::write_script(bin / "lsb_release",
                             "#!/bin/sh\ncase \"$1\" in -c) printf 'Codename:\\tbookworm\\n';; -r) echo 'Release: 12';;"
                             " *) echo plain;; esac\n");
    LinuxInformation info = [&] {
        OnlyThesePrograms path(bin.path());
        return LinuxInformation();
    }();
    EXPECT_EQ(info.get_computer_name(), "builder");
    EXPECT_EQ(info.get_architecture(), "binary-arm64");
    EXPECT_EQ(info.get_codename(), "bookworm");
    EXPECT_EQ(info.get_release(), "12");
    EXPECT_EQ(info.get_distribution(), "plain");
}
