/*
 * Parses Debian relation fields and works out which packages must come along with a given one. The
 * parsing helpers cut a field at "," and "|" into references held as views, which
 * DependencyListParser turns into items and DependencyFinder uses directly. The finder's `run`
 * processes a stack of frames: a forward frame expands what a package needs, a reverse frame
 * checks what depends on it, and a package taken in is added to the caller's list and pushed for
 * expansion. The list thus serves as both result and visited set. Unmet requirements are printed,
 * and the walk goes on.
 */
#include "core/dependency-manager.hpp"

#include <cstdio>
#include <deque>
#include <unordered_set>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr auto npos = std::string_view::npos;

std::string_view strip(std::string_view text) {
    return trim_view(text);
}
std::string_view strip_end(std::string_view text) {
    return trim_end_view(text);
}

// The views are not null-terminated, so printf gets them through "%.*s", whose precision argument
// must be an int.
int length_of(std::string_view text) {
    return static_cast<int>(text.size());
}

// A package reference as views; the characters live in the parsed field or,
// for references that had to be rewritten, in a string the caller keeps.
struct Ref {
    std::string_view name;
    // Absent for a bare name. The operator may stand without a version when the reference breaks
    // off after it.
    std::optional<std::string_view> equality_operator;
    std::optional<std::string_view> required_version;
};

// Splits a reference whose parentheses are already gone at single spaces into
// name, operator and the rest, each trimmed.
void split_at_spaces(std::string_view text, Ref& ref) {
    // Takes "libc6 >= 2.3" apart into "libc6", ">=" and "2.3"; everything after the second space
    // goes to the version.
    const auto first = text.find(' ');
    if (first == npos) {
        ref.name = strip(text);
        return;
    }
    ref.name = strip(text.substr(0, first));
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(' ');
    if (second == npos) {
        ref.equality_operator = strip(rest);
        return;
    }
    ref.equality_operator = strip(rest.substr(0, second));
    ref.required_version = strip(rest.substr(second + 1));
}

// Parses one reference. The usual written form "name (op version)" is read in
// place; any other text with parentheses is rewritten without them into the
// string that `scratch` returns, which must outlive the result.
template <typename Scratch>
Ref parse_reference(std::string_view text, Scratch&& scratch) {
    Ref ref;
    const auto open = text.find('(');
    if (open == npos) {
        // Without "(" the whole text becomes the name, inner spaces included. Nothing is trimmed
        // here; for_each_requirement hands over trimmed text.
        ref.name = text;
    } else {
        const auto close = text.find(')');
        // Holds for "libc6 (>= 2.3)": the only "(" is at 6 after a single space, ")" is the last
        // character and the name has no space. The three parts can then be cut out of the text
        // without a copy. A missing ")" makes `close` npos and the test fails.
        const bool usual_form = close == text.size() - 1 && text.find('(', open + 1) == npos && open >= 1 &&
                                text[open - 1] == ' ' && text.substr(0, open - 1).find(' ') == npos &&
                                strip(text).size() == text.size();
        if (usual_form) {
            // Without the parentheses this reads name, " ", inside; the first
            // space is the one before "(".
            const std::string_view inside = strip_end(text.substr(open + 1, close - open - 1));
            if (inside.empty()) {
                split_at_spaces(strip_end(text.substr(0, open)), ref);
            } else {
                ref.name = strip(text.substr(0, open - 1));
                const auto space = inside.find(' ');
                if (space == npos) {
                    ref.equality_operator = strip(inside);
                } else {
                    ref.equality_operator = strip(inside.substr(0, space));
                    ref.required_version = strip(inside.substr(space + 1));
                }
            }
        } else {
            // Asked for only here, so the usual form costs no string. The result's views point
            // into it, so the caller must not move or change it while they are in use.
            std::string& rewritten = scratch();
            rewritten.reserve(text.size());
            for (char c : text) {
                if (c != '(' && c != ')') rewritten += c;
            }
            split_at_spaces(strip(rewritten), ref);
        }
    }
    // The architecture qualifier (":any", ":amd64") is not part of the name.
    if (const auto colon = ref.name.find(':'); colon != npos) ref.name = strip(ref.name.substr(0, colon));
    return ref;
}

