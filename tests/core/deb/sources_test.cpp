/*
 * Checks what a Source derives from its link, archive URL, release and component: the display
 * names, the PPA forms and the name of the list file on disk. Most tests build a source through
 * make() and compare its getters, while the list file names are also checked directly on the
 * static link_to_filename(). The last two tests cover a source that has nothing but a filename,
 * and the signal raised when a source's constraint changes.
 */
#include "core/deb/sources.hpp"

#include <gtest/gtest.h>

#include "core/deb/apt-constraint.hpp"

using namespace vexo;

namespace {
std::shared_ptr<Source> make(const std::string& url, const std::string& release, const std::string& component) {
    return std::make_shared<Source>("deb " + url + " " + release + " " + component,
                                    url + "dists/" + release + "/" + component + "/binary-amd64/Packages.gz", url,
                                    release, component);
}
}  // namespace

TEST(Source, DerivesNamesOfADebianArchive) {
    const auto source = make("http://deb.debian.org/debian/", "bookworm", "main");
    EXPECT_EQ(source->get_link(), "http://deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz");
    EXPECT_EQ(source->get_url(), "http://deb.debian.org/debian/");
    // The scheme and the final ".gz" are dropped and each slash becomes an underscore.
    EXPECT_EQ(source->get_filename(), "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages");
    EXPECT_EQ(source->get_origin(), "deb.debian.org");
    // An archive that is no PPA uses its link without the scheme as its PPA name. The short form
    // is then the same text, and get_name() adds the release and the component to it.
    EXPECT_EQ(source->get_ppa(), "deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz");
    EXPECT_EQ(source->get_ppa_short(), source->get_ppa());
    EXPECT_EQ(source->get_name(), "deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz bookworm main");
    EXPECT_EQ(source->get_release(), "bookworm");
    EXPECT_EQ(source->get_component(), "main");
    EXPECT_EQ(source->get_source_entry_line(), "deb http://deb.debian.org/debian/ bookworm main");
    EXPECT_EQ(source->get_constraint(), nullptr);
}

TEST(Source, RecognisesPpasOnTheCurrentAndTheFormerHost) {
    // One PPA address with the names expected from it. The short form is not a column because it
    // is "ppa:owner/archive" for all rows.
    struct Case {
        const char* url;
        const char* ppa;
        const char* canonical;
        const char* filename;
    };
    // The last row has the former host. Its PPA name and filename keep that host, so they still
    // agree with the link, and only the canonical name moves to ppa.launchpadcontent.net.
    // Comparing canonical names therefore matches the same PPA written either way.
    const Case cases[] = {
        {"http://ppa.launchpadcontent.net/owner/archive/ubuntu/", "ppa.launchpadcontent.net/owner/archive",
         "ppa.launchpadcontent.net/owner/archive",
         "ppa.launchpadcontent.net_owner_archive_ubuntu_dists_jammy_main_binary-amd64_Packages"},
        {"https://ppa.launchpadcontent.net/owner/archive/ubuntu/", "ppa.launchpadcontent.net/owner/archive",
         "ppa.launchpadcontent.net/owner/archive",
         "ppa.launchpadcontent.net_owner_archive_ubuntu_dists_jammy_main_binary-amd64_Packages"},
        {"http://ppa.launchpad.net/owner/archive/ubuntu/", "ppa.launchpad.net/owner/archive",
         "ppa.launchpadcontent.net/owner/archive",
         "ppa.launchpad.net_owner_archive_ubuntu_dists_jammy_main_binary-amd64_Packages"},
    };
    for (const auto& c : cases) {
        const auto source = make(c.url, "jammy", "main");
        EXPECT_EQ(source->get_ppa(), c.ppa) << c.url;
        EXPECT_EQ(source->get_ppa_short(), "ppa:owner/archive") << c.url;
        EXPECT_EQ(source->get_canonical_ppa(), c.canonical) << c.url;
        EXPECT_EQ(source->get_name(), std::string(c.ppa) + " jammy main") << c.url;
        EXPECT_EQ(source->get_filename(), c.filename) << c.url;
    }
}

