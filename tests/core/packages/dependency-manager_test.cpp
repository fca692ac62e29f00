/*
 * Tests the walk that turns a wanted package into the list of packages to install. load() builds
 * the available, installed and provided maps from a fixture's index and status files, a
 * DependencyFinder is constructed over them, and its calls append to a list whose names, log text
 * or unmet requirements are compared. Records are shared pointers, so a mark or relation set on a
 * record reaches the finder, while a change to a map has to come before the finder is built. The
 * last group holds the expected sets against a simulated apt-get run as well, where that program
 * exists.
 */
#include "core/packages/dependency-manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"

namespace vexo {
namespace {

// ---------------------------------------------------------------------------
// Dependency resolution over small real index files.
//
// The repository is loaded here by the rules the scan and the marking follow
// (first record of a name, replaced only by a higher version; Provides
// registered under the whole piece and under the bare name; installed and
// upgradable marks from the status file), so the finder is tested on its own.

struct Repository {
    // One record for each name, the one with the highest version in the index.
    std::shared_ptr<PackageMap> available = std::make_shared<PackageMap>();
    // Records from the status file, kept apart from the available ones: the same name can stand in
    // both maps with different versions.
    std::shared_ptr<PackageMap> installed = std::make_shared<PackageMap>();
    // Maps a provided name to its providers, joined by commas without blanks. The position in that
    // text matters, because the finder prefers later entries when nothing else decides.
    std::shared_ptr<ProvidedMap> provided = std::make_shared<ProvidedMap>();