// Walks the requirements of one field: on_single(Ref) for a requirement
// without alternatives, on_group(const std::vector<Ref>&) for one with "|".
template <typename Scratch, typename OnSingle, typename OnGroup>
void for_each_requirement(std::string_view field, std::vector<Ref>& group, Scratch&& scratch, OnSingle&& on_single,
                          OnGroup&& on_group) {
    // A blank field has no requirements. One with a comma is walked piece by piece, so "a," yields
    // "a" and then a reference with an empty name.
    if (field.find(',') == npos && strip(field).empty()) return;
    std::size_t begin = 0;
    while (true) {
        const auto comma = field.find(',', begin);
        const std::string_view requirement = field.substr(begin, comma == npos ? npos : comma - begin);
        if (requirement.find('|') == npos) {
            on_single(parse_reference(strip(requirement), scratch));
        } else {
            // The vector is the caller's and is reused for each group; on_group must copy what it
            // wants to keep.
            group.clear();
            std::size_t alternative_begin = 0;
            while (true) {
                const auto bar = requirement.find('|', alternative_begin);
                const std::string_view alternative =
                    requirement.substr(alternative_begin, bar == npos ? npos : bar - alternative_begin);
                group.push_back(parse_reference(strip(alternative), scratch));
                if (bar == npos) break;
                alternative_begin = bar + 1;
            }
            on_group(static_cast<const std::vector<Ref>&>(group));
        }
        if (comma == npos) break;
        begin = comma + 1;
    }
}

DependencyItem to_item(const Ref& ref) {
    return DependencyItem::has_params(std::string(ref.name), ref.required_version, ref.equality_operator);
}

// These replace null maps given to DependencyFinder's constructor, so the look-ups can dereference
// the map pointers without a check.
const auto kEmptyPackages = std::make_shared<const PackageMap>();
const auto kEmptyProvided = std::make_shared<const ProvidedMap>();

// Calls visit(piece) for every piece of a comma-separated text.
template <typename Visit>
bool any_piece(std::string_view text, Visit&& visit) {
    // Stops at the first piece for which `visit` returns true and reports whether there was one.
    // Pieces are not trimmed, and an empty text is visited once as an empty piece.
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        if (visit(text.substr(begin, comma == npos ? npos : comma - begin))) return true;
        if (comma == npos) return false;
        begin = comma + 1;
    }
}

}  // namespace

DependencyItem DependencyItem::has_params(std::string package_name, OptionalText required_version,
                                          OptionalText equality_operator) {
    DependencyItem item;
    item.package_name_ = std::move(package_name);
    item.required_version_ = required_version.to_optional_string();
    item.equality_operator_ = equality_operator.to_optional_string();
    return item;
}

void DependencyListParser::parse_dependency_string(std::string_view dependency_string,
                                                   std::vector<std::vector<DependencyItem>>& or_dependencies,
                                                   std::vector<DependencyItem>& and_dependencies) {
    // Earlier contents are dropped, so the results belong to this text alone. From "a, b | c"
    // comes `a` in and_dependencies and one vector with `b` and `c` in or_dependencies.
    or_dependencies.clear();
    and_dependencies.clear();
    std::vector<Ref> group;
    // Rewritten references live here until their requirement is converted.
    std::deque<std::string> owned;
    for_each_requirement(
        dependency_string, group, [&]() -> std::string& { return owned.emplace_back(); },
        [&](const Ref& ref) {
            // The item is made before `owned` is emptied, because `ref` may view a string in it.
            and_dependencies.push_back(to_item(ref));
            owned.clear();
        },
        [&](const std::vector<Ref>& alternatives) {
            std::vector<DependencyItem>& items = or_dependencies.emplace_back();
            items.reserve(alternatives.size());
            for (const Ref& ref : alternatives) items.push_back(to_item(ref));
            // Cleared once for the whole group: its references may view several strings, which the
            // deque keeps in place while more are added.
            owned.clear();
        });
}

