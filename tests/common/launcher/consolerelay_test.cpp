#include "common/launcher/consolerelay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

// The application's end of a pipe, the relay on its own thread, and the
// console's end of another pipe, which the test reads.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        int app[2], console[2];
        ASSERT_EQ(pipe2(app, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
        appEnd_ = app[1];
        consoleEnd_ = console[0];
        relay_ = std::thread([from = app[0], to = console[1]] {
            launcher::RelayConsole(from, to);
            close(from);
            close(to);
        });
    }
    void TearDown() override {
        CloseApplication();
        if (relay_.joinable()) relay_.join();
        if (consoleEnd_ >= 0) close(consoleEnd_);
    }

    void Write(const std::string& text) {
        ASSERT_EQ(write(appEnd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseApplication() {
        if (appEnd_ >= 0) close(appEnd_);
        appEnd_ = -1;
    }

    // What the console has received, read until it holds `size` bytes, it
    // ends, or only a fault would keep it waiting.
    std::string Received(size_t size) {
        const auto end = std::chrono::steady_clock::now() + qtest::kFaultPatience;
        char chunk[4096];
        while (received_.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            struct pollfd ready = {consoleEnd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = read(consoleEnd_, chunk, sizeof chunk);
            if (n <= 0) break;
            received_.append(chunk, static_cast<size_t>(n));
        }
        return received_;
    }

private:
    int appEnd_ = -1;
    int consoleEnd_ = -1;
    std::thread relay_;
    std::string received_;
};

// Lines written one write each, as the logger writes them, many within one
// of the relay's pauses, some longer than a pipe holds, then a last line
// without its end: all of it arrives, byte for byte and in order.
TEST_F(Relay, ABurstOfLinesAndAPartialLastLineArriveWholeAndInOrder) {
    std::vector<std::string> writes;
    for (int i = 0; i < 5000; ++i)
        writes.push_back("\x1b[35mline " + std::to_string(i) + ' ' +
                         std::string(i % 700 == 0 ? 70000 : i % 97, static_cast<char>('a' + i % 26)) +
                         "\x1b[0m\n");
    writes.push_back("the last line, without its end");
    std::string written;
    for (const std::string& text : writes) written += text;
    std::thread application([&] {
        for (const std::string& text : writes) Write(text);
        CloseApplication();
    });
    const std::string received = Received(written.size() + 1);  // until the console ends
    application.join();
    EXPECT_EQ(received.size(), written.size());
    EXPECT_TRUE(received == written)
        << "the first difference at byte "
        << std::mismatch(received.begin(), received.end(), written.begin(), written.end()).first -
               received.begin();
}

// A line written alone, while the application goes on running, reaches the
// console without waiting for more lines or for the application's end; so
// does one after the relay has paused.
TEST_F(Relay, ALineWrittenAloneReachesTheConsoleAtOnce) {
    const std::string first = "Front panel shown\n";
    Write(first);
    ASSERT_EQ(Received(first.size()), first);
    const std::string second = "a partial line alone";
    Write(second);
    EXPECT_EQ(Received(first.size() + second.size()), first + second);
}

}  // namespace
