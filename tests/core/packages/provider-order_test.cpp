/*
 * Checks that the providers listed for a virtual name are reordered by where each provider's name
 * is first mentioned in the records. Helpers build records from key and value pairs and collect
 * the provided map in plain reading order; order_providers_by_first_mention then rearranges the
 * comma-joined lists in place. The first test compares the result with lists written by hand. The
 * second generates many records, works out the expected order with a separate, simple reader and
 * compares it for several thread counts.
 */
#include "core/packages/provider-order.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace vexo;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sets the fields in the order given, which lets a case put them in a different order from the one
// in which they are to be read.
std::shared_ptr<Package> record(const Fields& fields) {
    PackageBuilder builder;
    for (const auto& [key, value] : fields) builder.set_value(key, value);
    return builder.build();
}

// The provided map of the records, each name's providers in reading order.
ProvidedMap provided_of(const std::vector<std::shared_ptr<Package>>& records) {
    ProvidedMap provided;
    for (const auto& package : records) {
        const auto provides = package->get_provides();
        if (!provides) continue;
        const std::string name = *package->get_name();
        size_t start = 0;
        while (start <= provides->size()) {
            size_t end = provides->find(',', start);
            if (end == std::string::npos) end = provides->size();
            std::string piece = provides->substr(start, end - start);
            // Leading blanks go first, then everything from the next blank on, so " virt (= 1.0)"
            // becomes "virt". Without the first step the cut would fall at the leading blank and
            // leave an empty name.
            piece.erase(0, piece.find_first_not_of(' '));
            piece = piece.substr(0, piece.find(' '));
            auto [entry, added] = provided.try_emplace(piece, name);
            // Commas around both the list and the name make this a match on whole names: p-a is
            // not found in ",p-ab,". A record that provides the same name twice is thus listed
            // once.
            if (!added && ("," + entry->second + ",").find("," + name + ",") == std::string::npos)
                entry->second += "," + name;
            start = end + 1;
        }
    }
    return provided;
}

// The first mentions as written out plainly: the record's name, then each
// alternative's name in the relation fields, in the order APT reads them.
std::vector<std::string> mentions_in_order(const std::vector<std::shared_ptr<Package>>& records) {
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
    // The set decides whether a name is new and the vector keeps the order, so later mentions do
    // not change a name's place.
    auto mention = [&](const std::string& name) {
        if (!name.empty() && seen.insert(name).second) order.push_back(name);
    };
    for (const auto& package : records) {
        mention(*package->get_name());
        for (const char* key :
             {"Pre-Depends", "Depends", "Conflicts", "Breaks", "Recommends", "Suggests", "Provides"}) {
            const auto value = package->get_value(key);
            if (!value) continue;
            std::string name;
            bool in_name = true;
            // The added comma ends the last name, which would otherwise still be pending when the
            // value runs out.
            for (const char c : *value + ",") {
                if (c == ',' || c == '|') {
                    mention(name);
                    name.clear();
                    in_name = true;
                } else if (std::string(" \t\n(:[<").find(c) != std::string::npos) {
                    // A blank before the name is skipped, while one after it closes the name until
                    // the next comma or bar. In "p-ab (>= p-b), p-a" the text in brackets is
                    // therefore ignored and the mentions are p-ab and p-a.
                    if (!name.empty()) in_name = false;
                } else if (in_name) {
                    name += c;
                }
            }
        }
    }
    return order;
}

}  // namespace

