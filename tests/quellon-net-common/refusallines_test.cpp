#include <gtest/gtest.h>

#include <string>

#include "quellon-net-common/engine/guardtools.h"
#include "tests/support/logcapture.h"

namespace {

// Two places that refuse through one guard's lines, as the guards do.
void RefuseTheRequest(qnet::guard::RefusalLines& lines) {
    lines.Refused("request", [](auto& line) { line << "refused a request"; });
}
void RefuseTheAnswer(qnet::guard::RefusalLines& lines) {
    lines.Refused("answer", [](auto& line) { line << "refused an answer"; });
}

// Each line names the place that refused, not the helper that writes it:
// with a guard's many refusals under one source name, the function tells
// them apart in the log.
TEST(RefusalLinesTest, EachLineNamesThePlaceThatRefused) {
    qtest::LogCapture log;
    qnet::guard::RefusalLines lines("someguard.cpp");
    RefuseTheRequest(lines);
    RefuseTheAnswer(lines);
    RefuseTheAnswer(lines);  // within the interval: counted, not logged
    const auto written = log.Lines();
    ASSERT_EQ(2u, written.size()) << log.Text();
    EXPECT_EQ("someguard.cpp", written[0].file);
    EXPECT_EQ("RefuseTheRequest", written[0].function);
    EXPECT_EQ("UPnP: refused a request", written[0].text);
    EXPECT_EQ("RefuseTheAnswer", written[1].function);
    EXPECT_EQ("UPnP: refused an answer", written[1].text);
    // The line number is the call's, so two calls in one function differ too.
    EXPECT_EQ(std::string::npos, log.Text().find("Refused()")) << log.Text();
}

}  // namespace
