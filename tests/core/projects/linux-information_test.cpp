/*
 * Checks where LinuxInformation takes the host's identity from: whoami and dpkg for the user and
 * architecture, and os-release or else lsb_release for the distribution, release and code name.
 * Each host test points the host root at a TempDir and narrows PATH to a directory of small
 * scripts, so the machine running the tests has no influence. The object reads its values while it
 * is constructed, so both settings must be in place before that. The last two tests call the
 * static parsing functions directly and need no host.
 */
#include "core/projects/linux-information.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "core/projects/apt-information.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "support/host-test-support.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using vexo::AptInformation;
using vexo::LinuxInformation;
using vexo::test::ScopedEnvironment;
using vexo::test::TempDir;

namespace {

// Runs the identity commands with only the given directory on the search path.
class OnlyThesePrograms {
public:
    // Saves the old PATH before replacing it. The null check is needed because building a
    // std::string from a null pointer is undefined.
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
    TempDir host;  // no os-release: the identity comes from lsb_release, which is missing too
    ScopedEnvironment root(AptInformation::host_root_variable, host.path());
    vexo::LogCapture log;  // the start errors are printed, not taken as values
    // The lambda limits the narrowed PATH to the construction: the result is complete before the
    // guard's destructor restores the variable, and the checks below run with the usual PATH.
    LinuxInformation info = [&] {
        OnlyThesePrograms path(bin.path());
        return LinuxInformation();
    }();
    EXPECT_EQ(info.get_computer_name(), std::nullopt);
    // Unlike the other fields this one is never absent here: without dpkg the prefix is followed
    // by "unknown".
    EXPECT_EQ(info.get_architecture(), "binary-unknown");
    EXPECT_EQ(info.get_release(), std::nullopt);
    EXPECT_EQ(info.get_distribution(), std::nullopt);
    EXPECT_EQ(info.get_codename(), std::nullopt);
    EXPECT_NE(log.text().find("[ProcMgr] Error : "), std::string::npos) << log.text();
}

TEST(LinuxInformation, ValuesComeFromTheCommandsOutput) {
    TempDir bin;
    TempDir host;
    ScopedEnvironment root(AptInformation::host_root_variable, host.path());
    // The spaces around the name are part of the output and must be trimmed from the value.
    vexo::test::write_script(bin / "whoami", "#!/bin/sh\necho ' builder '\n");
    vexo::test::write_script(bin / "dpkg", "#!/bin/sh\necho arm64\n");
    // Answers by option: a tab after the colon for -c, a space for -r, and a line without a colon
    // otherwise. The value is the trimmed text after the colon, or the whole line if there is
    // none, as "plain" shows.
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

TEST(LinuxInformation, OsReleaseComesBeforeLsbRelease) {
    TempDir bin;
    TempDir host;
    ScopedEnvironment root(AptInformation::host_root_variable, host.path());
    // An lsb_release that would say otherwise is not asked.
    vexo::test::write_script(bin / "lsb_release", "#!/bin/sh\necho 'Release: 99'\n");
    vexo::test::write_script(bin / "whoami", "#!/bin/sh\necho builder\n");
    ASSERT_TRUE(vexo::test::make_directories(host / "usr/lib"));
    vexo::test::write_file(host / "usr/lib/os-release",
                           "ID=ubuntu\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
                           "VERSION_CODENAME=jammy\n");
    // Each call builds a new object, so a file added between two calls is seen by the second.
    auto read = [&] {
        OnlyThesePrograms path(bin.path());
        return LinuxInformation();
    };
    const LinuxInformation from_usr_lib = read();
    EXPECT_EQ(from_usr_lib.get_distribution(), "Ubuntu");
    // Would be 99 if the lsb_release script had been asked.
    EXPECT_EQ(from_usr_lib.get_release(), "22.04");
    EXPECT_EQ(from_usr_lib.get_codename(), "jammy");
    EXPECT_EQ(from_usr_lib.get_computer_name(), "builder");

    // /etc/os-release wins over /usr/lib/os-release; missing values read as lsb_release prints them.
    ASSERT_TRUE(vexo::test::make_directories(host / "etc"));
    // This file has no version or code name. The values of /usr/lib/os-release are not used to
    // fill the gaps, so both read as n/a and not as 22.04 and jammy.
    vexo::test::write_file(host / "etc/os-release", "ID=debian\nNAME=\"Debian GNU/Linux\"\n");
    const LinuxInformation from_etc = read();
    EXPECT_EQ(from_etc.get_distribution(), "Debian");
    EXPECT_EQ(from_etc.get_release(), "n/a");
    EXPECT_EQ(from_etc.get_codename(), "n/a");
}

TEST(LinuxInformation, OsReleaseIsReadAsTheShellReadsIt) {
    // Inside double quotes a backslash is removed only before a character it can escape there,
    // such as a quote, a dollar sign or another backslash, so \n keeps both characters. Lines
    // whose key starts with a digit or contains a space are dropped, as are comments and lines
    // without an assignment.
    const auto values = LinuxInformation::parse_os_release(
        "# a comment=no\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "  VERSION_ID='12'  \n"
        "ESCAPED=\"say \\\"hi\\\" for \\$5 \\\\ \\n\"\n"
        "BARE=a\\ b\n"
        "MIXED=one\"two\"'three'\n"
        "EMPTY=\n"
        "1BAD=x\n"
        "not an assignment\n"
        "BAD KEY=x\n"
        "INVALID=\"\xff\"\n");
    // The invalid byte 0xff is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
    const std::map<std::string, std::string> expected = {
        {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
        {"VERSION_ID", "12"},
        {"ESCAPED", "say \"hi\" for $5 \\ \\n"},
        {"BARE", "a b"},
        {"MIXED", "onetwothree"},
        {"EMPTY", ""},
        {"INVALID", "\xef\xbf\xbd"},
    };
    EXPECT_EQ(values, expected);
}

TEST(LinuxInformation, DistributorIsNamedAsLsbReleaseNamesIt) {
    using Values = std::map<std::string, std::string>;
    // The name is the ID with a capital first letter, so linuxmint gives Linuxmint and not "Linux
    // Mint". Where NAME differs from the ID only in letter case, NAME is taken, so pop gives POP.
    // A missing or empty ID gives n/a, even if there is a NAME.
    const std::pair<Values, std::string> cases[] = {
        {{{"ID", "debian"}, {"NAME", "Debian GNU/Linux"}}, "Debian"},
        {{{"ID", "ubuntu"}, {"NAME", "Ubuntu"}}, "Ubuntu"},
        {{{"ID", "linuxmint"}, {"NAME", "Linux Mint"}}, "Linuxmint"},
        {{{"ID", "pop"}, {"NAME", "POP"}}, "POP"},
        {{{"ID", "devuan"}}, "Devuan"},
        {{{"NAME", "Nameless"}}, "n/a"},
        {{{"ID", ""}}, "n/a"},
    };
    for (const auto& [values, expected] : cases) EXPECT_EQ(LinuxInformation::distributor_of(values), expected);
}
