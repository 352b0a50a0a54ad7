// Linked into every test program of this folder: before the first test, the
// process moves into a network namespace of its own. When that fails no test
// runs, so nothing here ever reaches the host's interfaces.
#include <gtest/gtest.h>

#include <exception>

#include "tests/support/privatenetwork.h"

namespace {

class PrivateNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            qtest::EnterPrivateNetwork();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
};

const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

}  // namespace
