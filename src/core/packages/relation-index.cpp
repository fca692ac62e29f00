#include "core/packages/relation-index.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "core/deb/package-version.hpp"
#include "core/packages/provider-order.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr auto npos = std::string_view::npos;

// A slot of the name table holds an id + 1 in its low bits and a few bits of
// the name's hash above them, so that a probe reads a name only when those match.
constexpr unsigned kIdBits = 24;
constexpr NameId kIdMask = (NameId{1} << kIdBits) - 1;

NameId tag_of(std::size_t hash) {
    return static_cast<NameId>(hash >> (std::numeric_limits<std::size_t>::digits - (32 - kIdBits))) << kIdBits;
}

const auto kNoPackages = std::make_shared<const PackageMap>();
const auto kNoProvided = std::make_shared<const ProvidedMap>();

// Calls visit(piece) for every comma-separated piece of a text.
template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        visit(text.substr(begin, comma == npos ? npos : comma - begin));
        if (comma == npos) return;
        begin = comma + 1;
    }
}

// The pool directory of a record's file ("pool/main/m/mesa/"), which names
// its source package; empty when the record has no file name.
std::string_view source_directory(const Package& package) {
    const std::string_view filename = package.filename_view().value_or("");
    const auto slash = filename.rfind('/');
    return slash == npos ? std::string_view() : filename.substr(0, slash + 1);
}

}  // namespace

Relation relation_of(std::optional<std::string_view> equality_operator) {
    if (!equality_operator || equality_operator->empty()) return Relation::NONE;
    const std::string_view op = *equality_operator;
    if (op == "=") return Relation::EQUAL;
    if (op == ">>") return Relation::LATER;
    if (op == "<<") return Relation::EARLIER;
    // The obsolete single forms mean what dpkg and APT still read them as.
    if (op == ">=" || op == ">") return Relation::LATER_OR_EQUAL;
    if (op == "<=" || op == "<") return Relation::EARLIER_OR_EQUAL;
    return Relation::INVALID;
}

bool fulfils_relation(std::optional<std::string_view> version, Relation relation,
                      std::optional<std::string_view> required) {
    if (relation == Relation::NONE) return true;
    if (relation == Relation::INVALID) return false;
    // Most exact relations name the very version; those need no parsing.
    const int c = version && required && *version == *required ? 0 : DebianCompare::compare(version, required);
    switch (relation) {
        case Relation::EQUAL:
            return c == 0;
        case Relation::LATER:
            return c > 0;
        case Relation::EARLIER:
            return c < 0;
        case Relation::LATER_OR_EQUAL:
            return c >= 0;
        case Relation::EARLIER_OR_EQUAL:
            return c <= 0;
        default:
            return false;
    }
}

std::string RecordRelations::format(std::uint32_t index) const {
    std::vector<DependencyRef> group;
    std::deque<std::string> rewritten;
    std::string formatted;
    DependencyListParser::for_each_requirement(texts[index], group, rewritten,
                                               [&](const std::vector<DependencyRef>& alternatives) {
                                                   formatted = DependencyListParser::format_requirement(alternatives);
                                               });
    return formatted;
}

// The index's names ----------------------------------------------------------

RelationIndex::RelationIndex(std::shared_ptr<const PackageMap> available, std::shared_ptr<const PackageMap> installed,
                             std::shared_ptr<const ProvidedMap> provided)
    : available_map_(available ? std::move(available) : kNoPackages),
      installed_map_(installed ? std::move(installed) : kNoPackages),
      provided_map_(provided ? std::move(provided) : kNoProvided) {
    // Sized for the available names at a load of a half, which leaves room
    // for the virtual names.
    table_.assign(std::bit_ceil(std::max<std::size_t>(16, available_map_->size() * 2)), 0);
    add_available_names();
    add_installed_names();
    const auto provided_by = add_provided_names();
    // Every name is known before the providers are laid out by id.
    build_installed_relations();
    build_providers(provided_by);
    build_newer_by_source();
    mark_installed_names();
    names_.shrink_to_fit();
    table_.shrink_to_fit();
}

