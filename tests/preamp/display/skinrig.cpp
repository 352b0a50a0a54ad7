/*
 * Gives the display fixture the skin's two image folders, and writes skin configurations from
 * key-value maps into the fixture's own config, which every LoadConfig call reloads and returns.
 */
#include "tests/preamp/display/skinrig.h"

#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

namespace qtest {

void SkinRig::SetUp() {
    DisplayRig::SetUp();
    MakeDirs(Folder("memload"));
    MakeDirs(Folder("discload"));
}

std::string SkinRig::Folder(const std::string& which) { return std::string(kSkinFolder) + "/images/" + which; }

Common::SimpleConfig& SkinRig::LoadConfig(const std::map<std::string, std::string>& entries) {
    std::string text;
    // Lines follow std::map's key order, so anim_id_10 is written before anim_id_2.
    for (const auto& entry : entries) text += entry.first + " " + entry.second + "\n";
    const std::string path = std::string(kSkinFolder) + "skinconfig";
    WriteFile(path, text);
    skinConfig_.Load(path, true);
    return skinConfig_;
}

Common::SimpleConfig& SkinRig::LoadPlainSkin() {
    std::map<std::string, std::string> entries;
    for (int id = 0; id <= 10; ++id) {
        const std::string file = "plain" + std::to_string(id) + ".png";
        // Ids 0 through 10 give eleven 2 x 2 pictures, all written with the same arguments.
        WritePng(Folder("memload") + "/" + file, 2, 2, 10, 20, 30);
        entries["anim_id_" + std::to_string(id)] = file;
    }
    return LoadConfig(entries);
}

}  // namespace qtest
