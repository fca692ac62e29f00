/*
 * Checks that the GLib holders release what they own at the right moment: the error holder before
 * it is filled again, the source holder when it goes out of scope.
 */
#include "core/util/glib-holders.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

using namespace vexo;

TEST(GErrorHolder, TakesTheCallsErrorAndFreesAnEarlierOne) {
    GErrorHolder error;
    EXPECT_FALSE(error);
    EXPECT_EQ(error.message("fallback"), "fallback");

    GCharPtr contents;
    gchar* raw = nullptr;
    // GLib expects the error pointer to be null on entry, so out() must clear an earlier error
    // before handing out the address.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/vexo-test", &raw, nullptr, error.out()));
    contents.reset(raw);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error.matches(G_FILE_ERROR, G_FILE_ERROR_NOENT));
    EXPECT_NE(error.message().find("vexo-test"), std::string::npos) << error.message();

    // A second call through the same holder replaces the first error.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/other", &raw, nullptr, error.out()));
    EXPECT_NE(error.message().find("other"), std::string::npos);
    error.reset();
    EXPECT_FALSE(error);
}

TEST(GSourcePtr, DestroyingTheHolderDetachesTheSource) {
    static int calls = 0;
    GMainContext* context = g_main_context_new();
    {
        GSourcePtr source(g_idle_source_new());
        g_source_set_callback(
            source.get(),
            [](gpointer) -> gboolean {
                ++calls;
                // The callback asks to be kept, so only the holder's destruction can end the
                // calls.
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
        g_source_attach(source.get(), context);
        g_main_context_iteration(context, FALSE);
        EXPECT_EQ(calls, 1);
    }
    EXPECT_FALSE(g_main_context_iteration(context, FALSE));
    EXPECT_EQ(calls, 1);
    g_main_context_unref(context);
}
