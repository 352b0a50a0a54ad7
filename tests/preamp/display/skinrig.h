// The display fixture with the skin's image folders and configuration, for
// tests of the image manager. The working directory is the fixture's own,
// so the skin folder is "skins/8416/" as on the unit.
#pragma once

#include <map>
#include <string>

#include "tests/preamp/display/displayrig.h"

namespace qtest {

class SkinRig : public DisplayRig {
protected:
    void SetUp() override;

    // The image folder of the skin: "memload" (loaded at start) or "discload".
    static std::string Folder(const std::string& which);
    // Writes the skin configuration with these keys and values and loads it.
    Common::SimpleConfig& LoadConfig(const std::map<std::string, std::string>& entries);
    // A configuration binding every identifier to a small memload picture.
    Common::SimpleConfig& LoadPlainSkin();

    const std::string base = kSkinFolder;  // handed to the image manager unchanged
};

}  // namespace qtest