    // Looks up with find, so an unknown name gives null and leaves no empty slot behind in the map
    // that the finder reads.
    std::shared_ptr<Package> operator[](const std::string& name) const {
        const auto found = available->find(name);
        return found == available->end() ? nullptr : found->second;
    }
};

// Reads "Field: value" stanzas into records, in file order. A record is stored when the blank line
// after it is met, so a fixture file has to end with one.
std::vector<std::shared_ptr<Package>> read_stanzas(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::shared_ptr<Package>> records;
    auto current = std::make_shared<Package>();
    std::string line;
    while (std::getline(in, line)) {
        // A leading blank marks the continuation of a long field. Dropping these lines keeps a
        // colon inside a description from being taken for a new field.
        if (!line.empty() && line[0] == ' ') continue;
        // Only the first colon separates, so "Version: 1:2.0" keeps its epoch and gives the value
        // "1:2.0".
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto trim = [](std::string_view text) {
                while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
                while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
                return std::string(text);
            };
            current->set_value(trim(std::string_view(line).substr(0, colon)),
                               trim(std::string_view(line).substr(colon + 1)));
        } else if (line.find_first_not_of(' ') == std::string::npos && current->get_name()) {
            // The name check in the condition makes repeated blank lines harmless: the second one
            // finds a fresh record without a name and stores nothing.
            records.push_back(current);
            current = std::make_shared<Package>();
        }
    }
    return records;
}

// Appends name to the providers of key unless it is already there. Whole entries are compared, not
// substrings, so "mail" would still be added to "mail-one". Registering mail-one, mail-two and
// mail-one again gives "mail-one,mail-two".
void register_provider(ProvidedMap& provided, const std::string& key, const std::string& name) {
    auto [entry, added] = provided.try_emplace(key, name);
    if (added) return;
    for (const auto& existing : split(entry->second, ",")) {
        if (existing == name) return;
    }
    entry->second += "," + name;
}

// Builds a marked repository from one fixture directory. The status file is a parameter so that
// the same index can be tried against different sets of installed packages.
Repository load(const std::string& fixture, const std::string& status_file = "status") {
    const std::string dir = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/" + fixture + "/";
    Repository repository;
    const auto records = read_stanzas(dir + "Packages");
    for (const auto& package : records) {
        // Dereferencing is allowed because read_stanzas stores only records that have a name.
        const std::string name = *package->get_name();
        auto& slot = (*repository.available)[name];
        // The comparison is strict, so of two records with equal versions the first one read
        // stays.
        if (!slot || DebianCompare::compare(slot->get_version(), package->get_version()) < 0) slot = package;
        // Provides are registered for each record, also for one whose version did not win the slot
        // above.
        if (const auto provides = package->get_provides()) {
            for (const auto& raw_piece : split(*provides, ",")) {
                const std::string piece = trim(raw_piece);
                register_provider(*repository.provided, piece, name);
                // For "librust-ryu-1-dev (= 1.0.2-1)" both the whole text and "librust-ryu-1-dev"
                // become keys. A piece without a version equals its own bare name and is
                // registered once.
                const ProvidedName provided = DependencyListParser::split_provided_name(piece);
                if (provided.name != piece) register_provider(*repository.provided, std::string(provided.name), name);
            }
        }
    }
    // Has to follow the loop, since it rearranges the finished provider lists. It is given the
    // records in file order, because the order is taken from where the index first mentions a
    // name.
    order_providers_by_first_mention(*repository.provided, records);
    for (const auto& package : read_stanzas(dir + status_file)) {
        // A removed package whose configuration is still there reads "deinstall ok config-files",
        // which does not contain "installed", so it is left out. A record without a status is left
        // out too.
        if (package->get_status_string().value_or("").find("installed") == std::string::npos) continue;
        repository.installed->try_emplace(*package->get_name(), package);
    }
    // Marking needs both maps complete: the installed version is compared with the highest
    // available one, not with whichever record was read first.
    for (const auto& [name, installed] : *repository.installed) {
        const auto available = repository[name];
        // A package that no repository offers stays in the installed map but gets no mark here.
        if (!available) continue;
        available->set_installed_version(installed->get_version());
        // Only a lower installed version counts as upgradable. An equal one, or one newer than the
        // repository's, is marked installed.
        const auto status =
            installed->compare_to(*available) < 0 ? PackageStatusType::UPGRADABLE : PackageStatusType::INSTALLED;
        // Both records get the same mark, so it does not matter from which map the package is
        // reached.
        available->set_status(status);
        installed->set_status(status);
    }
    return repository;
}

// The result of one walk: the listed names in list order, and the log text written during that
// walk alone.
struct Closure {
    std::vector<std::string> names;
    std::string output;
};

// The closure as the core system asks for it: the package first in the list.
Closure closure_of(DependencyFinder& finder, const Repository& repository, const std::string& name,
                   bool package_first = true) {
    const auto package = repository[name];
    EXPECT_TRUE(package) << name;
    std::vector<std::shared_ptr<Package>> list;
    // With an empty list the finder has to add the package itself, and it may then come after its
    // dependencies: cycle-a gives "cycle-a, cycle-b" when listed first and "cycle-b, cycle-a" when
    // not.
    if (package_first) list.push_back(package);
    // Created right before the walk, so that messages from loading or from an earlier walk cannot
    // end up in this closure's output.
    LogCapture capture;
    finder.get_dependencies(package, list);
    Closure closure;
    closure.output = capture.text();
    // A record without a name shows up as "(absent)" in the comparison instead of dereferencing an
    // empty optional.
    for (const auto& listed : list) closure.names.push_back(listed->get_name().value_or("(absent)"));
    return closure;
}

using Names = std::vector<std::string>;

class DependencyFinderTest : public ::testing::Test {
protected:
    // The order of these two members matters: finder is initialised from the maps of repository,
    // which therefore has to be declared first. Each test gets its own pair, so records changed in
    // one test do not reach another.
    Repository repository = load("deps-resolver");
    DependencyFinder finder{repository.available, repository.installed, repository.provided};
};

TEST_F(DependencyFinderTest, FixtureIsMarked) {
    EXPECT_EQ(repository["alt-b"]->get_status(), PackageStatusType::INSTALLED);
    EXPECT_EQ(repository["lib-old"]->get_status(), PackageStatusType::UPGRADABLE);
    EXPECT_EQ(repository["lib-same"]->get_status(), PackageStatusType::INSTALLED);
    // A package whose status does not say "installed" must not be found in this map, or the finder
    // would take its requirement as met.
    EXPECT_EQ(repository.installed->count("removed-tool"), 0u);
    EXPECT_EQ(repository.provided->at("virt-mail"), "mail-one,mail-two");
}

// The package ends up in the list exactly once, whether the caller put it there or left that to
// the finder.
TEST_F(DependencyFinderTest, PackageWithoutRelationsAddsItself) {
    EXPECT_EQ(closure_of(finder, repository, "app-plain", false).names, Names{"app-plain"});
    const Closure listed = closure_of(finder, repository, "app-plain", true);
    EXPECT_EQ(listed.names, Names{"app-plain"});
    EXPECT_EQ(listed.output, "");
}

TEST_F(DependencyFinderTest, Alternatives) {
    // b installed: b is chosen and, being installed, adds nothing.
    EXPECT_EQ(closure_of(finder, repository, "app-group-installed").names, Names{"app-group-installed"});
    // Neither installed nor listed: the first.
    EXPECT_EQ(closure_of(finder, repository, "app-group-none").names, (Names{"app-group-none", "alt-a"}));
    // The second alternative is installed: that satisfies the group, as in
    // APT, though the first one has a provider.
    EXPECT_EQ(closure_of(finder, repository, "app-group-virtual").names, Names{"app-group-virtual"});
    // An alternative already in the list is chosen over an earlier one.
    std::vector<std::shared_ptr<Package>> list = {repository["app-group-none"], repository["alt-c"]};
    finder.get_dependencies(repository["app-group-none"], list);
    // Just above, the same package alone brought alt-a, the first alternative. Here alt-c is
    // already listed and meets the group, so a third entry would mean that the list was not looked
    // at.
    EXPECT_EQ(list.size(), 2u);
    const Closure unsatisfied = closure_of(finder, repository, "app-group-unsatisfied");
    EXPECT_EQ(unsatisfied.names, Names{"app-group-unsatisfied"});
    EXPECT_EQ(unsatisfied.output,
              "[Dependency] OR Dependency Not Satisfied for app-group-unsatisfied. Installation may fail.\n");
}

TEST_F(DependencyFinderTest, VirtualNameTakesTheProviderTheScanMetLast) {
    EXPECT_EQ(closure_of(finder, repository, "app-virtual").names, (Names{"app-virtual", "mail-two"}));
    // A provider that is no longer available is passed over.
    // The finder reads the maps once; a changed map is another finder's.
    (*repository.provided)["virt-mail"] = "mail-one,mail-gone";
    // mail-gone now stands last and would be preferred, but it has no record in the available map,
    // so the choice falls back to mail-one.
    DependencyFinder changed{repository.available, repository.installed, repository.provided};
    EXPECT_EQ(closure_of(changed, repository, "app-virtual").names, (Names{"app-virtual", "mail-one"}));
}

TEST_F(DependencyFinderTest, InstalledAndUpgradableDependencies) {
    const Closure same = closure_of(finder, repository, "app-installed");
    EXPECT_EQ(same.names, Names{"app-installed"});
    EXPECT_EQ(same.output, "");
    // An installed dependency with a newer version on offer is not skipped like lib-same: it joins
    // the list to be upgraded, and its own requirements are followed too.
    EXPECT_EQ(closure_of(finder, repository, "app-upgrade").names, (Names{"app-upgrade", "lib-old", "lib-old-dep"}));
}

TEST_F(DependencyFinderTest, VersionTooLowIsReported) {
    const Closure closure = closure_of(finder, repository, "app-too-new");
    EXPECT_EQ(closure.names, Names{"app-too-new"});
    // One line only, and it names the dependency. A dependency that exists at too low a version
    // does not get the additional "Provided package ... not found" line that an unknown one gets.
    EXPECT_EQ(closure.output, "[Dependency] AND dependency Not Satisfied for lib-low. Installation may fail.\n");
}

// The expected order also fixes the order of the fields: Depends is walked first, then
// Pre-Depends, then Recommends.
TEST_F(DependencyFinderTest, FollowsDependsPreDependsAndRecommendsOnly) {
    EXPECT_EQ(closure_of(finder, repository, "app-fields").names,
              (Names{"app-fields", "dep-one", "pre-one", "rec-one"}));
}

// The exact order is compared, not just the set. ord-d standing before ord-c shows that the walk
// goes down into one dependency before it turns to the next sibling.
TEST_F(DependencyFinderTest, DepthFirstDiscoveryOrder) {
    EXPECT_EQ(closure_of(finder, repository, "app-order").names,
              (Names{"app-order", "ord-b", "ord-d", "ord-c", "ord-e"}));
}

TEST_F(DependencyFinderTest, ArchitectureQualifiersAreDropped) {
    const Closure closure = closure_of(finder, repository, "app-arch");
    EXPECT_EQ(closure.names, (Names{"app-arch", "libfoo1"}));  // python3 is installed at the same version
    EXPECT_EQ(closure.output, "");
}

// Ending the cycle rests on the list itself: a package that is already there is not entered again.
TEST_F(DependencyFinderTest, CyclesEndWithEachPackageOnce) {
    EXPECT_EQ(closure_of(finder, repository, "cycle-a").names, (Names{"cycle-a", "cycle-b"}));
    EXPECT_EQ(closure_of(finder, repository, "cycle-a", false).names, (Names{"cycle-b", "cycle-a"}));
}

// When the available map has no record of a name, the version in the installed map still decides:
// 1.2 meets (>= 1.0) but not (>= 2.0).
TEST_F(DependencyFinderTest, InstalledPackageThatNoRepositoryOffers) {
    // Installed at 1.2: enough for (>= 1.0), silently.
    const Closure enough = closure_of(finder, repository, "app-local");
    EXPECT_EQ(enough.names, Names{"app-local"});
    EXPECT_EQ(enough.output, "");
    // Not enough for (>= 2.0).
    const Closure too_old = closure_of(finder, repository, "app-local-old");
    EXPECT_EQ(too_old.names, Names{"app-local-old"});
    EXPECT_EQ(too_old.output,
              "[Dependency] AND Dependency Not Satisfied for app-local-old. Provided package local-tool not found. "
              "Installation may fail.\n"
              "[Dependency] AND dependency Not Satisfied for local-tool. Installation may fail.\n");
}

// The two lines come from two steps, the search for a provider and then the requirement as a
// whole. The first names the package that asks, the second the name that was not found.
TEST_F(DependencyFinderTest, UnknownPackageIsReportedTwice) {
    const Closure closure = closure_of(finder, repository, "app-missing");
    EXPECT_EQ(closure.names, Names{"app-missing"});
    EXPECT_EQ(closure.output,
              "[Dependency] AND Dependency Not Satisfied for app-missing. Provided package no-such-package not found. "
              "Installation may fail.\n"
              "[Dependency] AND dependency Not Satisfied for no-such-package. Installation may fail.\n");
}

TEST_F(DependencyFinderTest, ReverseCheckPullsInExactDependents) {
    // lib-rev and user-app are both upgradable; the new user-app needs exactly
    // the new lib-rev, which the marking records on lib-rev.
    repository["lib-rev"]->set_reverse_depends("user-app (= 2.0-1)");
    EXPECT_EQ(repository["lib-rev"]->get_status(), PackageStatusType::UPGRADABLE);
    // The reverse check is off until it is switched on, so the relation just set has no effect on
    // this first closure.
    EXPECT_EQ(closure_of(finder, repository, "lib-rev").names, Names{"lib-rev"});
    finder.set_enable_reverse_dependency_check(true);
    EXPECT_TRUE(finder.get_enable_reverse_dependency_check());
    EXPECT_EQ(closure_of(finder, repository, "lib-rev").names, (Names{"lib-rev", "user-app", "user-app-data"}));

    // A relation the installed version already fulfils pulls in nothing.
    repository["lib-rev"]->set_reverse_depends("user-app (>= 1.0-1)");
    EXPECT_EQ(closure_of(finder, repository, "lib-rev").names, Names{"lib-rev"});

    // One that neither version fulfils is reported.
    repository["lib-rev"]->set_reverse_depends("user-app (= 3.0), user-app (>= 1.0-1)");
    const Closure reported = closure_of(finder, repository, "lib-rev");
    EXPECT_EQ(reported.names, Names{"lib-rev"});
    EXPECT_EQ(reported.output, "[Dependency] Reverse Dependency not satisfied for user-app of lib-rev, 2.0-1 = 3.0\n");

    std::vector<std::shared_ptr<Package>> list;
    repository["lib-rev"]->set_reverse_depends("user-app (= 2.0-1), absent-app (= 2.0-1)");
    // Called directly with an empty list, so lib-rev is not there beforehand. absent-app has no
    // record and adds nothing to the names.
    finder.get_reverse_dependencies(repository["lib-rev"], list);
    Names names;
    for (const auto& package : list) names.push_back(*package->get_name());
    // user-app needs lib-rev, which is not listed yet, and lib-rev's own check
    // finds user-app already there.
    EXPECT_EQ(names, (Names{"user-app", "lib-rev", "user-app-data"}));
}

TEST_F(DependencyFinderTest, NullArgumentsAreHarmless) {
    std::vector<std::shared_ptr<Package>> list;
    finder.get_dependencies(nullptr, list);
    finder.get_reverse_dependencies(nullptr, list);
    EXPECT_TRUE(list.empty());
    // Null maps count as empty ones. Neither x nor y can then be found, which makes the group of
    // alternatives unsatisfied rather than ending in a crash.
    DependencyFinder empty(nullptr, nullptr, nullptr);
    auto lone = std::make_shared<Package>();
    lone->set_name("lone");
    lone->set_depends("x | y");
    LogCapture capture;
    empty.get_dependencies(lone, list);
    EXPECT_EQ(capture.text(), "[Dependency] OR Dependency Not Satisfied for lone. Installation may fail.\n");
    // lone was walked from an empty list but is not added, unlike app-plain above: it stands in no
    // map.
    EXPECT_TRUE(list.empty());
}

// One finder serves every closure worker: walks on several threads, which
// parse the records' relations as they first need them, each get the closure
// that a walk of a fresh finder alone gets.
TEST_F(DependencyFinderTest, WalksOnSeveralThreadsShareOneFinder) {
    using Answer = std::pair<Names, std::vector<UnmetRequirement>>;
    // Takes the finder by const reference: a walk must not need a finder it can change, since that
    // is what lets several threads share one.
    auto closure = [&](const DependencyFinder& walker, const std::shared_ptr<Package>& package) {
        std::vector<std::shared_ptr<Package>> list = {package};
        std::vector<UnmetRequirement> unmet;
        walker.get_dependencies(package, list, &unmet);
        // Order counts here. The names are kept as a sequence, so two walks that find the same
        // packages in a different order are not equal.
        Answer answer{{}, unmet};
        for (const auto& listed : list) answer.first.push_back(listed->get_name().value_or(""));
        return answer;
    };
    LogCapture capture;
    std::vector<std::shared_ptr<Package>> packages;
    std::vector<Answer> alone;
    for (const auto& [name, package] : *repository.available) {
        packages.push_back(package);
        // A fresh finder for each package gives an answer that no earlier walk of the same finder
        // can have influenced.
        alone.push_back(
            closure(DependencyFinder(repository.available, repository.installed, repository.provided), package));
    }
    // A new finder that has not walked yet, so that the threads are the first to use it.
    const DependencyFinder shared(repository.available, repository.installed, repository.provided);
    constexpr std::size_t kThreads = 4;
    // All slots exist before the threads start and each thread writes only to its own row, so the
    // answers need no lock and no vector grows while it is shared.
    std::vector<std::vector<Answer>> answers(kThreads, std::vector<Answer>(packages.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // Each thread starts elsewhere, so that they meet records in another order.
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < packages.size(); ++i) {
                // With 100 packages the four threads start at 0, 25, 50 and 75 and wrap around at
                // the end, so each thread still visits each index once.
                const std::size_t at = (i + t * packages.size() / kThreads) % packages.size();
                answers[t][at] = closure(shared, packages[at]);
            }
        });
    }
    // The answers may be read only after the joins, which also order the threads' writes before
    // the comparison.
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], alone) << "thread " << t;
}

