#include "skinrig.h"

#include <SDL.h>

#include "testimages.h"

namespace qtest {

void SkinRig::SetUp() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_NE(SDL_SetVideoMode(64, 48, 32, SDL_SWSURFACE), nullptr) << SDL_GetError();
    base = dir / "skins/8416/";
    MakeDirs(Folder("memload"));
    MakeDirs(Folder("discload"));
}

void SkinRig::TearDown() { SDL_Quit(); }

std::string SkinRig::Folder(const std::string& which) const { return base + "/images/" + which; }

Common::SimpleConfig& SkinRig::LoadConfig(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& entry : entries) text += entry.first + " " + entry.second + "\n";
    WriteFile(base + "skinconfig", text);
    config.reset(new Common::SimpleConfig("config.txt", ""));
    config->SetMissingKeyLogging(false);
    config->Load(base + "skinconfig", true);
    return *config;
}

Common::SimpleConfig& SkinRig::LoadPlainSkin() {
    std::map<std::string, std::string> entries;
    for (int id = 0; id <= 10; ++id) {
        const std::string file = "plain" + std::to_string(id) + ".png";
        WritePng(Folder("memload") + "/" + file, 2, 2, 10, 20, 30);
        entries["anim_id_" + std::to_string(id)] = file;
    }
    return LoadConfig(entries);
}

}  // namespace qtest