DependencyItem DependencyListParser::convert_to_dependency_item(std::string_view dependency_string_item) {
    std::string scratch;
    return to_item(parse_reference(dependency_string_item, [&]() -> std::string& { return scratch; }));
}

ProvidedName DependencyListParser::split_provided_name(std::string_view provides_piece) {
    ProvidedName provided;
    // Cuts "foo (= 1.2)" into "foo", "=" and "1.2", and reads "foo(= 1.2)" the same way. Unlike
    // parse_reference it keeps an architecture qualifier in the name.
    const auto open = provides_piece.find('(');
    if (open == npos) {
        provided.name = strip(provides_piece);
        return provided;
    }
    provided.name = strip(provides_piece.substr(0, open));
    std::string_view inside = provides_piece.substr(open + 1);
    if (const auto close = inside.find(')'); close != npos) inside = inside.substr(0, close);
    inside = strip(inside);
    if (inside.empty()) return provided;
    const auto space = inside.find(' ');
    provided.equality_operator = strip(inside.substr(0, space));
    if (space != npos) provided.version = strip(inside.substr(space + 1));
    return provided;
}

// The state of one closure computation. The recursion of the resolver runs on
// an explicit stack of frames so that a long dependency chain in an index
// cannot exhaust the thread's stack.
struct DependencyFinder::Walk {
    struct Frame {
        bool reverse = false;  // a reverse-dependency check rather than a dependency expansion
        std::shared_ptr<Package> pkg;
        // How far the frame has come, so that `run` can resume it. A reverse frame goes from 0 to
        // 1 when its items are parsed; a forward frame reaches 1 when its reverse check is due or
        // skipped, and 2 when its items are being gathered.
        int stage = 0;
        std::string text;               // a relation text that had to be joined or copied
        std::deque<std::string> owned;  // references that had to be rewritten
        // Views into `text`, `owned` or package records, so neither of the two may change while
        // items remain to be handled.
        std::vector<Ref> items;
        std::size_t next = 0;
    };

    // Packages already in the caller's list count as visited from the start and are not added a
    // second time.
    explicit Walk(std::vector<std::shared_ptr<Package>>& list) : list(list) {
        names.reserve(list.size() * 2 + 16);
        for (const auto& package : list) remember(package.get());
    }

    // Compares names, not records, so two versions of one package count as the same. Nameless
    // packages share a single flag: once one is listed, each further one counts as listed.
    bool contains(const Package& package) const {
        const auto name = package.name_view();
        return name ? names.count(*name) != 0 : has_nameless;
    }

    void add(const std::shared_ptr<Package>& package) {
        list.push_back(package);
        remember(package.get());
    }

    void remember(const Package* package) {
        if (!package) return;
        if (const auto name = package->name_view())
            names.insert(*name);
        else
            has_nameless = true;
    }

    void push(bool reverse, const std::shared_ptr<Package>& package) {
        // `package` may be the pkg of a frame in this very deque, as in the reverse check of
        // `run`; growing a deque at its end leaves references to its elements valid.
        Frame& frame = frames.emplace_back();
        frame.reverse = reverse;
        frame.pkg = package;
    }

    std::vector<std::shared_ptr<Package>>& list;
    // Views of the listed packages' names; the list keeps those records alive.
    std::unordered_set<std::string_view> names;
    bool has_nameless = false;
    std::string key;           // reused for map look-ups, which need a std::string
    std::deque<Frame> frames;  // a deque keeps every frame in place while others are pushed
    std::vector<Ref> group;
};