// A dependency chain far longer than any real one must not exhaust the stack.
TEST(DependencyFinderDepthTest, LongChainsDoNotExhaustTheStack) {
    auto available = std::make_shared<PackageMap>();
    // A walk that recursed once for each link would need 200,000 nested frames, so the finder has
    // to keep its pending work on the heap.
    constexpr int kLength = 200000;
    for (int i = 0; i < kLength; ++i) {
        auto package = std::make_shared<Package>();
        package->set_name("chain-" + std::to_string(i));
        package->set_version("1.0");
        // The last package gets no dependency, which ends the chain at a name that exists.
        if (i + 1 < kLength) package->set_depends("chain-" + std::to_string(i + 1) + " (>= 1.0)");
        (*available)[*package->get_name()] = package;
    }
    DependencyFinder finder(available, std::make_shared<PackageMap>(), std::make_shared<ProvidedMap>());
    std::vector<std::shared_ptr<Package>> list = {available->at("chain-0")};
    finder.get_dependencies(list.front(), list);
    // An assertion rather than an expectation, since the next check reads the last element and
    // means something only for a full list.
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kLength));
    EXPECT_EQ(*list.back()->get_name(), "chain-" + std::to_string(kLength - 1));
}

// ---------------------------------------------------------------------------
// Versioned provides, on real Rust library stanzas (their Depends cut down to
// what the fixture holds) and a few packages written for the cases around them.