// Each case: the records in reading order and the providers of "virt" as
// they are to be listed.
TEST(ProviderOrderTest, ListsFollowTheFirstMentionOfEachProvider) {
    const struct {
        const char* what;
        std::vector<Fields> records;
        std::string expected;
    } cases[] = {
        {"own records only: reading order",
         {{{"Package", "p-b"}, {"Provides", "virt"}}, {{"Package", "p-a"}, {"Provides", "virt"}}},
         "p-b,p-a"},
        {"a mention before the provider's own record counts",
         {{{"Package", "user"}, {"Depends", "p-a"}},
          {{"Package", "p-b"}, {"Provides", "virt"}},
          {{"Package", "p-a"}, {"Provides", "virt (= 1.0)"}}},
         "p-a,p-b"},
        {"versions, architectures, restrictions and alternatives end the names",
         {{{"Package", "user"},
           {"Depends", "libc6 (>= 2.36) [amd64], p-c:any | p-b <!nocheck>,\n p-x (<< 2)"},
           {"Recommends", "p-a"}},
          {{"Package", "p-a"}, {"Provides", "virt"}},
          {{"Package", "p-b"}, {"Provides", "virt"}},
          {{"Package", "p-c"}, {"Provides", "virt"}},
          {{"Package", "p-d"}, {"Provides", "virt"}}},
         "p-c,p-b,p-a,p-d"},
        {"a record's fields in the order APT reads them, whatever their order in the stanza",
         {{{"Package", "user"}, {"Suggests", "p-a"}, {"Breaks", "p-b"}, {"Depends", "p-c"}, {"Pre-Depends", "p-d"}},
          {{"Package", "p-a"}, {"Provides", "virt"}},
          {{"Package", "p-b"}, {"Provides", "virt"}},
          {{"Package", "p-c"}, {"Provides", "virt"}},
          {{"Package", "p-d"}, {"Provides", "virt"}}},
         "p-d,p-c,p-b,p-a"},
        {"a name inside a version or a longer name is no mention of it",
         {{{"Package", "user"}, {"Depends", "p-ab (>= p-b), p-a"}},
          {{"Package", "p-b"}, {"Provides", "virt"}},
          {{"Package", "p-a"}, {"Provides", "virt"}}},
         "p-a,p-b"},
        {"the Provides of an earlier record mention names too",
         {{{"Package", "early"}, {"Provides", "p-b, other"}},
          {{"Package", "p-a"}, {"Provides", "virt"}},
          {{"Package", "p-b"}, {"Provides", "virt"}}},
         "p-b,p-a"},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<Package>> records;
        for (const auto& fields : c.records) records.push_back(record(fields));
        // Starts in reading order, which differs from the expected list in most cases. In the one
        // with alternatives it is p-a,p-b,p-c,p-d; Depends mentions p-c and then p-b, Recommends
        // adds p-a, and p-d is first met at its own record, giving p-c,p-b,p-a,p-d.
        ProvidedMap provided = provided_of(records);
        order_providers_by_first_mention(provided, records);
        EXPECT_EQ(provided.at("virt"), c.expected) << c.what;
    }
}

// Many records read in runs on several threads rank as one reading in order
// does, and as the plain reading above.
TEST(ProviderOrderTest, RunsOnSeveralThreadsRankAsOneReading) {
    std::vector<std::shared_ptr<Package>> records;
    unsigned seed = 12345;
    // A small generator with a fixed seed, so a failure can be repeated. Unsigned arithmetic wraps
    // by definition, and the shift discards the low bits, which repeat soonest in a generator of
    // this kind. The bound must not be zero.
    auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    const unsigned count = 30000;
    auto name_of = [](unsigned i) { return "n" + std::to_string(i); };
    const char* const tails[] = {"", " (>= 1.0)", ":any", " [amd64]", " <!nocheck>", "\t(= 2)"};
    for (unsigned i = 0; i < count; ++i) {
        Fields fields = {{"Package", name_of(i)}};
        std::string depends;
        // Gives zero to three dependencies. Their names are drawn from the whole range, so a
        // record can mention a provider whose own record comes much later, and that moves the
        // provider forward in its list.
        for (unsigned k = next(4); k > 0; --k) {
            if (!depends.empty()) depends += next(3) == 0 ? " | " : ", ";
            depends += name_of(next(count)) + tails[next(6)];
        }
        if (!depends.empty()) fields.emplace_back(next(2) ? "Depends" : "Recommends", depends);
        // About one record in five provides one of 40 names, so each list gets roughly 150
        // providers to put in order.
        if (next(5) == 0) fields.emplace_back("Provides", "virt-" + std::to_string(next(40)));
        records.push_back(record(fields));
    }
    const ProvidedMap unordered = provided_of(records);

    const auto plain = mentions_in_order(records);
    std::unordered_map<std::string, size_t> plain_rank;
    // The position in the mention order serves as the rank, so a lower number means an earlier
    // first mention.
    for (size_t i = 0; i < plain.size(); ++i) plain_rank.emplace(plain[i], i);
    ProvidedMap expected = unordered;
    for (auto& [name, providers] : expected) {
        std::vector<std::string> names;
        size_t start = 0;
        while (start <= providers.size()) {
            size_t end = providers.find(',', start);
            if (end == std::string::npos) end = providers.size();
            names.push_back(providers.substr(start, end - start));
            start = end + 1;
        }
        // The lookup with at() finds every provider, because each one is a record's own name and
        // that counts as a mention. Ranks are distinct, so different names do not tie.
        std::stable_sort(names.begin(), names.end(),
                         [&](const auto& a, const auto& b) { return plain_rank.at(a) < plain_rank.at(b); });
        providers.clear();
        for (const auto& provider : names) providers += (providers.empty() ? "" : ",") + provider;
    }
    // If the generated lists were already in mention order, a function that changed nothing would
    // pass the comparisons below.
    ASSERT_NE(expected, unordered);

    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        // Each thread count starts from a fresh copy, because the call reorders the map in place
        // and a list already sorted would hide a wrong result.
        ProvidedMap provided = unordered;
        order_providers_by_first_mention(provided, records, threads);
        EXPECT_EQ(provided, expected) << threads << " threads";
    }
}
