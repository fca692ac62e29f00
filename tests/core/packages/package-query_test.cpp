/*
 * Checks cursor paging, name lookup and kept views over package records built in memory. Small
 * helpers turn results back into integers or strings, so an expectation reads as a run of
 * positions or names. In the query tests the cursor is shared state that set_index, next, previous
 * and find_starts_with move, so each expectation depends on the calls before it. The view tests
 * hand PackageViews a key, a generation and a function that supplies the records; one compares its
 * pages with those of PackageQuery::page over the same records, the other counts how often that
 * function runs.
 */
#include "core/packages/package-query.hpp"

#include <gtest/gtest.h>

using namespace vexo;

namespace {

std::shared_ptr<Package> named(const std::string& name) {
    auto record = std::make_shared<Package>();
    record->set_name(name);
    return record;
}

// Fifty records p00 ... p49, handed over out of order.
PackageQuery::PackageList fifty() {
    PackageQuery::PackageList records;
    for (int i = 49; i >= 0; --i) {
        char name[8];
        // The two-digit padding makes byte order equal number order, which the range expectations
        // rely on: unpadded, p10 would sort before p2. The text takes four bytes with its
        // terminator, so it fits the buffer.
        std::snprintf(name, sizeof name, "p%02d", i);
        records.push_back(named(name));
    }
    return records;
}

// Drops the leading letter and parses the rest as decimal, so p07 becomes 7. It suits records from
// fifty(); a name without digits after its first letter makes std::stoi throw.
std::vector<int> positions(const PackageQuery::PackageList& records) {
    std::vector<int> result;
    for (const auto& record : records) result.push_back(std::stoi(record->get_name()->substr(1)));
    return result;
}

// The direction comes from comparing the ends: range(5, 0) counts down from 5 to 0. Both ends are
// included, so the result holds at least one number.
std::vector<int> range(int from, int to) {  // inclusive, either direction
    std::vector<int> result;
    for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) result.push_back(i);
    return result;
}

std::vector<std::string> names(const PackageQuery::PackageList& records) {
    std::vector<std::string> result;
    for (const auto& record : records) result.push_back(record->get_name().value_or("<none>"));
    return result;
}

}  // namespace

TEST(PackageQuery, NextPagesForward) {
    const auto input = fifty();
    auto query = PackageQuery::package_list(input, PackageQueryType::SOME);
    EXPECT_EQ(input.front()->get_name(), "p49");  // the caller's list is not sorted
    query->set_index(0);
    // The count is the distance to the last record, not the number of records: next(20) from 0
    // gives 0 to 20, which is 21 records, and leaves the cursor on 21, the first one not yet
    // given.
    EXPECT_EQ(positions(query->next(20)), range(0, 20));
    EXPECT_EQ(query->get_index(), 21);
    EXPECT_EQ(positions(query->next(20)), range(21, 41));
    // The last page is cut at record 49, and the cursor stops at 50, the size of the list. From
    // there a further call gives nothing and leaves the cursor alone.
    EXPECT_EQ(positions(query->next(20)), range(42, 49));
    EXPECT_EQ(query->get_index(), 50);
    EXPECT_TRUE(query->next(20).empty());
    EXPECT_EQ(query->get_index(), 50);
}

TEST(PackageQuery, PreviousPagesBackward) {
    auto query = PackageQuery::package_list(fifty(), PackageQueryType::SOME);
    query->set_index(21);
    // Records come back in descending order, starting with the one under the cursor: 21 down to 1
    // is again 21 records, with the cursor left on 0.
    EXPECT_EQ(positions(query->previous(20)), range(21, 1));
    EXPECT_EQ(query->get_index(), 0);
    EXPECT_TRUE(query->previous(20).empty());

    query->set_index(5);
    EXPECT_EQ(positions(query->previous(20)), range(5, 0));
    // A page that reaches record 0 leaves the cursor at -1, one before the start.
    EXPECT_EQ(query->get_index(), -1);
}

