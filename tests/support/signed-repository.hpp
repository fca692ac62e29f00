// A signing key made for one test program and the small signed APT
// repositories the trust tests serve: real gpg keys (batch, no passphrase,
// in a GNUPGHOME of their own), Release files written by apt-ftparchive, a
// clear-signed InRelease and a detached Release.gpg.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp-dir.hpp"

namespace vexo::test {

inline std::string shell_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

// One gpg key in a home of its own.
class TestKey {
public:
    /// `expire` is gpg's expiry word ("never", "1d", or a date); a key made
    /// `days_ago` days back (by gpg's faked clock) signs at that time, so a
    /// key that has expired since still signs.
    explicit TestKey(const std::string& uid, const std::string& expire = "never", int days_ago = 0) : uid_(uid) {
        home_ = std::make_unique<TempDir>();
        if (days_ago > 0) signing_time_ = static_cast<long long>(time(nullptr)) - days_ago * 86400LL;
        gpg(faked_clock(signing_time_) + "--quick-gen-key " + shell_quoted(uid) + " ed25519 sign " +
            shell_quoted(expire));
        // Signatures come a little after the key.
        if (signing_time_) signing_time_ += 60;
        fingerprint_ = shell_output(gpg_command() +
                                    " --with-colons --list-keys 2>/dev/null | awk -F: '/^fpr:/ { print $10; exit }'");
        while (!fingerprint_.empty() && (fingerprint_.back() == '\n' || fingerprint_.back() == '\r'))
            fingerprint_.pop_back();
    }

    /// The public key as binary packets or as armour.
    std::string public_key(bool armoured = false) const {
        return shell_output(gpg_command() + (armoured ? " --armor" : "") + " --export 2>/dev/null");
    }
    /// `options` go to gpg as they are ("--digest-algo SHA1").
    void clearsign(const std::string& input, const std::string& output, const std::string& options = "") const {
        gpg(faked_clock(signing_time_) + options + " --yes --clearsign -o " + shell_quoted(output) + " " +
            shell_quoted(input));
    }
    /// One clear-signed message carrying a signature of each key, made at the
    /// latest of their signing times.
    static void clearsign_together(const std::vector<const TestKey*>& keys, const std::string& input,
                                   const std::string& output) {
        TempDir home;
        std::string users;
        long long when = 0;
        for (const TestKey* key : keys) {
            shell_output(key->gpg_command() +
                         " --passphrase '' --pinentry-mode loopback --export-secret-keys | "
                         "GNUPGHOME=" +
                         shell_quoted(home.path()) + " gpg --batch --no-tty --import 2>&1");
            users += " -u " + key->fingerprint();
            when = std::max(when, key->signing_time_);
        }
        shell_output("GNUPGHOME=" + shell_quoted(home.path()) +
                     " gpg --batch --no-tty --passphrase '' "
                     "--pinentry-mode loopback " +
                     faked_clock(when) + users + " --yes --clearsign -o " + shell_quoted(output) + " " +
                     shell_quoted(input) + " 2>&1");
    }
    void detach_sign(const std::string& input, const std::string& output) const {
        gpg(faked_clock(signing_time_) + "--yes --detach-sign -o " + shell_quoted(output) + " " + shell_quoted(input));
    }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& uid() const { return uid_; }

private:
    static std::string faked_clock(long long when) {
        return when ? "--faked-system-time " + std::to_string(when) + " " : "";
    }
    std::string gpg_command() const { return "GNUPGHOME=" + shell_quoted(home_->path()) + " gpg --batch --no-tty"; }
    void gpg(const std::string& arguments) const {
        shell_output(gpg_command() + " --passphrase '' --pinentry-mode loopback " + arguments + " 2>&1");
    }

    std::string uid_;
    std::unique_ptr<TempDir> home_;
    std::string fingerprint_;
    long long signing_time_ = 0;
};

// A suite of an archive on disk: dists/SUITE/main/binary-amd64/Packages(.gz)
// or, flat, DIR/Packages(.gz), with its Release files.
class TestSuite {
public:
    /// `suite_dir` is the suite's directory below the archive root
    /// ("dists/stable" or "." for a flat repository), `index_dir` the list's
    /// directory below it ("main/binary-amd64" or "").
    TestSuite(std::string root, std::string suite_dir, std::string index_dir)
        : root_(std::move(root)), suite_dir_(std::move(suite_dir)), index_dir_(std::move(index_dir)) {}

    std::string suite_path() const { return root_ + "/" + suite_dir_; }
    std::string index_path() const { return suite_path() + (index_dir_.empty() ? "" : "/" + index_dir_); }

    /// Writes the Packages text and its gzip form, then a Release of both
    /// (with `extra_fields` after its first lines, e.g. a Valid-Until).
    void write(const std::string& packages, const std::string& extra_fields = "") const {
        write_forms(packages, {"", "gz"}, extra_fields);
    }
    /// Writes the Packages text in the given forms ("" plain, "gz", "xz",
    /// "bz2"), then a Release of them; `ftparchive_options` go to
    /// apt-ftparchive ("-o APT::FTPArchive::Release::Date=...").
    void write_forms(const std::string& packages, const std::vector<std::string>& forms,
                     const std::string& extra_fields = "", const std::string& ftparchive_options = "") const {
        shell_output("mkdir -p " + shell_quoted(index_path()));
        const std::string plain = index_path() + "/Packages";
        for (const char* suffix : {"", ".gz", ".xz", ".bz2"}) g_remove((plain + suffix).c_str());
        write_file(plain, packages);
        for (const auto& form : forms) {
            if (form == "gz")
                shell_output("gzip -9 -n -k -c " + shell_quoted(plain) + " > " + shell_quoted(plain + ".gz"));
            if (form == "xz") shell_output("xz -k -c " + shell_quoted(plain) + " > " + shell_quoted(plain + ".xz"));
            if (form == "bz2")
                shell_output("bzip2 -k -c " + shell_quoted(plain) + " > " + shell_quoted(plain + ".bz2"));
        }
        for (const char* name : {"/Release", "/InRelease", "/Release.gpg"}) g_remove((suite_path() + name).c_str());
        std::string release = shell_output("cd " + shell_quoted(suite_path()) +
                                           " && apt-ftparchive -o APT::FTPArchive::Release::Suite=stable " +
                                           ftparchive_options + " release . 2>/dev/null");
        // As archives do, the Release names the plain list even where only compressed forms are served.
        if (std::find(forms.begin(), forms.end(), "") == forms.end()) g_remove(plain.c_str());
        if (!extra_fields.empty()) release = extra_fields + release;
        write_file(suite_path() + "/Release", release);
    }
    /// `options` go to gpg ("--digest-algo SHA1").
    void sign(const TestKey& key, bool in_release = true, bool detached = true, const std::string& options = "") const {
        g_remove((suite_path() + "/InRelease").c_str());
        g_remove((suite_path() + "/Release.gpg").c_str());
        if (in_release) key.clearsign(suite_path() + "/Release", suite_path() + "/InRelease", options);
        if (detached) key.detach_sign(suite_path() + "/Release", suite_path() + "/Release.gpg");
    }

private:
    std::string root_;
    std::string suite_dir_;
    std::string index_dir_;
};

}  // namespace vexo::test
