// What an image manager needs around it in a test: SDL with a video mode on
// the dummy driver (skin images are converted to the display format) and a
// skin folder with its configuration.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "simpleconfig.h"
#include "testsupport.h"

namespace qtest {

class SkinRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The image folder of the skin: "memload" (loaded at start) or "discload".
    std::string Folder(const std::string& which) const;
    // Writes the skin configuration with these keys and values and loads it.
    Common::SimpleConfig& LoadConfig(const std::map<std::string, std::string>& entries);
    // A configuration binding every identifier to a small memload picture.
    Common::SimpleConfig& LoadPlainSkin();

    TempDir dir;
    std::string base;  // the skin folder as handed to the image manager, with its trailing "/"

private:
    std::unique_ptr<Common::SimpleConfig> config;
};

}  // namespace qtest
