// Skin images by identifier: where each is loaded from, what a missing or
// broken one logs, and what destruction frees and reports.
#include "preamp/display/imagemanager.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/preamp/display/skinrig.h"
#include "tests/support/testimages.h"

namespace {

using amp::AnimID;
using amp::sdl::ImageManager;

// Fixture for the image manager tests; the helpers below pick lines out of a LogCapture so the
// tests can check each logged line, not just whether a call succeeded.
class ImageManagerTest : public qtest::SkinRig {
protected:
    // Keeps capture order, so a test can compare the exact sequence of error texts, as the
    // destruction check does.
    static std::vector<std::string> ErrorTexts(const qtest::LogCapture& log) {
        std::vector<std::string> texts;
        for (const auto& line : log.Lines())
            if (line.level == "ERROR") texts.push_back(line.text);
        return texts;
    }
    // Error lines whose text starts with `prefix`.
    static size_t Errors(const qtest::LogCapture& log, const std::string& prefix) {
        // With an empty prefix, compare(0, 0, "") is always 0, so Errors(log, "") counts every
        // ERROR line; the tests use that as a total.
        size_t n = 0;
        for (const auto& line : log.Lines())
            if (line.level == "ERROR" && line.text.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

    static std::string LibraryMiss(int id) {
        return "ImageManager::LoadFromLibrary(" + std::to_string(id) + ") failed to find corresponding surface!";
    }
    static std::string PathMapMiss(int id) {
        // The expected text itself begins with "ERROR: " and has two spaces before "Error", so the
        // match must be verbatim.
        return "ERROR: ImageManager::Acquire(" + std::to_string(id) + ")  Error: Unable to find that key in the PathMap!";
    }

    // One skin with every kind of entry:
    //  0 memload picture, 1 in both folders, 2 on demand, 3 undecodable at
    //  start, 4 in neither folder, 5 undecodable on demand, 6 memload JPEG,
    //  7 to 10 on demand and never requested.
    Common::SimpleConfig& LoadMixedSkin() {
        // The memload and discload copies of both.png differ in size (4 x 4 against 8 x 8), so the
        // size read back shows which folder served identifier 1.
        qtest::WritePng(Folder("memload") + "/cover.png", 3, 2, 200, 0, 0);
        qtest::WritePng(Folder("memload") + "/both.png", 4, 4, 0, 200, 0);
        qtest::WritePng(Folder("discload") + "/both.png", 8, 8, 0, 0, 200);
        qtest::WriteJpeg(Folder("discload") + "/ondemand.jpg", 16, 8, 200, 40, 40);
        // Plain text with an image name, so the file exists but decoding fails.
        qtest::WriteFile(Folder("memload") + "/broken.png", "not a picture");
        qtest::WriteFile(Folder("discload") + "/brokenlater.png", "not a picture either");
        qtest::WriteJpeg(Folder("memload") + "/frame.jpg", 6, 5, 1, 2, 3);
        std::map<std::string, std::string> entries = {
            {"anim_id_0", "cover.png"},  {"anim_id_1", "both.png"},        {"anim_id_2", "ondemand.jpg"},
            {"anim_id_3", "broken.png"}, {"anim_id_4", "missing.png"},     {"anim_id_5", "brokenlater.png"},
            {"anim_id_6", "frame.jpg"},
        };
        // Identifiers 7 to 10 exist only on disk and are never acquired, so at destruction they
        // have no image to free.
        for (int id = 7; id <= 10; ++id) {
            const std::string file = "later" + std::to_string(id) + ".png";
            qtest::WritePng(Folder("discload") + "/" + file, 1, 1, 9, 9, 9);
            entries["anim_id_" + std::to_string(id)] = file;
        }
        return LoadConfig(entries);
    }
};

TEST_F(ImageManagerTest, PathsKeepTheSkinFolderAsGiven) {
    // The folder is joined as given, so a trailing slash yields "//"; false selects memload and
    // true selects discload.
    EXPECT_EQ(ImageManager::CreateImagePath("skins/8416/", "a.png", false), "skins/8416//images/memload/a.png");
    EXPECT_EQ(ImageManager::CreateImagePath("skins/8416/", "a.png", true), "skins/8416//images/discload/a.png");
}

TEST_F(ImageManagerTest, LoadsEachImageFromItsFolder) {
    Common::SimpleConfig& config = LoadMixedSkin();
    // The capture opens before construction so it catches every line of the initial load.
    qtest::LogCapture start;
    auto images = std::make_unique<ImageManager>(base, config);

    // At start: the two entries without a picture, nothing else.
    EXPECT_EQ(start.Count("SDL ImageManager::InitialLoad() found the file '" + Folder("memload") +
                          "/broken.png', but was unable to load it as an image file!"),
              1u);
    // broken.png costs three lines and missing.png one, so the total below is 3 + 1 = 4;
    // brokenlater.png is in discload and is not read at start.
    EXPECT_EQ(Errors(start, "Unable to load image file, error: "), 1u);
    EXPECT_EQ(Errors(start, "SDL error = "), 1u);
    EXPECT_EQ(start.Count("SDL ImageManager::InitialLoad() Unable to find the anim file 'missing.png', based on "
                          "'anim_id_4'!"),
              1u);
    EXPECT_EQ(Errors(start, ""), 4u) << start.Text();

    struct Expected {
        int id;
        int w, h;
    };
    // Memload images, converted to the display format; the memload copy wins.
    for (const Expected& e : std::vector<Expected>{{0, 3, 2}, {1, 4, 4}, {6, 6, 5}}) {
        SCOPED_TRACE(e.id);
        qtest::LogCapture log;
        SDL_Surface* s = images->Acquire(static_cast<AnimID>(e.id));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, e.w);
        EXPECT_EQ(s->h, e.h);
        EXPECT_EQ(s->format->BitsPerPixel, 32);
        EXPECT_NE(s->format->Amask, 0u);
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(e.id)), s);
        EXPECT_TRUE(log.Lines().empty()) << log.Text();
    }