TEST(PackageQuery, CursorOutsideTheListStartsAtTheNearestRecord) {
    struct Case {
        const char* what;
        int cursor;
        bool forward;
        std::vector<int> expected;
        int cursor_after;
    };
    // Each count is 2, so a full page has three records. Going back from 50 or 80 starts at 49,
    // gives 49, 48, 47 and leaves 46. Going forward from -30 starts at 0 and leaves 3. Starting
    // from 51 differs from starting at 50: it gives record 49 again, where 50 gives an empty page.
    const Case cases[] = {
        {"previous at the end", 50, false, range(49, 47), 46},
        {"previous past the end", 80, false, range(49, 47), 46},
        {"previous at -1", -1, false, {0}, -1},
        {"next at -1", -1, true, range(0, 2), 3},
        {"next far before the start", -30, true, range(0, 2), 3},
        {"next past the end", 51, true, {49}, 50},
    };
    for (const auto& c : cases) {
        // A new query for each case, because the paging call moves the cursor.
        auto query = PackageQuery::package_list(fifty(), PackageQueryType::SOME);
        query->set_index(c.cursor);
        const auto page = c.forward ? query->next(2) : query->previous(2);
        EXPECT_EQ(positions(page), c.expected) << c.what;
        EXPECT_EQ(query->get_index(), c.cursor_after) << c.what;
    }
}

TEST(PackageQuery, CountsOfMinusOneZeroAndBelow) {
    auto query = PackageQuery::package_list(fifty(), PackageQueryType::SOME);
    query->set_index(45);
    // A count of -1 runs to the end of the list in the direction of travel, so from 45 it gives
    // the five records 45 to 49.
    EXPECT_EQ(positions(query->next(-1)), range(45, 49));
    query->set_index(3);
    // Since counts are inclusive, 0 still gives the record under the cursor and moves one on, from
    // 3 to 4. A count below -1 gives nothing and moves nothing, so the later previous(-1) starts
    // from 4.
    EXPECT_EQ(positions(query->next(0)), std::vector<int>{3});
    EXPECT_EQ(query->get_index(), 4);
    EXPECT_TRUE(query->next(-2).empty());
    EXPECT_EQ(query->get_index(), 4);
    EXPECT_EQ(positions(query->previous(-1)), range(4, 0));
}

TEST(PackageQuery, UnsetCursorAndEmptyListsGiveNothing) {
    auto query = PackageQuery::package_list(fifty(), PackageQueryType::SOME);
    EXPECT_TRUE(query->next(20).empty());
    EXPECT_TRUE(query->previous(20).empty());
    // Paging with no cursor set does not set one either; get_index still holds no value.
    EXPECT_FALSE(query->get_index());

    auto empty = PackageQuery::package_list({}, PackageQueryType::SOME);
    for (const int cursor : {-1, 0, 1}) {
        empty->set_index(cursor);
        EXPECT_TRUE(empty->next(20).empty());
        EXPECT_TRUE(empty->previous(20).empty());
    }
    EXPECT_EQ(empty->find_index("a"), -1);
    EXPECT_TRUE(empty->find_starts_with("a", 3).empty());
    // A default-constructed query has been given neither a list nor a map, and it has to answer
    // like an empty one.
    PackageQuery bare;
    EXPECT_TRUE(bare.next(1).empty());
    EXPECT_EQ(bare.find_package("a"), nullptr);
}