TEST(Source, HttpsLinksKeepTheirScheme) {
    // The link and the URL keep "https", while the origin and the filename carry no scheme. The
    // same archive over http would thus have the same list file name.
    const auto source = make("https://packages.example.com/apt/", "stable", "main");
    EXPECT_EQ(source->get_link(), "https://packages.example.com/apt/dists/stable/main/binary-amd64/Packages.gz");
    EXPECT_EQ(source->get_url(), "https://packages.example.com/apt/");
    EXPECT_EQ(source->get_origin(), "packages.example.com");
    EXPECT_EQ(source->get_filename(), "packages.example.com_apt_dists_stable_main_binary-amd64_Packages");
}

// The list-file names below are the ones APT itself stores the indexes under
// (checked with `apt-get --print-uris update`): credentials dropped, reserved
// characters quoted, a ".gz" inside the path kept.
TEST(Source, ListFileNamesFollowApt) {
    // An underscore already in the path is written as "%5f", since a plain one stands for a slash:
    // "deb_ian/dists" becomes "deb%5fian_dists". The colon before a port stays as it is, and
    // spaces around the link are ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"http://mirror/ubuntu/dists/bionic/main/binary-amd64/Packages.gz",
         "mirror_ubuntu_dists_bionic_main_binary-amd64_Packages"},
        {"http://example.org/a.gz/debian/dists/bookworm/main/binary-amd64/Packages.gz",
         "example.org_a.gz_debian_dists_bookworm_main_binary-amd64_Packages"},
        {"http://user:pw@example.org:8080/deb_ian/dists/bookworm/main/binary-amd64/Packages.gz",
         "example.org:8080_deb%5fian_dists_bookworm_main_binary-amd64_Packages"},
        {"https://ppa.launchpadcontent.net/some_user/ppa~x/ubuntu/dists/jammy/main/binary-amd64/Packages.gz",
         "ppa.launchpadcontent.net_some%5fuser_ppa%7ex_ubuntu_dists_jammy_main_binary-amd64_Packages"},
        {"ftp://ftp.example.org/debian/dists/bookworm/main/binary-i386/Packages.gz",
         "ftp.example.org_debian_dists_bookworm_main_binary-i386_Packages"},
        {"  http://deb.debian.org/debian/dists/sid/main/binary-arm64/Packages.gz ",
         "deb.debian.org_debian_dists_sid_main_binary-arm64_Packages"},
    };
    for (const auto& [link, filename] : cases) EXPECT_EQ(Source::link_to_filename(link), filename) << link;
}

TEST(Source, StatusSourceHasOnlyItsFilename) {
    // The other getters return an empty optional here, so code that walks a mixed list of sources
    // must test them before dereferencing.
    const auto status = Source::only_filename("status");
    EXPECT_EQ(status->get_filename(), "status");
    EXPECT_FALSE(status->get_link());
    EXPECT_FALSE(status->get_url());
    EXPECT_FALSE(status->get_release());
    EXPECT_FALSE(status->get_component());
    EXPECT_FALSE(status->get_name());
    EXPECT_FALSE(status->get_ppa());
    EXPECT_FALSE(status->get_canonical_ppa());
    EXPECT_FALSE(status->get_origin());
}

TEST(Source, AnnouncesConstraintChangesOnly) {
    const auto source = make("http://deb.debian.org/debian/", "bookworm", "main");
    int changes = 0;
    source->constraint_changed.connect([&changes] { ++changes; });
    // The first call sets the pin and counts one, the second passes the same pin and counts
    // nothing, and clearing it with null counts again, which makes two.
    const auto pin = std::make_shared<AptConstraint>("*", "release a=bookworm", "500");
    source->set_constraint(pin);
    source->set_constraint(pin);
    EXPECT_EQ(source->get_constraint(), pin);
    source->set_constraint(nullptr);
    EXPECT_EQ(changes, 2);
}