    // On demand: one miss logged at the first request, then the same surface.
    {
        qtest::LogCapture log;
        // Identifier 2 has no stored surface, so the first Acquire logs the library miss and then
        // loads from discload; the second is a plain hit.
        SDL_Surface* s = images->Acquire(static_cast<AnimID>(2));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, 16);
        EXPECT_EQ(s->h, 8);
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(2)), s);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{LibraryMiss(2)});
    }

    // No picture: both misses each time; an undecodable on-demand file is tried again.
    for (int id : {3, 4, 11, -1}) {
        SCOPED_TRACE(id);
        qtest::LogCapture log;
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(id)), nullptr);
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(id)), nullptr);
        EXPECT_EQ(log.Count(LibraryMiss(id)), 2u);
        EXPECT_EQ(log.Count(PathMapMiss(id)), 2u);
        EXPECT_EQ(Errors(log, ""), 4u) << log.Text();
    }
    {
        qtest::LogCapture log;
        // Identifier 5 is in the path map, so there is no path-map miss. The failed decode is not
        // stored, so each call reads the file again and logs three lines: 2 x 3 = 6.
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(5)), nullptr);
        EXPECT_EQ(images->Acquire(static_cast<AnimID>(5)), nullptr);
        EXPECT_EQ(log.Count(LibraryMiss(5)), 2u);
        EXPECT_EQ(Errors(log, "Unable to load image file, error: "), 2u);
        EXPECT_EQ(Errors(log, "SDL error = "), 2u);
        EXPECT_EQ(Errors(log, ""), 6u) << log.Text();
    }

    // Destruction frees what is loaded and names each identifier without an image.
    qtest::LogCapture end;
    // The capture opens before reset so it sees the destructor. Identifiers 0, 1, 2 and 6 were
    // stored and are freed silently; 11 and -1 are not named, and the rest are expected in
    // ascending order.
    images.reset();
    std::vector<std::string> expected;
    for (int id : {3, 4, 5, 7, 8, 9, 10})
        expected.push_back("ImageManager::Release() failed to remove id# " + std::to_string(id));
    EXPECT_EQ(ErrorTexts(end), expected);
    EXPECT_EQ(end.Count("Image Manager Destroyed."), 1u);
}