TEST(PackageQuery, FindsByPrefix) {
    const PackageQuery::PackageList records = {named("bash"), named("aptitude"), named("apt-utils"), named("apt")};
    auto query = PackageQuery::package_list(records, PackageQueryType::SOME);
    EXPECT_EQ(names(query->get_current_package_list()),
              (std::vector<std::string>{"apt", "apt-utils", "aptitude", "bash"}));
    // find_index gives the first position whose name begins with the text, or -1 if none does.
    // "apti" passes over apt and apt-utils to reach 2, "bashx" is longer than any match, and the
    // empty text fits the first record.
    const std::pair<const char*, int> cases[] = {
        {"apt", 0}, {"apt-u", 1}, {"apti", 2}, {"b", 3}, {"bash", 3}, {"c", -1}, {"bashx", -1}, {"", 0}, {"a", 0},
    };
    for (const auto& [text, position] : cases) EXPECT_EQ(query->find_index(text), position) << text;

    // The count is inclusive here too, so 1 gives two records. The cursor ends just past the last
    // one given, at 2; a search that finds nothing leaves it where it was.
    EXPECT_EQ(names(query->find_starts_with("apt", 1)), (std::vector<std::string>{"apt", "apt-utils"}));
    EXPECT_EQ(query->get_index(), 2);
    EXPECT_EQ(names(query->find_starts_with("apt", 5)), (std::vector<std::string>{"apt", "apt-utils", "aptitude"}));
    EXPECT_EQ(query->get_index(), 3);
    EXPECT_TRUE(query->find_starts_with("zsh", 5).empty());
    EXPECT_EQ(query->get_index(), 3);
    // -1 counts from the cursor (3): 4 - 3 + 1 = 2, so up to three records.
    EXPECT_EQ(names(query->find_starts_with("apt", -1)), (std::vector<std::string>{"apt", "apt-utils", "aptitude"}));
}

TEST(PackageQuery, ListAndMapQueriesFindDifferently) {
    auto map = std::make_shared<PackageMap>();
    for (const char* name : {"apt", "apt-utils", "aptitude", "bash"}) map->emplace(name, named(name));
    auto map_query = PackageQuery::package_map(map, PackageQueryType::ALL);
    PackageQuery::PackageList records;
    // The list holds the same records as the map, so any difference in the answers below comes
    // from the kind of query.
    for (const auto& entry : *map) records.push_back(entry.second);
    auto list_query = PackageQuery::package_list(records, PackageQueryType::SOME);

    EXPECT_EQ(map_query->get_query_type(), PackageQueryType::ALL);
    EXPECT_EQ(map_query->get_current_package_map(), map);
    EXPECT_EQ(list_query->get_current_package_map(), nullptr);
    EXPECT_EQ(names(map_query->get_current_package_list()), names(list_query->get_current_package_list()));

    // A list query accepts a prefix, so "apt-" finds apt-utils. A map query needs the full name
    // and gives null for the same text, though its find_index still works by prefix.
    EXPECT_EQ(list_query->find_package("apt-")->get_name(), "apt-utils");
    EXPECT_EQ(map_query->find_package("apt-"), nullptr);
    EXPECT_EQ(map_query->find_package("apt-utils"), map->at("apt-utils"));
    EXPECT_EQ(map_query->find_index("apti"), 2);
}

TEST(PackageQuery, NamesAreOrderedByBytes) {
    const PackageQuery::PackageList records = {named("libc6"), named("Zope"), named("lib32gcc1"), named("a")};
    auto query = PackageQuery::package_list(records, PackageQueryType::SOME);
    // Capitals come before small letters in byte order, and digits before both: Z (0x5A) precedes
    // a (0x61), and lib32gcc1 precedes libc6 because 3 (0x33) is below c (0x63).
    EXPECT_EQ(names(query->get_current_package_list()), (std::vector<std::string>{"Zope", "a", "lib32gcc1", "libc6"}));
}

namespace {

std::shared_ptr<Package> described(const std::string& name, const std::string& size, const std::string& section,
                                   const std::string& description) {
    auto record = named(name);
    record->set_size(size);
    record->set_section(section);
    record->set_description(description);
    return record;
}

// Sizes 90 and 30 and the sections libs and editors each occur twice, so sorting by size or
// section has ties to settle. The libzip record has zlib in its description but not in its name,
// which separates the two kinds of search.
PackageQuery::PackageList catalogue() {
    return {described("zlib1g", "90", "libs", "compression library"),
            described("editor", "30", "editors", "a text editor"),
            described("libzip", "20", "libs", "zip archives, uses zlib"),
            described("mailer", "10", "mail", "mail client"),
            described("zlib-dev", "90", "libdevel", "zlib headers"),
            described("viewer", "30", "editors", "a viewer")};
}

}  // namespace