namespace {

const Package* find_in(const PackageMap& map, std::string& key, std::string_view name,
                       const std::shared_ptr<Package>** holder = nullptr) {
    // `key` is overwritten on each call, so `name` must not be a view of it. A null record counts
    // as missing. `holder` receives the address of the map's own pointer, which lets a caller take
    // shared ownership without a second look-up.
    key.assign(name);
    const auto found = map.find(key);
    if (found == map.end() || !found->second) return nullptr;
    if (holder) *holder = &found->second;
    return found->second.get();
}

bool fulfils(const std::optional<std::string_view>& candidate, const Ref& item) {
    return DebianCompare::compare_equality_string(candidate, item.required_version, item.equality_operator);
}

}  // namespace

DependencyFinder::DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                                   std::shared_ptr<const PackageMap> installed_packages,
                                   std::shared_ptr<const ProvidedMap> provided_packages)
    : available_packages_(available_packages ? std::move(available_packages) : kEmptyPackages),
      installed_packages_(installed_packages ? std::move(installed_packages) : kEmptyPackages),
      provided_packages_(provided_packages ? std::move(provided_packages) : kEmptyProvided) {}

std::shared_ptr<Package> DependencyFinder::find_provider(Walk& walk, std::string_view name,
                                                         std::string_view equality_operator,
                                                         std::optional<std::string_view> required_version) const {
    walk.key.assign(name);
    const auto entry = provided_packages_->find(walk.key);
    if (entry == provided_packages_->end()) return nullptr;
    std::shared_ptr<Package> provider;
    // The entry is a comma-separated list of provider names, tried in order; the first that fits
    // wins. walk.key can be reused inside because the entry has already been found.
    any_piece(entry->second, [&](std::string_view provider_name) {
        const std::shared_ptr<Package>* holder = nullptr;
        const Package* candidate = find_in(*available_packages_, walk.key, provider_name, &holder);
        if (!candidate) return false;  // the map may name packages that are no longer available
        bool fits = true;
        if (!equality_operator.empty()) {
            // A versioned dependency needs a provide of this name at a version
            // that fulfils it; an unversioned provide never does.
            fits = any_piece(candidate->provides_view().value_or(""), [&](std::string_view piece) {
                const ProvidedName provided = DependencyListParser::split_provided_name(piece);
                return provided.name == name && provided.is_versioned() &&
                       DebianCompare::compare_equality_string(provided.version, required_version, equality_operator);
            });
        }
        if (fits) provider = *holder;
        return fits;
    });
    return provider;
}

std::shared_ptr<Package> DependencyFinder::get_provider(const DependencyItem& item) const {
    // find_provider needs just the walk's key buffer, so an empty list will do. No check is made
    // whether the name itself is an available package.
    std::vector<std::shared_ptr<Package>> unused;
    Walk walk(unused);
    return find_provider(walk, item.get_package_name(), item.get_equality_operator().value_or(""),
                         item.get_required_version());
}

bool DependencyFinder::get_dependencies(const std::shared_ptr<Package>& pkg,
                                        std::vector<std::shared_ptr<Package>>& lst_dependencies) {
    // A null package leaves the list as it is. The return value is true in either case, so it says
    // nothing of unmet requirements, which are only printed.
    if (!pkg) return true;
    Walk walk(lst_dependencies);
    walk.push(false, pkg);
    run(walk);
    return true;
}

bool DependencyFinder::get_reverse_dependencies(const std::shared_ptr<Package>& pkg,
                                                std::vector<std::shared_ptr<Package>>& lst_dependencies) {
    if (!pkg) return true;
    Walk walk(lst_dependencies);
    walk.push(true, pkg);
    run(walk);
    return true;
}

