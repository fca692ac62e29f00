// The long descriptions that come with a list: Debian's Packages files carry
// only each package's summary, and the suite's Release lists the component's
// "Translation-en" with its hashes. It is fetched, checked and unpacked as a
// list is, and stored under APT's name beside the lists, where a scan reads it
// and where APT finds it when the lists are copied to the computer. As APT
// takes them, translations are optional: one the Release does not list, or
// the archive does not have, is no failure; one that fails its check is.
#include <glib/gstdio.h>

#include "core/deb/sources.hpp"
#include "core/deb/translation-reader.hpp"
#include "core/trust/list-unpacker.hpp"
#include "core/trust/list-updater.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

std::vector<std::string> ListUpdater::form_links(const ReleaseFile& release, const std::string& base,
                                                 const std::string& form, const ReleaseEntry& entry) {
    std::vector<std::string> links;
    const auto by_hash = release.field("Acquire-By-Hash");
    if (by_hash && g_ascii_strcasecmp(by_hash->c_str(), "yes") == 0) {
        const size_t slash = form.rfind('/');
        const std::string directory = slash == std::string::npos ? "" : form.substr(0, slash + 1);
        links.push_back(base + directory + "by-hash/SHA256/" + entry.sha256);
    }
    links.push_back(base + form);
    return links;
}

std::string ListUpdater::update_translation(const Source& source, const ReleaseFile& release,
                                            const FileFetcher& fetch_file,
                                            std::map<std::string, std::string>& done) const {
    const auto index = translation_index_path(source);
    const auto name = translation_filename(source);
    if (!index || !name) return {};
    if (const auto known = done.find(*name); known != done.end()) return known->second;
    std::string& failure = done[*name];

    const ReleaseEntry* entry = nullptr;
    std::string form;
    for (const auto& candidate : list_forms(*index)) {
        entry = release.find(candidate);
        if (!entry) continue;
        form = candidate;
        break;
    }
    // A suite without translations leaves the records their summaries.
    if (!entry) return {};

    const std::string suffix = form.substr(unpacked_path(form).size());
    const std::string downloaded = build_path(temp_directory_, *name + (suffix.empty() ? ".text" : suffix));
    std::string error = "not downloaded";
    // An archive may announce hashes it does not serve: the name is tried next.
    for (const auto& link : form_links(release, source.get_release_link().value_or(""), form, *entry)) {
        error = fetch_file(link, downloaded);
        if (error.empty()) break;
        g_unlink(downloaded.c_str());
    }
    std::string reason;
    if (!error.empty()) {
        g_unlink(downloaded.c_str());
        // A mirror may keep the suite's Release but leave its translations out;
        // like APT, the records then keep what they have.
        if (contains(error, "404") || contains(error, "not found") || contains(error, "Not Found")) return {};
        reason = "download failed: " + error;
    } else {
        install_list(&release, form, downloaded, build_path(list_directory_, *name), reason);
    }
    g_unlink(downloaded.c_str());
    if (!reason.empty()) failure = "the long descriptions were not updated (" + form + "): " + reason;
    return failure;
}

}  // namespace vexo