// Every request gives from the kept view what a page of the whole list gives,
// whichever order, search, direction and position it asks.
TEST(PackageViews, PagesMatchPagesOfTheWholeList) {
    const auto records = catalogue();
    PackageViews views;
    std::vector<PackagePageRequest> requests;
    for (const char* search : {"", "zlib", "LIB zip", "a"}) {
        for (bool in_descriptions : {false, true}) {
            for (PackageSort sort : {PackageSort::NAME, PackageSort::SIZE, PackageSort::SECTION}) {
                for (bool descending : {false, true}) {
                    // With pages of two over six records, offset 5 can leave a single record and
                    // 40 lies past the end, so the reported offset is compared as well as the
                    // names.
                    for (std::size_t offset : {0, 2, 5, 40}) {
                        for (const char* letter : {"", "m", "zz"}) {
                            requests.push_back({search, in_descriptions, sort, descending, offset, 2, letter});
                        }
                    }
                }
            }
        }
    }
    for (const auto& request : requests) {
        const std::string what = "search '" + request.search + "' in " + (request.in_descriptions ? "d" : "n") +
                                 " sort " + std::to_string(static_cast<int>(request.sort)) +
                                 (request.descending ? " desc" : " asc") + " offset " + std::to_string(request.offset) +
                                 " letter '" + request.letter + "'";
        const PackagePage whole = PackageQuery::page(records, request);
        // The key and generation stay the same for all requests, so a view kept for one request
        // may serve later ones and must not carry over anything from a different search or order.
        const PackagePage kept = views.page(
            "all", 1, [&] { return records; }, request);
        EXPECT_EQ(names(kept.packages), names(whole.packages)) << what;
        EXPECT_EQ(kept.total, whole.total) << what;
        EXPECT_EQ(kept.offset, whole.offset) << what;
    }
    // A name search ranks the name itself first, then names that begin with the word.
    const PackagePage ranked =
        views.page("all", 1, [&] { return records; }, {"zlib", false, PackageSort::NAME, false, 0, 20, ""});
    // The libzip record is absent because descriptions are not searched here. Both remaining names
    // begin with the word, and '-' (0x2D) sorts before '1' (0x31).
    EXPECT_EQ(names(ranked.packages), (std::vector<std::string>{"zlib-dev", "zlib1g"}));
}

TEST(PackageViews, AViewIsBuiltOnceUntilTheGenerationChanges) {
    auto records = catalogue();
    int built = 0;
    // Captures the records by reference, so a record added later appears in the next build. The
    // counter shows whether a call built a view or reused one.
    const auto source = [&] {
        ++built;
        return records;
    };
    PackageViews views(2);
    const PackagePageRequest by_name{"", false, PackageSort::NAME, false, 0, 2, ""};
    PackagePageRequest next = by_name;
    next.offset = 2;
    views.page("all", 5, source, by_name);
    views.page("all", 5, source, next);
    next.descending = true;
    views.page("all", 5, source, next);
    EXPECT_EQ(built, 1) << "pages and both directions of one order share a view";

    // A new generation builds from the new records.
    records.push_back(named("aardvark"));
    EXPECT_EQ(names(views.page("all", 6, source, by_name).packages), (std::vector<std::string>{"aardvark", "editor"}));
    EXPECT_EQ(built, 2);
    // A request that read the older generation is answered but its view is not kept.
    views.page("all", 5, source, by_name);
    views.page("all", 6, source, by_name);
    // Of the two calls above, only the one for generation 5 built. The view of generation 6 was
    // still there for the second, so the older request had not replaced it.
    EXPECT_EQ(built, 3);

    // Beyond the capacity the least recently used view goes.
    views.page("other", 6, source, by_name);
    views.page("all", 6, source, by_name);
    views.page("third", 6, source, by_name);
    EXPECT_EQ(views.size(), 2u);
    // With room for two views, "other" is the fourth build and "third" the fifth. The use of "all"
    // between them makes "other" the older one, so that is the view dropped.
    EXPECT_EQ(built, 5);
    views.page("all", 6, source, by_name);
    EXPECT_EQ(built, 5) << "the view used last stayed";
    views.page("other", 6, source, by_name);
    EXPECT_EQ(built, 6) << "the view used least recently went";
}