NameId RelationIndex::find(std::string_view name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    const NameId tag = tag_of(hash);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const NameId entry = table_[slot];
        if (entry == 0) return kUnknownName;
        const NameId id = (entry & kIdMask) - 1;
        if ((entry & ~kIdMask) == tag && name_of(id) == name) return id;
    }
}

NameId RelationIndex::id_of(const Package& package) const {
    const auto name = package.name_view();
    return name ? find(*name) : kUnknownName;
}

// The view must outlive the index: a key of one of its maps, or a string of owned_.
// Adds the name of the next id unless it is known: an available map entry
// (which takes the next id as it is) or a string that outlives the index (a
// key of one of its maps, or a string of owned_).
NameId RelationIndex::add_name(const std::string& name, const PackageMap::value_type* available) {
    // Most look-ups find their name, and those stay short up to four fifths full.
    if ((size() + 1) * 5 > table_.size() * 4) grow_table();
    if (size() + 1 >= kIdMask) throw std::length_error("too many package names");
    const std::size_t hash = std::hash<std::string_view>{}(name);
    const NameId tag = tag_of(hash);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const NameId entry = table_[slot];
        if (entry == 0) {
            if (available)
                available_.push_back(available);
            else
                names_.push_back(&name);
            table_[slot] = tag | static_cast<NameId>(size());
            return static_cast<NameId>(size() - 1);
        }
        const NameId id = (entry & kIdMask) - 1;
        if ((entry & ~kIdMask) == tag && name_of(id) == name) return id;
    }
}

void RelationIndex::grow_table() {
    MappedVector<NameId> grown(table_.size() * 2, 0);
    const std::size_t mask = grown.size() - 1;
    for (NameId id = 0; id < size(); ++id) {
        const std::size_t hash = std::hash<std::string_view>{}(name_of(id));
        std::size_t slot = hash & mask;
        while (grown[slot] != 0) slot = (slot + 1) & mask;
        grown[slot] = tag_of(hash) | (id + 1);
    }
    table_ = std::move(grown);
}

void RelationIndex::add_available_names() {
    available_.reserve(available_map_->size());
    for (const auto& entry : *available_map_) add_name(entry.first, &entry);
}