void DependencyFinder::run(Walk& walk) {
    const PackageMap& available = *available_packages_;
    const PackageMap& installed = *installed_packages_;
    while (!walk.frames.empty()) {
        // The reference stays valid while a frame is pushed on top, but not after pop_back, so
        // each pop ends the pass.
        Walk::Frame& frame = walk.frames.back();
        const Package& pkg = *frame.pkg;
        auto scratch = [&frame]() -> std::string& { return frame.owned.emplace_back(); };
        const std::string_view pkg_name = pkg.name_view().value_or("");

        if (frame.reverse) {
            if (frame.stage == 0) {
                frame.stage = 1;
                const auto reverse_depends = pkg.reverse_depends_view();
                if (!reverse_depends) {
                    walk.frames.pop_back();
                    continue;
                }
                frame.text = *reverse_depends;  // the marking may replace it; keep our own copy
                // An entry with alternatives is ignored here. The items view frame.text, which is
                // why it is filled before the parsing.
                for_each_requirement(
                    frame.text, walk.group, scratch, [&](const Ref& item) { frame.items.push_back(item); },
                    [](const std::vector<Ref>&) {});
            }
            bool descended = false;
            while (frame.next < frame.items.size() && !descended) {
                const Ref& item = frame.items[frame.next++];
                // The item names the dependent, but its operator and version are what is asked of
                // pkg. If pkg's installed version meets them, the dependent is left out. If only
                // pkg's own version does, the dependent is taken in; if neither does, a warning is
                // printed.
                if (fulfils(pkg.installed_version_view(), item)) continue;
                const auto version = pkg.version_view();
                if (fulfils(version ? std::optional<std::string_view>(strip(*version)) : std::nullopt, item)) {
                    const std::shared_ptr<Package>* holder = nullptr;
                    const Package* dependent = find_in(available, walk.key, item.name, &holder);
                    if (!dependent || walk.contains(*dependent)) continue;
                    walk.add(*holder);
                    walk.push(false, *holder);
                    descended = true;
                } else {
                    const std::string_view op = item.equality_operator.value_or("");
                    const std::string_view required = item.required_version.value_or("");
                    const std::string_view shown_version = version.value_or("");
                    std::printf("[Dependency] Reverse Dependency not satisfied for %.*s of %.*s, %.*s %.*s %.*s\n",
                                length_of(item.name), item.name.data(), length_of(pkg_name), pkg_name.data(),
                                length_of(shown_version), shown_version.data(), length_of(op), op.data(),
                                length_of(required), required.data());
                }
            }
            // After a descent the new frame is on top; this one waits below and later goes on at
            // frame.next.
            if (!descended) walk.frames.pop_back();
            continue;
        }

        if (frame.stage == 0) {
            // Set before the push: when the reverse frame is done, this frame resumes at stage 1.
            // The package's dependents are thus handled before its own requirements.
            frame.stage = 1;
            if (enable_reverse_dependency_check_) {
                walk.push(true, frame.pkg);
                continue;
            }
        }
        if (frame.stage == 1) {
            frame.stage = 2;
            const auto depends = pkg.depends_view();
            const auto pre_depends = pkg.pre_depends_view();
            const auto recommends = pkg.recommends_view();
            // Depends alone is read in place from the record. With other fields the texts are
            // joined in frame.text, which the items then view; Recommends is treated just like
            // Depends.
            std::string_view relations = depends.value_or("");
            if (pre_depends || recommends) {
                frame.text = relations;
                for (const auto& more : {pre_depends, recommends}) {
                    if (!more) continue;
                    // No comma goes in front of the first text: ",b" would be walked as an empty
                    // reference followed by "b".
                    if (!frame.text.empty()) frame.text += ',';
                    frame.text += *more;
                }
                relations = frame.text;
            }
            // Packages pushed by this loop were listed beforehand, so this adds the starting
            // package when it has no relations. With relations it is not listed here.
            if (strip(relations).empty() && !walk.contains(pkg)) walk.add(frame.pkg);

            // Choices are collected apart and follow the single requirements. They are made during
            // parsing, before any item of this frame is walked, so a package that this same field
            // is about to bring in does not count as listed yet.
            std::vector<Ref> chosen_alternatives;
            for_each_requirement(
                relations, walk.group, scratch, [&](const Ref& item) { frame.items.push_back(item); },
                [&](const std::vector<Ref>& alternatives) {
                    std::optional<Ref> chosen;
                    // An alternative that is installed or listed wins at once; otherwise the first
                    // available one is kept while the search goes on. A provider is sought only
                    // while nothing is chosen, and finding one ends the search: with "x | y", x
                    // merely provided by p and y available, p is taken. Versions of available
                    // alternatives are checked later, in the item loop.
                    for (const Ref& alternative : alternatives) {
                        if (const Package* candidate = find_in(available, walk.key, alternative.name)) {
                            if (candidate->get_status() == PackageStatusType::INSTALLED || walk.contains(*candidate)) {
                                chosen = alternative;
                                break;
                            }
                            if (!chosen) chosen = alternative;
                        } else if (!chosen) {
                            const auto provider =
                                find_provider(walk, alternative.name, alternative.equality_operator.value_or(""),
                                              alternative.required_version);
                            if (provider) {
                                // find_provider has already checked the version, so the new
                                // reference carries none. The name stays valid because
                                // available_packages_ also holds the record.
                                chosen = Ref{provider->name_view().value_or(""), std::nullopt, std::nullopt};
                                break;
                            }
                        }
                    }
                    if (chosen) {
                        chosen_alternatives.push_back(*chosen);
                    } else {
                        std::printf("[Dependency] OR Dependency Not Satisfied for %.*s. Installation may fail.\n",
                                    length_of(pkg_name), pkg_name.data());
                    }
                });
            frame.items.insert(frame.items.end(), chosen_alternatives.begin(), chosen_alternatives.end());
        }

        bool descended = false;
        while (frame.next < frame.items.size() && !descended) {
            Ref item = frame.items[frame.next++];
            const std::shared_ptr<Package>* holder = nullptr;
            const Package* candidate = find_in(available, walk.key, item.name, &holder);
            if (!candidate) {
                const auto provider =
                    find_provider(walk, item.name, item.equality_operator.value_or(""), item.required_version);
                if (provider) {
                    item = Ref{provider->name_view().value_or(""), std::nullopt, std::nullopt};
                    // Looks the provider up again so that `holder` points at its entry in the map.
                    candidate = find_in(available, walk.key, item.name, &holder);
                }
            }
            if (!candidate) {
                // Every record of the installed map is installed on the original
                // computer. Those that no repository offers carry no marking, so
                // their own version is what the requirement is checked against,
                // and a requirement they fulfil is no reason for a warning.
                const Package* present = find_in(installed, walk.key, item.name);
                if (present && fulfils(present->version_view(), item)) continue;
                std::printf(
                    "[Dependency] AND Dependency Not Satisfied for %.*s. Provided package %.*s not found. "
                    "Installation may fail.\n",
                    length_of(pkg_name), pkg_name.data(), length_of(item.name), item.name.data());
                std::printf("[Dependency] AND dependency Not Satisfied for %.*s. Installation may fail.\n",
                            length_of(item.name), item.name.data());
                continue;
            }
            // An installed package that is too old falls through: with 1.5 installed, 2.1 offered
            // and ">= 2.0" required, the check below adds the offered version.
            if (candidate->get_status() == PackageStatusType::INSTALLED &&
                fulfils(candidate->installed_version_view(), item)) {
                continue;
            }
            if (fulfils(candidate->version_view(), item)) {
                // Ends cycles. Started from a, where a and b need each other, b is listed, then a,
                // and a's second expansion finds b listed.
                if (!walk.contains(*candidate)) {
                    walk.add(*holder);
                    walk.push(false, *holder);
                    descended = true;
                }
            } else {
                std::printf("[Dependency] AND dependency Not Satisfied for %.*s. Installation may fail.\n",
                            length_of(item.name), item.name.data());
            }
        }
        if (!descended) walk.frames.pop_back();
    }
}

}  // namespace vexo
