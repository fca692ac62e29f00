// The real `apt-get update` over one sources line, with every directory of
// its own (sources, keyrings, lists, cache) and none of the computer's
// configuration, so a test can show that APT reaches the same verdict on a
// list as the program does.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"

namespace vexo::test {

struct AptUpdate {
    int status = -1;
    std::string output;

    /// No error and no refused signature: APT took the suite.
    bool ok() const {
        return status == 0 && !vexo::contains(output, "\nE: ") && !vexo::starts_with(output, "E: ") &&
               !vexo::contains(output, "W: GPG error") && !vexo::contains(output, "W: Failed to fetch");
    }
};

class AptLists {
public:
    /// `trusted_parts` is the directory of keyrings APT trusts for every source.
    explicit AptLists(std::string trusted_parts) : trusted_parts_(std::move(trusted_parts)) {
        for (const char* directory :
             {"etc/apt.conf.d", "etc/sources.list.d", "lists/partial", "cache/archives/partial"})
            g_mkdir_with_parents((dir_ / directory).c_str(), 0755);
    }

    static std::optional<std::string> program() { return vexo::Which::which("apt-get"); }

    /// `languages` is APT's Acquire::Languages ("none", "en").
    AptUpdate update(const std::string& sources_line, const std::string& languages = "none") const {
        return run("apt-get", sources_line, languages, "update");
    }
    /// `apt-cache show PACKAGE` over the lists APT stored, or over those of
    /// `lists` (another program's lists directory) when given.
    AptUpdate show(const std::string& sources_line, const std::string& package, const std::string& lists = "") const {
        return run("apt-cache", sources_line, "en", "show " + shell_quoted(package), lists);
    }

    /// The text of a list APT stored ("127.0.0.1:PORT_dists_stable_main_binary-amd64_Packages"), "" when absent.
    std::string list(const std::string& name) const {
        return vexo::read_file_contents(dir_ / ("lists/" + name)).value_or("");
    }

private:
    AptUpdate run(const std::string& tool, const std::string& sources_line, const std::string& languages,
                  const std::string& action, const std::string& lists = "") const {
        write_file(dir_ / "etc/sources.list", sources_line + "\n");
        const auto program = vexo::Which::which(tool);
        // The date check is asked for: it is what APT does with the system's clock trusted.
        const std::string command =
            shell_quoted(program.value_or(tool)) +
            " -o Dir::Etc::main=/dev/null -o Dir::Etc::parts=" + shell_quoted(dir_ / "etc/apt.conf.d") +
            " -o Dir::Etc::sourcelist=" + shell_quoted(dir_ / "etc/sources.list") +
            " -o Dir::Etc::sourceparts=" + shell_quoted(dir_ / "etc/sources.list.d") +
            " -o Dir::Etc::trusted=" + shell_quoted(dir_ / "etc/trusted.gpg") +
            " -o Dir::Etc::trustedparts=" + shell_quoted(trusted_parts_) +
            " -o Dir::State::Lists=" + shell_quoted(lists.empty() ? dir_ / "lists" : lists) +
            " -o Dir::Cache=" + shell_quoted(dir_ / "cache") +
            " -o Dir::State::status=/dev/null -o Debug::NoLocking=1 -o APT::Sandbox::User=root"
            " -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Acquire::Languages=" +
            shell_quoted(languages) +
            " -o Acquire::GzipIndexes=false -o Acquire::Check-Date=true -o APT::Get::List-Cleanup=false"
            " -o Acquire::http::Proxy=DIRECT " +
            action + " 2>&1";
        AptUpdate result;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return result;
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
        const int wait_status = pclose(pipe);
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        return result;
    }

    TempDir dir_;
    std::string trusted_parts_;
};

}  // namespace vexo::test
