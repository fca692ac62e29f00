#include "core/packages/provided-map-builder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace vexo;

namespace {

std::shared_ptr<Package> record(const std::string& name, const std::string& provides) {
    PackageBuilder builder;
    builder.set_value("Package", name);
    builder.set_value("Provides", provides);
    return builder.build();
}

// Records whose provides repeat across records and within one, come with and
// without versions, with empty pieces, and give one name thousands of
// providers (which the builder checks through a set).
std::vector<std::shared_ptr<Package>> records_to_add() {
    std::vector<std::shared_ptr<Package>> records;
    for (int i = 0; i < 6000; ++i) {
        const std::string name = "provider-with-a-long-name-" + std::to_string(i % 4500);
        std::string provides = "virt-" + std::to_string(i % 37) + ", librust-x-" + std::to_string(i % 300) +
                               "+default-dev (= 1." + std::to_string(i) + ")";
        if (i % 3 == 0) provides += ", everyone";
        if (i % 7 == 0) provides += ", , virt-" + std::to_string(i % 37) + " (= 2)";
        if (i % 11 == 0) provides += ",  own-" + std::to_string(i) + " ";
        records.push_back(record(name, provides));
    }
    return records;
}

std::set<std::string> keys_of_lists(const ProvidedMap& map, const std::vector<std::string*>& lists) {
    const std::set<const std::string*> addresses(lists.begin(), lists.end());
    std::set<std::string> keys;
    for (const auto& [key, providers] : map) {
        if (addresses.count(&providers)) keys.insert(key);
    }
    return keys;
}

}  // namespace

// However many threads share the names, the map is the one of one thread.
TEST(ProvidedMapBuilderTest, SharesOnThreadsGiveTheMapOfOneThread) {
    const auto records = records_to_add();
    ProvidedMap one_thread;
    std::set<std::string> one_thread_several;
    {
        ProvidedMapBuilder builder(one_thread);
        for (const auto& package : records) builder.add(package);
        builder.finish();
        one_thread_several = keys_of_lists(one_thread, builder.lists_with_several());
    }
    ASSERT_GT(one_thread.at("everyone").size(), 4096u);
    EXPECT_EQ(one_thread.at("virt-0").substr(0, 56), "provider-with-a-long-name-0,provider-with-a-long-name-37");
    EXPECT_EQ(one_thread.count(""), 0u);
    EXPECT_EQ(one_thread.at("own-11"), "provider-with-a-long-name-11");
    EXPECT_TRUE(one_thread_several.count("everyone"));
    EXPECT_FALSE(one_thread_several.count("own-11"));

    for (const unsigned threads : {1u, 2u, 3u, 5u}) {
        ProvidedMap map;
        ProvidedMapBuilder builder(map);
        builder.start_threads(threads);
        for (const auto& package : records) builder.add(package);
        builder.finish();
        EXPECT_EQ(map, one_thread) << threads << " threads";
        EXPECT_EQ(keys_of_lists(map, builder.lists_with_several()), one_thread_several) << threads << " threads";
    }
}

// A map that holds names already is added to on the calling thread, and a
// builder let go before it finished leaves its target as it was.
TEST(ProvidedMapBuilderTest, AFilledTargetOrAnUnfinishedBuildKeepWhatIsThere) {
    ProvidedMap filled = {{"virt-0", "earlier"}};
    {
        ProvidedMapBuilder builder(filled);
        builder.start_threads(3);
        builder.add(record("later", "virt-0, virt-1"));
        builder.finish();
    }
    EXPECT_EQ(filled, (ProvidedMap{{"virt-0", "earlier,later"}, {"virt-1", "later"}}));

    ProvidedMap untouched;
    {
        ProvidedMapBuilder builder(untouched);
        builder.start_threads(2);
        for (const auto& package : records_to_add()) builder.add(package);
    }
    EXPECT_TRUE(untouched.empty());
}