class VersionedProvidesTest : public ::testing::Test {
protected:
    Repository repository = load("deps-provides");
    // Declared after repository for the same reason as in DependencyFinderTest.
    DependencyFinder finder{repository.available, repository.installed, repository.provided};
};

TEST_F(VersionedProvidesTest, VersionedVirtualDependencyFindsItsProvider) {
    const Closure closure = closure_of(finder, repository, "librust-serde-json-dev");
    // itoa is installed. hashbrown's (>= 1.0.25-~~) takes the real serde,
    // the provider the scan met last, which then also satisfies
    // serde-json's (>= 1.0.100-~~).
    EXPECT_EQ(closure.names, (Names{"librust-serde-json-dev", "librust-indexmap-dev", "librust-hashbrown-dev",
                                    "librust-serde-dev", "librust-ryu-dev"}));
    EXPECT_EQ(closure.output, "");
}

TEST_F(VersionedProvidesTest, ProviderChoice) {
    // An absent provider is itself an expected answer: nothing provides the name in a way that
    // fits the relation.
    struct ProviderCase {
        std::string name;
        std::optional<std::string> op;
        std::optional<std::string> version;
        std::optional<std::string> provider;
    };
    // librust-serde-1-dev has two providers, which lets the relation decide. "<< 1.0.100" rules
    // out the one that provides 1.0.152-2 and leaves the compat package, while ">= 2.0" leaves
    // none. A tilde sorts before everything, even the end of the text, so "1.0.100-~~" lies below
    // any ordinary revision of 1.0.100.
    const std::vector<ProviderCase> cases = {
        // Unversioned: the provider the scan met last, whatever its version.
        {"librust-serde-1-dev", std::nullopt, std::nullopt, "librust-serde-dev"},
        {"librust-serde-1-dev", "", std::nullopt, "librust-serde-dev"},
        // Versioned: of those whose provided version fulfils the relation.
        {"librust-serde-1-dev", ">=", "1.0.100-~~", "librust-serde-dev"},
        {"librust-serde-1-dev", "<<", "1.0.100", "librust-serde-compat-dev"},
        {"librust-serde-1-dev", "=", "1.0.152-2", "librust-serde-dev"},
        {"librust-serde-1-dev", ">=", "2.0", std::nullopt},
        {"librust-serde-1-dev", ">", "1.0", "librust-serde-dev"},  // the obsolete ">", read as ">="
        {"librust-serde-1-dev", "<", "1.0.99", "librust-serde-compat-dev"},
        // An unversioned provide never satisfies a versioned dependency.
        {"mail-transport-agent", std::nullopt, std::nullopt, "exim4-daemon-light"},
        {"mail-transport-agent", ">=", "4", std::nullopt},
        // The whole piece is a key of the map too, but no package provides
        // a name with a parenthesis in it.
        {"librust-ryu-1-dev (= 1.0.2-1)", std::nullopt, std::nullopt, std::nullopt},
        {"no-such-virtual", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // has_params takes the version before the operator, the reverse of the fields in
        // ProviderCase. Both are optional strings, so swapping them would compile.
        const auto provider = finder.get_provider(DependencyItem::has_params(c.name, c.version, c.op));
        // A null provider becomes an empty optional, so "no provider" can be compared like any
        // other answer.
        const std::optional<std::string> name = provider ? provider->get_name() : std::nullopt;
        EXPECT_EQ(name, c.provider) << c.name << " " << c.op.value_or("") << " " << c.version.value_or("");
    }
}

// Providers of the name exist, but none at a version that fits. The report is then the same as for
// a name that nobody provides.
TEST_F(VersionedProvidesTest, NoProviderAtThatVersion) {
    const Closure closure = closure_of(finder, repository, "librust-needs-new-serde-dev");
    EXPECT_EQ(closure.names, Names{"librust-needs-new-serde-dev"});
    EXPECT_EQ(closure.output,
              "[Dependency] AND Dependency Not Satisfied for librust-needs-new-serde-dev. Provided package "
              "librust-serde-1-dev not found. Installation may fail.\n"
              "[Dependency] AND dependency Not Satisfied for librust-serde-1-dev. Installation may fail.\n");
}

TEST_F(VersionedProvidesTest, UnversionedProvides) {
    // The same provider serves the plain dependency and fails the versioned one below, because its
    // provide carries no version to compare.
    EXPECT_EQ(closure_of(finder, repository, "mta-plain-user").names,
              (Names{"mta-plain-user", "exim4-daemon-light", "exim4-base"}));
    const Closure versioned = closure_of(finder, repository, "mta-versioned-user");
    EXPECT_EQ(versioned.names, Names{"mta-versioned-user"});
    EXPECT_NE(versioned.output.find("Provided package mail-transport-agent not found"), std::string::npos);
}

TEST_F(VersionedProvidesTest, AlternativesHonourProvidedVersions) {
    // The versioned mail-transport-agent has no provider at a version, so the
    // second alternative's provider is chosen.
    const Closure closure = closure_of(finder, repository, "mta-or-user");
    EXPECT_EQ(closure.names, (Names{"mta-or-user", "librust-ryu-dev"}));
    // A failed alternative is not reported when a later one in its group can be taken.
    EXPECT_EQ(closure.output, "");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// ---------------------------------------------------------------------------
// The choices APT makes, on real stanzas of Debian 12 (their requirements cut
// down to what the fixture holds, Source fields kept): each case is what
// `apt-get -s install` installs there, and is checked against apt-get itself
// on the same files when it is present.

struct AptChoiceCase {
    std::string status;               // the fixture's status file
    std::vector<std::string> wanted;  // installed in this order, into one list
    std::set<std::string> expected;   // the packages APT installs or upgrades
    std::string why;
};

// Some wanted packages appear under both status files, to show what installed packages change:
// libfile-desktopentry-perl brings six packages on "status" but only two on "status-installed",
// where a provider is already present. Names in wanted have to be in the fixture, or the test
// stops at that case.
const std::vector<AptChoiceCase> kAptChoiceCases = {
    {"status",
     {"libfile-desktopentry-perl"},
     {"libfile-desktopentry-perl", "libfile-basedir-perl", "zutty", "libc6", "libgles2", "libglvnd0"},
     "of three providers, the one met last (gimp's terminal is zutty, not cool-retro-term)"},
    {"status", {"exmh"}, {"exmh", "xterm", "xbitmaps", "libc6"}, "the first '|' alternative that exists"},
    {"status",
     {"fvwm-crystal"},
     {"fvwm-crystal", "zutty", "libc6", "libgles2", "libglvnd0"},
     "an alternative no repository has: the next one's provider"},
    {"status",
     {"cool-retro-term", "fvwm-crystal"},
     {"cool-retro-term", "qml-module-qtquick-controls", "libc6", "fvwm-crystal"},
     "a provider already chosen"},
    {"status-installed",
     {"libfile-desktopentry-perl"},
     {"libfile-desktopentry-perl", "libfile-basedir-perl"},
     "an installed provider"},
    {"status-installed", {"fvwm-crystal"}, {"fvwm-crystal"}, "an installed provider of a later alternative"},
    {"status-installed",
     {"mesa-va-drivers"},
     {"mesa-va-drivers", "libgl1-mesa-dri", "libglapi-mesa", "libgl1-mesa-dev", "libgl-dev", "libglvnd0"},
     "installed siblings of the same source upgraded with it"},
    {"status-installed",
     {"libgl-dev"},
     {"libgl-dev", "libglvnd0", "libgl1-mesa-dev", "libgl1-mesa-dri", "libglapi-mesa"},
     "an installed package it breaks, upgraded, and that one's siblings"},
    {"status-installed",
     {"libgl1-mesa-dri"},
     {"libgl1-mesa-dri", "libglapi-mesa", "libgl1-mesa-dev", "libgl-dev", "libglvnd0"},
     "an upgrade takes its siblings along"},
    {"status",
     {"wants-lha"},
     {"wants-lha", "jlha-utils", "libjlha-java"},
     "the provider whose name the records mention first the latest, not the record read last (lhasa is mentioned "
     "earlier by amavisd-new)"},
    {"status",
     {"heimdal-servers"},
     {"heimdal-servers", "rlinetd", "libc6"},
     "the same for a later alternative (xinetd is mentioned earlier by ironic-conductor)"},
    {"status",
     {"wants-python3-lldb"},
     {"wants-python3-lldb", "python3-lldb-19", "libc6"},
     "of several versioned providers, the one mentioned first the latest"},
    {"status",
     {"wants-awk"},
     {"wants-awk", "mawk", "libc6"},
     "the provider of higher priority before the one mentioned first the latest (mawk, required, not original-awk)"},
    {"status", {"wants-shell"}, {"wants-shell", "shell-essential"}, "an essential provider before a required one"},
    {"status", {"wants-pager"}, {"wants-pager", "shell-important"}, "an important provider before a required one"},
    // Conflicts: a later requirement takes the other side of a choice made
    // earlier, which goes with what it alone brought.
    {"status",
     {"wants-office"},
     {"wants-office", "wants-office-nogui", "wants-office-gui", "libreoffice-core", "ure"},
     "libreoffice-core, needed later, replaces the first alternative libreoffice-core-nogui and its Recommends"},
    {"status",
     {"wants-office-either"},
     {"wants-office-either", "wants-office-fixed", "wants-office-other", "libreoffice-core-nogui", "ure",
      "libpaper-utils"},
     "a required libreoffice-core-nogui stays: the later group takes its next alternative"},
    {"status",
     {"wants-ping"},
     {"wants-ping", "wants-iputils", "iputils-ping", "libcap2-bin"},
     "inetutils-ping conflicts with what iputils-ping provides (ping) and gives way to it"},
    {"status",
     {"wants-input-methods"},
     {"wants-input-methods", "fcitx5", "fcitx5-data"},
     "of two Recommends that conflict, the later one (fcitx5) is installed"},
    {"status",
     {"wants-fcitx-task"},
     {"wants-fcitx-task", "wants-fcitx-locale", "fcitx", "fcitx-bin"},
     "a Recommends (fcitx5) that conflicts with a required package is left out"},
    {"status",
     {"wants-im-chain"},
     {"wants-im-chain", "fcitx5", "fcitx5-data"},
     "fcitx, which a Recommends brought without choice, gives way with that Recommends (as in live-task-kde)"},
    // Upgrades: an installed package that the new version would break joins
    // at a version that fits it.
    {"status-installed",
     {"wants-python312"},
     {"wants-python312", "python3", "python3-yaml"},
     "python3 3.12 breaks the installed python3-yaml (<< 3.12), whose new version fits"},
};

// What `apt-get -s install` installs or upgrades from the fixture, on
// directories of its own; nullopt when apt-get is not there.
std::optional<std::set<std::string>> apt_installs(const std::string& fixture, const std::string& status,
                                                  const std::vector<std::string>& wanted) {
    // Only the presence of the program matters here. GLib returns an allocated path, which has to
    // be freed, or null when there is none.
    gchar* apt_get = g_find_program_in_path("apt-get");
    if (!apt_get) return std::nullopt;
    g_free(apt_get);
    const std::string dir = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/" + fixture + "/";
    test::TempDir root;
    const std::string lists = root / "lists";
    // Creates the lists directory as well as partial, where apt expects to keep unfinished
    // downloads. It has to come before the index is written into lists.
    EXPECT_EQ(g_mkdir_with_parents((lists + "/partial").c_str(), 0700), 0);
    // Stays empty and stands in for both the sources and the preferences directory below, so that
    // the machine's own settings cannot change the answer.
    EXPECT_EQ(g_mkdir_with_parents((root / "parts").c_str(), 0700), 0);
    // apt derives the name of a list file from its source line, with slashes turned into
    // underscores. This name and the line in sources.list have to change together, or apt finds no
    // packages.
    test::write_file(lists + "/fixture.invalid_._Packages", test::read_file(dir + "Packages"));
    // The option in brackets makes apt accept the list although no signed release file comes with
    // it.
    test::write_file(root / "sources.list", "deb [trusted=yes] http://fixture.invalid/ ./\n");
    test::write_file(root / "status", test::read_file(dir + status));
    // -s only simulates, so nothing is installed. The fixed architecture keeps the answer the same
    // on other machines, and without locking the run needs no special rights.
    std::string command = "apt-get -s -o APT::Architecture=amd64 -o Debug::NoLocking=1";
    for (const auto& [option, value] :
         std::vector<std::pair<std::string, std::string>>{{"Dir::State::Lists", lists},
                                                          {"Dir::State::status", root / "status"},
                                                          {"Dir::Etc::SourceList", root / "sources.list"},
                                                          {"Dir::Etc::SourceParts", root / "parts"},
                                                          {"Dir::Etc::Preferences", "/dev/null"},
                                                          {"Dir::Etc::PreferencesParts", root / "parts"},
                                                          {"Dir::Cache", root / "cache"}}) {
        // Option and value are quoted as one word, so a temporary path with a blank in it still
        // reaches apt whole.
        command += " -o " + test::shell_quoted(option + "=" + value);
    }
    command += " install";
    for (const auto& name : wanted) command += " " + test::shell_quoted(name);
    std::set<std::string> installed;
    // Error output is merged into the pipe, because the loop below looks for the "E:" lines and
    // turns them into test failures.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return installed;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string_view text = line;
        if (text.starts_with("E:")) ADD_FAILURE() << text;
        // Installs and upgrades both start with "Inst", while "Conf" lines name the same packages
        // again. From "Inst zutty (...)" the five leading characters are dropped and the text up
        // to the next blank, "zutty", is kept.
        if (!text.starts_with("Inst ")) continue;
        const std::string_view rest = text.substr(5);
        installed.emplace(rest.substr(0, rest.find(' ')));
    }
    // pclose waits for the command and gives its exit status, so a simulation that apt refused
    // fails here even if the set happened to match.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return installed;
}

TEST(AptChoicesTest, ProvidersAndAlternativesAsAptChoosesThem) {
    for (const auto& c : kAptChoiceCases) {
        const Repository repository = load("deps-apt-choices", c.status);
        DependencyFinder finder(repository.available, repository.installed, repository.provided);
        std::vector<std::shared_ptr<Package>> list;
        for (const auto& name : c.wanted) {
            ASSERT_TRUE(repository[name]) << name;
            // The package goes into the list before its walk, and all wanted packages share one
            // list. That lets an earlier choice bind a later one: after cool-retro-term,
            // fvwm-crystal needs no other terminal.
            list.push_back(repository[name]);
            finder.get_dependencies(repository[name], list);
        }
        std::set<std::string> closure;
        // Collected into a set, since these cases are about which packages are chosen and not
        // about their order.
        for (const auto& package : list) closure.insert(*package->get_name());
        EXPECT_EQ(closure, c.expected) << c.why;
        // Without apt-get the result is empty and only the finder is checked. With it the table is
        // checked too, so a wrong expectation shows up apart from a wrong finder.
        if (const auto apt = apt_installs("deps-apt-choices", c.status, c.wanted)) {
            EXPECT_EQ(*apt, c.expected) << c.why << ": apt-get installs otherwise";
        }
    }
}

// A requirement that nothing satisfies is collected once, with its package,
// field and text; a Recommends that nothing satisfies is no failure.
TEST(AptChoicesTest, UnmetRequirementsAreCollected) {
    const Repository repository = load("deps-apt-choices");
    auto wanting = std::make_shared<Package>();
    wanting->set_name("wants-newer");
    wanting->set_version("1.0");
    wanting->set_pre_depends("libc6 (>= 2.40)");
    // The first group fails as a whole and is recorded with its full text, not once for each
    // alternative. zutty can be taken, and libc6 (>= 2.40) fails here as well as in Pre-Depends,
    // which gives two entries because the field belongs to the entry.
    wanting->set_depends("libgles2 (>= 2.0) | libgles3, zutty, libc6 (>= 2.40)");
    wanting->set_recommends("no-such-package");
    (*repository.available)["wants-newer"] = wanting;
    // Built only now, after wants-newer has gone into the available map, because the finder reads
    // the maps once.
    DependencyFinder finder(repository.available, repository.installed, repository.provided);
    std::vector<std::shared_ptr<Package>> list = {wanting};
    std::vector<UnmetRequirement> unmet;
    LogCapture capture;
    finder.get_dependencies(wanting, list, &unmet);
    // The order is part of the check: the entries from Depends come before the one from
    // Pre-Depends, although the latter was set first. no-such-package is missing because it was
    // only recommended.
    EXPECT_EQ(unmet, (std::vector<UnmetRequirement>{{"wants-newer", "Depends", "libgles2 (>= 2.0) | libgles3"},
                                                    {"wants-newer", "Depends", "libc6 (>= 2.40)"},
                                                    {"wants-newer", "Pre-Depends", "libc6 (>= 2.40)"}}));
    std::set<std::string> names;
    for (const auto& package : list) names.insert(*package->get_name());
    // libc6 and libgles2 are in the list although requirements on them are unmet: zutty brings
    // them in at the versions the fixture has. A failed requirement does not stop the walk from
    // taking the rest.
    EXPECT_EQ(names, (std::set<std::string>{"wants-newer", "zutty", "libc6", "libgles2", "libglvnd0"}));
}

// What the walk cannot take is unmet, with the package it would conflict with
// or the installed package it would break; a requirement for a foreign
// architecture is met by no package of the lists.
TEST(AptChoicesTest, WhatCannotBeTakenIsUnmetWithItsReason) {
    struct UnmetCase {
        std::string status;
        std::string depends;
        std::set<std::string> expected;
        // The fourth value of an entry is the reason. It is left out where there is no conflicting
        // or broken package to name, as for libc6:arm64.
        std::vector<UnmetRequirement> unmet;
    };
    const std::string breaks_gi =
        "its version 3.12.6-1 would break the installed python3-gi, which has no version "
        "that fits it";
    // The plain "python3" cases differ only in the status file. On "status-installed" python3 is
    // upgraded and python3-yaml goes with it; on "status-stuck" the upgrade would break
    // python3-gi, so the installed version is kept and counts as enough. Only the case that
    // insists on (>= 3.12) becomes unmet there.
    const std::vector<UnmetCase> cases = {
        {"status",
         "libreoffice-core-nogui, libreoffice-core",
         {"wanting", "libreoffice-core-nogui", "ure", "libpaper-utils"},
         {{"wanting", "Depends", "libreoffice-core", "conflicts with libreoffice-core-nogui"}}},
        // python3-gi, installed, needs python3 (<< 3.12) and has no newer version.
        {"status-stuck", "python3 (>= 3.12)", {"wanting"}, {{"wanting", "Depends", "python3 (>= 3.12)", breaks_gi}}},
        {"status-stuck", "python3", {"wanting"}, {}},
        {"status-installed", "python3", {"wanting", "python3", "python3-yaml"}, {}},
        {"status",
         "libc6:arm64, ure:amd64, netbase:any, libcap2-bin:native, iputils-ping (> 3:20221126-1+deb12u1)",
         {"wanting", "ure", "netbase", "libcap2-bin", "iputils-ping"},
         {{"wanting", "Depends", "libc6:arm64"}}},
    };
    for (const auto& c : cases) {
        const Repository repository = load("deps-apt-choices", c.status);
        auto wanting = std::make_shared<Package>();
        wanting->set_name("wanting");
        wanting->set_version("1.0");
        wanting->set_depends(c.depends);
        (*repository.available)["wanting"] = wanting;
        DependencyFinder finder(repository.available, repository.installed, repository.provided);
        // Has to be set before the walk: whether ure:amd64 and libcap2-bin:native are met, and
        // libc6:arm64 is foreign, is decided against this value.
        finder.set_native_architecture("binary-amd64");
        std::vector<std::shared_ptr<Package>> list = {wanting};
        std::vector<UnmetRequirement> unmet;
        // Keeps the expected messages about unmet requirements out of the test output; the text
        // itself is not compared here.
        LogCapture capture;
        finder.get_dependencies(wanting, list, &unmet);
        std::set<std::string> names;
        for (const auto& package : list) names.insert(*package->get_name());
        EXPECT_EQ(names, c.expected) << c.status << ": " << c.depends;
        EXPECT_EQ(unmet, c.unmet) << c.status << ": " << c.depends;
    }
}

}  // namespace
}  // namespace vexo
