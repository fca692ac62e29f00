/*
 * Checks where log lines go: to the console stream they name, or into the innermost capture alive
 * at that time. A capture takes effect when it is constructed and gives way to the previous target
 * when destroyed, so scopes decide the routing. The level filter applies to captured lines too.
 */
#include "core/util/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vexo;

TEST(Log, CaptureKeepsTextLevelAndStreamInOrder) {
    LogCapture capture;
    log_message(LogLevel::INFO, "[Server] Using port %d\n", 8080);
    log_message(LogLevel::ERROR, "Error : %s", "no line feed");
    log_message(LogStream::STANDARD_ERROR, LogLevel::ERROR, "error: %s\n", "bad option");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[Server] Using port 8080\n");
    EXPECT_EQ(lines[0].level, LogLevel::INFO);
    EXPECT_EQ(lines[1].text, "Error : no line feed");
    EXPECT_EQ(lines[2].stream, LogStream::STANDARD_ERROR);
    // The pieces are joined as they were logged; no line feed is added after the second one.
    EXPECT_EQ(capture.text(), "[Server] Using port 8080\nError : no line feederror: bad option\n");
}

TEST(Log, ConsoleLinesGoToTheirStreamAndNestedCapturesRestore) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_message(LogLevel::INFO, "out %d\n", 1);
    {
        LogCapture outer;
        {
            LogCapture inner;
            log_message(LogLevel::INFO, "inner\n");
            EXPECT_EQ(inner.text(), "inner\n");
        }
        log_message(LogLevel::INFO, "outer\n");
        EXPECT_EQ(outer.text(), "outer\n");
    }
    // Both captures are gone here, so the line reaches the console again. Neither "inner" nor
    // "outer" may appear in the console text below.
    log_message(LogStream::STANDARD_ERROR, LogLevel::ERROR, "err %s\n", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err x\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out 1\n");
}

TEST(Log, LevelDropsLowerLines) {
    LogCapture capture;
    set_log_level(LogLevel::WARNING);
    log_message(LogLevel::DEBUG, "dropped\n");
    log_message(LogLevel::INFO, "dropped\n");
    log_message(LogLevel::WARNING, "kept\n");
    log_message(LogLevel::ERROR, "kept too\n");
    // The level outlives the capture, so it is lowered again here, which also keeps later tests
    // from losing lines.
    set_log_level(LogLevel::DEBUG);
    log_message(LogLevel::DEBUG, "again\n");
    EXPECT_EQ(capture.text(), "kept\nkept too\nagain\n");
}

TEST(Log, LinesOfManyThreadsStayWhole) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log_message(LogLevel::INFO, "thread %d line %d\n", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 800u);
    // The next number expected from each thread. Threads may interleave freely, but the lines of
    // one thread must count up from 0 without gaps.
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "thread %d line %d\n", &t, &i), 2) << line.text;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    }
}