// The conversion to the display format fails without a video mode: the
// load gives null and the caller's own line is the only one.
TEST_F(ImageManagerTest, AFailedConversionAddsNoLineOfItsOwn) {
    Common::SimpleConfig& config = LoadMixedSkin();
    // Restarting the video subsystem drops the video mode the rig set, while the assertion keeps
    // video itself running.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);  // no video mode now
    qtest::LogCapture start;
    auto images = std::make_unique<ImageManager>(base, config);
    // Even the decodable pictures (cover, both, frame) now give the same line as broken.png,
    // because the failure happens after decoding.
    for (const char* file : {"cover.png", "both.png", "broken.png", "frame.jpg"})
        EXPECT_EQ(start.Count("SDL ImageManager::InitialLoad() found the file '" + Folder("memload") + "/" +
                              file + "', but was unable to load it as an image file!"),
                  1u)
            << file;
    EXPECT_EQ(Errors(start, "Failed to SDL_DisplayFormatAlpha("), 0u) << start.Text();

    qtest::LogCapture log;
    // LoadFromDisk returns null without logging; the only line Acquire adds is its library miss,
    // with no path-map miss.
    EXPECT_EQ(images->LoadFromDisk(Folder("discload") + "/ondemand.jpg"), nullptr);
    EXPECT_TRUE(log.Lines().empty()) << log.Text();
    EXPECT_EQ(images->Acquire(static_cast<AnimID>(2)), nullptr);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{LibraryMiss(2)});
}

TEST_F(ImageManagerTest, AConfigurationWithoutAFileNameStopsTheLoad) {
    std::map<std::string, std::string> entries;
    for (int id = 0; id <= 10; ++id) {
        const std::string file = "pic" + std::to_string(id) + ".png";
        qtest::WritePng(Folder("memload") + "/" + file, 2, 2, 1, 2, 3);
        entries["anim_id_" + std::to_string(id)] = file;
    }
    const std::string message =
        "Unable to find an animation filename in the skin configuration file:  '' for anim id: anim_id_4!";
    // A null value erases the key and "" stores an empty value; both runs must end with the same
    // message.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty value" : "missing key");
        if (value) entries["anim_id_4"] = value; else entries.erase("anim_id_4");
        Common::SimpleConfig& config = LoadConfig(entries);
        qtest::LogCapture log;
        // Identifier 4 comes after 0 to 3, so the constructor throws partway through the load.
        try {
            ImageManager images(base, config);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Identifiers 0 to 3 were loaded and are freed again (the leak check sees it).
        EXPECT_EQ(ErrorTexts(log), std::vector<std::string>{message});
        // The constructor threw, so the destructor never runs and never logs its line.
        EXPECT_EQ(log.Count("Image Manager Destroyed."), 0u);
    }
}

TEST_F(ImageManagerTest, RemovalsOfWhatIsNotThere) {
    Common::SimpleConfig& config = LoadPlainSkin();
    ImageManager images(base, config);
    SDL_Surface* first = images.Acquire(static_cast<AnimID>(0));
    ASSERT_NE(first, nullptr);

    qtest::LogCapture log;
    // The uint8_t overload logs nothing here, unlike the AnimID overload checked at the end.
    images.Release(static_cast<uint8_t>(7));
    EXPECT_TRUE(log.Lines().empty());
    // The string overload logs the given text after "uri: ".
    images.Release(std::string("http://127.0.0.1/none.png120"));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"ImageManager::Release() failed to remove uri: "
                                                    "http://127.0.0.1/none.png120"});

    // A second picture for a stored identifier is refused and freed (the leak
    // check sees it); the first stays.
    qtest::LogCapture refused;
    SDL_Surface* second = SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0, 0, 0, 0);
    // The address is printed the way a stream prints a void*, so it matches the pointer shown in
    // the refusal line.
    std::ostringstream address;
    address << static_cast<const void*>(second);
    EXPECT_FALSE(images.SaveToLibrary(static_cast<AnimID>(0), second));
    EXPECT_EQ(refused.Texts(), std::vector<std::string>{"ImageManager::SaveToLibrary() failed to store the "
                                                        "sdl_surface pointer for '0' '" + address.str() + "' !"});
    EXPECT_EQ(images.Acquire(static_cast<AnimID>(0)), first);

    // The first Release removes identifier 0, so the second one finds nothing and logs.
    images.Release(static_cast<AnimID>(0));
    qtest::LogCapture again;
    images.Release(static_cast<AnimID>(0));
    EXPECT_EQ(again.Texts(), std::vector<std::string>{"ImageManager::Release() failed to remove id# 0"});
}

}  // namespace
