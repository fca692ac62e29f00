/*
 * Works out which distribution, release, architecture and user the program runs on, all in the
 * constructor; afterwards the object is only read. An os-release file is preferred and parsed
 * here, and lsb_release is run only when no such file is found. The static helpers form a chain:
 * find the file, parse its assignments, then derive the distributor name from them. A field stays
 * absent when its source gave nothing, whereas a value missing from os-release becomes "n/a".
 */
#include "core/projects/linux-information.hpp"

#include <glib.h>

#include <fstream>

#include "core/projects/apt-information.hpp"
#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {
std::string current_directory() {
    GCharPtr cwd(g_get_current_dir());
    return cwd.get();
}

// The whole file trimmed, as a program printing it would give it; absent when
// it is missing, unreadable or empty.
std::optional<std::string> read_banner(const char* path) {
    const auto contents = read_file_contents(path);
    if (!contents) return std::nullopt;
    // The banner ends up in JSON answers and stored projects: keep it UTF-8.
    GCharPtr valid(g_utf8_make_valid(contents->data(), static_cast<gssize>(contents->size())));
    std::string text = trim(valid.get());
    // A file holding nothing but white space counts as absent too.
    if (text.empty()) return std::nullopt;
    return text;
}

// Accepts what a shell accepts as a variable name: "VERSION_ID" passes, while "2ND", "export NAME"
// and the empty name do not. The ASCII functions keep the answer independent of the locale.
bool is_variable_name(std::string_view name) {
    if (name.empty() || g_ascii_isdigit(name.front())) return false;
    for (const char c : name) {
        if (!g_ascii_isalnum(c) && c != '_') return false;
    }
    return true;
}

// A value as the shell would read it: double quotes keep everything but the
// escapes \" \\ \$ \`, single quotes keep everything, a backslash outside
// quotes keeps the next character.
std::string unquote(std::string_view value) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < value.size() &&
                       std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
                // Stepping over the backslash and its character together keeps an escaped double
                // quote from closing the string. Before other characters the backslash stays, so
                // "a\tb" keeps both the backslash and the t.
                out += value[++i];
            } else {
                out += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < value.size()) {
            // A backslash that ends the value has nothing to escape and is kept by the branch
            // below.
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_case(std::string text) {
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}
}  // namespace

// Starts external programs and waits for their output, so constructing this is slow; HostIdentity
// keeps one object for sharing. On a system other than Linux every field stays absent.
LinuxInformation::LinuxInformation() {
    if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return;
    const std::string cwd = current_directory();

    // The result always carries the "binary-" prefix: "arm64" becomes "binary-arm64", and the
    // kernel's names x86_64 and i686 are mapped to amd64 and i386.
    const auto architecture = ProcessManager::run_get_output({"dpkg", "--print-architecture"}, cwd);
    if (!architecture) {
        architecture_ = "binary-unknown";
    } else if (*architecture == "x86_64") {
        architecture_ = "binary-amd64";
    } else if (*architecture == "i686") {
        architecture_ = "binary-i386";
    } else {
        architecture_ = "binary-" + *architecture;
    }
    operating_system_ = read_banner("/etc/issue.net");
    computer_name_ = ProcessManager::run_get_output({"whoami"}, cwd);
    // A file that is found but cannot be read counts as empty text: all three values become "n/a"
    // and lsb_release is not asked.
    if (const auto os_release_file = find_os_release_file()) {
        read_os_release(parse_os_release(read_file_contents(*os_release_file).value_or("")));
    } else if (Which::which("lsb_release")) {
        release_ = lsb_release_data("-r");
        distribution_ = lsb_release_data("-i");
        codename_ = lsb_release_data("-c");
    }

    const auto upstream = get_all_upstream_lsb_release_data();
    if (auto found = upstream.find("DISTRIB_ID"); found != upstream.end()) upstream_distribution_ = found->second;
    if (auto found = upstream.find("DISTRIB_RELEASE"); found != upstream.end()) upstream_release_ = found->second;
    if (auto found = upstream.find("DISTRIB_CODENAME"); found != upstream.end()) upstream_codename_ = found->second;
}

// With ID=debian, NAME="Debian GNU/Linux", VERSION_ID="12" and VERSION_CODENAME=bookworm this
// stores "Debian", "12" and "bookworm".
void LinuxInformation::read_os_release(const std::map<std::string, std::string>& os_release) {
    auto value_or_none = [&os_release](const char* key) {
        const auto found = os_release.find(key);
        return found == os_release.end() || found->second.empty() ? std::string("n/a") : found->second;
    };
    distribution_ = distributor_of(os_release);
    release_ = value_or_none("VERSION_ID");
    codename_ = value_or_none("VERSION_CODENAME");
}

std::optional<std::string> LinuxInformation::find_os_release_file() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string file = AptInformation::host_path(path);
        if (is_regular_file(file)) return file;
    }
    return std::nullopt;
}

std::map<std::string, std::string> LinuxInformation::parse_os_release(std::string_view text) {
    std::map<std::string, std::string> values;
    for (const auto& raw_line : split(text, "\n")) {
        const std::string line = trim(raw_line);
        if (line.empty() || line.front() == '#') continue;
        // The first "=" ends the name, so a value may contain more of them. The name is not
        // trimmed again: a space before the "=" makes the line no assignment, as in a shell.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || !is_variable_name(std::string_view(line).substr(0, equals))) continue;
        const std::string value = unquote(std::string_view(line).substr(equals + 1));
        // The values end up in JSON answers and stored projects: keep them UTF-8.
        GCharPtr valid(g_utf8_make_valid(value.data(), static_cast<gssize>(value.size())));
        // A name assigned twice keeps its last value.
        values[line.substr(0, equals)] = valid.get();
    }
    return values;
}

std::string LinuxInformation::distributor_of(const std::map<std::string, std::string>& os_release) {
    const auto id = os_release.find("ID");
    if (id == os_release.end() || id->second.empty()) return "n/a";
    std::string distributor = id->second;
    // The check above guarantees a first character here.
    distributor.front() = g_ascii_toupper(distributor.front());
    const auto name = os_release.find("NAME");
    // ID=exampleos with NAME="ExampleOS" gives "ExampleOS", but with NAME="Example OS" the texts
    // differ by more than case and the result is "Exampleos".
    if (name != os_release.end() && lower_case(name->second) == lower_case(distributor)) distributor = name->second;
    return distributor;
}

// Cuts the label off the answer: "Release:", a tab and "12" give "12". Output without a colon is
// returned whole, and absent means the program gave no output to use.
std::optional<std::string> LinuxInformation::lsb_release_data(const std::string& option) {
    if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return std::string();
    const auto output = ProcessManager::run_get_output({"lsb_release", option}, current_directory());
    if (!output) return output;
    const size_t colon = output->find(':');
    if (colon == std::string::npos) return *output;
    return trim(std::string_view(*output).substr(colon + 1));
}

std::map<std::string, std::string> LinuxInformation::get_all_upstream_lsb_release_data() {
    std::map<std::string, std::string> data;
    if (!file_exists(upstream_lsb_release_file)) return data;
    std::ifstream in(upstream_lsb_release_file);
    if (!in) {
        log_message(LogLevel::ERROR, "Error : cannot read %s\n", upstream_lsb_release_file);
        return data;
    }
    std::string line;
    while (std::getline(in, line)) {
        // This check must come before the split, because pieces[1] below needs a line that divides
        // at "=".
        if (line.find('=') == std::string::npos) continue;
        auto pieces = split(line, "=");
        data[pieces[0]] = pieces[1];
    }
    return data;
}

}  // namespace vexo