void RelationIndex::add_installed_names() {
    for (const auto& entry : *installed_map_) {
        const NameId id = add_name(entry.first);
        if (entry.second) installed_.emplace_back(id, &entry.second);
    }
    std::sort(installed_.begin(), installed_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The virtual names, and what the records provide that the provided map may
// not list (a map made by hand); (name, provider) for every provide of the
// records, sorted.
MappedVector<std::pair<NameId, NameId>> RelationIndex::add_provided_names() {
    for (const auto& entry : *provided_map_) {
        if (entry.first.find('(') == std::string::npos) add_name(entry.first);
    }
    MappedVector<std::pair<NameId, NameId>> provided_by;
    for (NameId provider = 0; provider < available_.size(); ++provider) {
        const auto* record = available(provider);
        const auto provides = record ? (*record)->provides_view() : std::nullopt;
        if (!provides) continue;
        for_each_piece(*provides, [&](std::string_view piece) {
            const std::string_view name = DependencyListParser::split_provided_name(piece).name;
            if (name.empty()) return;
            NameId id = find(name);
            if (id == kUnknownName) id = add_name(owned_.emplace_back(name));
            provided_by.emplace_back(id, provider);
        });
    }
    std::sort(provided_by.begin(), provided_by.end());
    return provided_by;
}

// Most names are neither installed nor provided by an installed package: a
// bit says so without a search.
void RelationIndex::mark_installed_names() {
    const std::size_t words = (size() + 63) / 64;
    installed_records_.assign(words, 0);
    installed_provided_.assign(words, 0);
    for (const auto& [id, record] : installed_) installed_records_[id / 64] |= std::uint64_t{1} << (id % 64);
    for (const NameId id : installed_provides_.ids) installed_provided_[id / 64] |= std::uint64_t{1} << (id % 64);
}

const std::shared_ptr<Package>* RelationIndex::installed(NameId id) const {
    const auto found = std::lower_bound(installed_.begin(), installed_.end(), id,
                                        [](const auto& entry, NameId wanted) { return entry.first < wanted; });
    return found != installed_.end() && found->first == id ? found->second : nullptr;
}

std::span<const NameId> RelationIndex::providers(NameId id) const {
    if (static_cast<std::size_t>(id) + 1 >= provider_begin_.size()) return {};
    return std::span<const NameId>(providers_)
        .subspan(provider_begin_[id], provider_begin_[id + 1] - provider_begin_[id]);
}

std::span<const RelationIndex::InstalledRelation> RelationIndex::range(const Relations& relations, NameId id) const {
    const auto [begin, end] = std::equal_range(relations.ids.begin(), relations.ids.end(), id);
    return std::span<const InstalledRelation>(relations.entries)
        .subspan(static_cast<std::size_t>(begin - relations.ids.begin()), static_cast<std::size_t>(end - begin));
}

// Stable, so that the relations of one name keep the order of the records.
void RelationIndex::Relations::sort_by_id(MappedVector<std::pair<NameId, InstalledRelation>> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ids.reserve(pairs.size());
    entries.reserve(pairs.size());
    for (auto& [id, relation] : pairs) {
        ids.push_back(id);
        entries.push_back(relation);
    }
}

// The relations of installed packages ------------------------------------------

RelationIndex::InstalledRelation RelationIndex::installed_relation(NameId owner,
                                                                   const std::shared_ptr<Package>* package,
                                                                   const DependencyRef& ref) {
    InstalledRelation relation{owner, package, relation_of(ref.equality_operator), false, {}};
    if (ref.required_version && !ref.required_version->empty()) {
        relation.has_version = true;
        relation.version = owned_.emplace_back(*ref.required_version);
    }
    return relation;
}

// What the installed packages provide, what they break or conflict with, and
// their versioned requirements on one name (a newer version of that name may
// no longer fulfil them), each by the name they name.
void RelationIndex::build_installed_relations() {
    MappedVector<std::pair<NameId, InstalledRelation>> provides, breaks, depends;
    std::vector<DependencyRef> group;
    std::deque<std::string> rewritten;
    for (const auto& entry : *installed_map_) {
        if (!entry.second) continue;
        const Package& installed = *entry.second;
        const NameId owner = find(entry.first);
        if (const auto field = installed.provides_view()) {
            for_each_piece(*field, [&](std::string_view piece) {
                const ProvidedName provided = DependencyListParser::split_provided_name(piece);
                if (provided.name.empty()) return;
                NameId id = find(provided.name);
                if (id == kUnknownName) id = add_name(owned_.emplace_back(provided.name));
                InstalledRelation relation{owner, &entry.second, relation_of(provided.equality_operator), true, {}};
                relation.version = owned_.emplace_back(provided.version.value_or(""));
                provides.emplace_back(id, relation);
            });
        }
        for (const auto& field : {installed.breaks_view(), installed.conflicts_view()}) {
            if (!field) continue;
            DependencyListParser::for_each_requirement(*field, group, rewritten, [&](const auto& refs) {
                for (const DependencyRef& ref : refs) {
                    const NameId id = ref.name == entry.first ? kUnknownName : find(ref.name);
                    if (id != kUnknownName) breaks.emplace_back(id, installed_relation(owner, &entry.second, ref));
                }
            });
        }
        for (const auto& field : {installed.pre_depends_view(), installed.depends_view()}) {
            if (!field) continue;
            DependencyListParser::for_each_requirement(*field, group, rewritten, [&](const auto& refs) {
                const DependencyRef& first = refs.front();
                if (relation_of(first.equality_operator) == Relation::NONE || first.name == entry.first) return;
                if (!std::all_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.name == first.name; }))
                    return;
                const NameId id = find(first.name);
                if (id == kUnknownName) return;
                for (const DependencyRef& ref : refs)
                    depends.emplace_back(id, installed_relation(owner, &entry.second, ref));
            });
        }
        rewritten.clear();
    }
    installed_provides_.sort_by_id(std::move(provides));
    installed_breaks_.sort_by_id(std::move(breaks));
    installed_depends_.sort_by_id(std::move(depends));
}

// The providers of each virtual name as the provided map lists them, kept
// only where the record provides the name now, in APT's order: it prefers an
// essential provider, then an important one, then the higher priority; among
// equal ones it takes the one its cache met last, and the map lists them in
// the order the records first mention them.
void RelationIndex::build_providers(const MappedVector<std::pair<NameId, NameId>>& provided_by) {
    MappedVector<std::pair<NameId, NameId>> ordered;                  // (name, provider), each name's in APT's order
    std::vector<std::pair<std::tuple<int, int, int>, NameId>> found;  // with the provider's preference
    for (const auto& [key, list] : *provided_map_) {
        const NameId name = key.find('(') == std::string::npos ? find(key) : kUnknownName;
        if (name == kUnknownName) continue;
        found.clear();
        for_each_piece(list, [&](std::string_view provider_name) {
            const NameId provider = find(provider_name);
            if (available(provider) &&
                std::binary_search(provided_by.begin(), provided_by.end(), std::pair{name, provider}))
                found.emplace_back(std::tuple<int, int, int>{}, provider);
        });
        std::reverse(found.begin(), found.end());
        if (found.size() > 1) {
            for (auto& [preference, provider] : found) preference = provider_preference(**available(provider));
            std::stable_sort(found.begin(), found.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        for (const auto& entry : found) ordered.emplace_back(name, entry.second);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    provider_begin_.assign(size() + 1, 0);
    providers_.reserve(ordered.size());
    std::size_t next = 0;
    for (NameId id = 0; id < size(); ++id) {
        provider_begin_[id] = static_cast<std::uint32_t>(providers_.size());
        for (; next < ordered.size() && ordered[next].first == id; ++next) providers_.push_back(ordered[next].second);
    }
    provider_begin_[size()] = static_cast<std::uint32_t>(providers_.size());
}

void RelationIndex::build_newer_by_source() {
    for (const auto& [name, installed] : installed_) {
        const auto* available = this->available(name);
        if (!available || (*available)->version_view() == (*installed)->version_view()) continue;
        const std::string_view directory = source_directory(**available);
        if (!directory.empty()) newer_by_source_[owned_.emplace_back(directory)].push_back(name);
    }
}

const std::vector<NameId>* RelationIndex::newer_in_directory(std::string_view directory) const {
    if (newer_by_source_.empty()) return nullptr;
    const auto found = newer_by_source_.find(directory);
    return found == newer_by_source_.end() ? nullptr : &found->second;
}

// The parsed relations -----------------------------------------------------------

RelationCache::RelationCache(std::shared_ptr<const RelationIndex> index, std::string native_architecture)
    : index_(std::move(index)), native_architecture_(std::move(native_architecture)) {}

RelationCache::~RelationCache() {
    for (auto& slot : parsed_) delete slot.load();
}

const RecordRelations* RelationCache::cached(NameId id, const Package& package) const {
    if (!index_->is_available_record(id, package)) return nullptr;
    // The slots come with the first walk: a resolver nobody asks costs nothing here.
    std::call_once(parsed_made_, [this] {
        MappedVector<std::atomic<const RecordRelations*>> slots(index_->available_map()->size());
        parsed_.swap(slots);
    });
    std::atomic<const RecordRelations*>& slot = parsed_[id];
    const RecordRelations* known = slot.load(std::memory_order_acquire);
    if (known) return known;
    // Two walks may parse the same record at once; the first to store it wins.
    const RecordRelations* fresh = parse(package).release();
    if (slot.compare_exchange_strong(known, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return known;
}

RelationRef RelationCache::ref_of(const DependencyRef& ref, bool judged) const {
    RelationRef out;
    out.name = ref.name.empty() ? kUnknownName : index_->find(ref.name);
    out.relation = relation_of(ref.equality_operator);
    out.has_version = ref.required_version.has_value();
    out.version = ref.required_version.value_or("");
    // ":any" and ":native" are met by the package of the lists, as is a
    // qualifier that names their architecture.
    if (ref.architecture && !native_architecture_.empty()) {
        const std::string_view architecture = *ref.architecture;
        out.foreign = architecture != "any" && architecture != "native" && architecture != native_architecture_;
    }
    if (!judged) return out;
    if (const auto* available = index_->available(out.name)) {
        out.has_available = true;
        out.available_fulfils = out.fulfilled_by((*available)->version_view());
        out.installed_fulfils = out.fulfilled_by((*available)->installed_version_view());
    }
    if (index_->has_installed_record(out.name)) {
        if (const auto* installed = index_->installed(out.name))
            out.installed_record_fulfils = out.fulfilled_by((*installed)->version_view());
    }
    out.installed_provided = index_->is_installed_provided(out.name);
    out.provided = !index_->providers(out.name).empty();
    return out;
}

std::unique_ptr<RecordRelations> RelationCache::parse(const Package& package) const {
    auto parsed = std::make_unique<RecordRelations>();
    RecordRelations& out = *parsed;
    const std::optional<std::string_view> fields[] = {package.depends_view(),    package.pre_depends_view(),
                                                      package.recommends_view(), package.breaks_view(),
                                                      package.conflicts_view(),  package.provides_view()};
    std::size_t length = 0;
    for (const auto& field : fields) length += field.value_or("").size();
    out.text.reserve(length);  // the views into it must not move
    std::string_view copied[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const std::size_t start = out.text.size();
        out.text += fields[i].value_or("");
        copied[i] = std::string_view(out.text).substr(start);
    }
    out.no_requirements = trim_view(copied[RecordRelations::DEPENDS]).empty() &&
                          trim_view(copied[RecordRelations::PRE_DEPENDS]).empty() &&
                          trim_view(copied[RecordRelations::RECOMMENDS]).empty();
    std::vector<DependencyRef> group;
    std::deque<std::string> rewritten;
    for (std::uint8_t field = 0; field < RecordRelations::FIELD_COUNT; ++field) {
        out.fields[field] = static_cast<std::uint32_t>(out.starts.size());
        if (!fields[field]) continue;
        const bool walked = field < RecordRelations::BREAKS;
        // The pieces that for_each_requirement visits, one by one, for the reports.
        std::vector<std::string_view> pieces;
        if (walked) for_each_piece(copied[field], [&](std::string_view piece) { pieces.push_back(piece); });
        std::size_t piece = 0;
        DependencyListParser::for_each_requirement(copied[field], group, rewritten, [&](const auto& alternatives) {
            out.starts.push_back(static_cast<std::uint32_t>(out.refs.size()));
            for (const DependencyRef& ref : alternatives) out.refs.push_back(ref_of(ref, walked));
            if (walked) out.texts.push_back(pieces[piece++]);
        });
    }
    out.fields[RecordRelations::FIELD_COUNT] = static_cast<std::uint32_t>(out.starts.size());
    out.starts.push_back(static_cast<std::uint32_t>(out.refs.size()));
    for_each_piece(copied[RecordRelations::FIELD_COUNT], [&](std::string_view piece) {
        const ProvidedName provided = DependencyListParser::split_provided_name(piece);
        const NameId name = provided.name.empty() ? kUnknownName : index_->find(provided.name);
        if (name != kUnknownName)
            out.provides.push_back({name, provided.is_versioned(), provided.version.value_or("")});
    });
    out.siblings = index_->newer_in_directory(source_directory(package));
    out.named_by_installed_breaks = !index_->installed_breaks(index_->id_of(package)).empty();
    if (!rewritten.empty()) out.owned = std::make_unique<std::deque<std::string>>(std::move(rewritten));
    return parsed;
}

}  // namespace vexo
