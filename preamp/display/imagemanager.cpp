/*
 * Loads the skin's images at construction: a file under memload is decoded, converted to the
 * display format and kept in skinLibrary, while one found only under discload has its path kept in
 * pathMap and is loaded on its first Acquire. Skin images are freed at once by Release or FreeAll.
 * Downloaded pictures are forgotten under queueLock, by URI key or byte id, and their surfaces go
 * to retiredSurfaces until FreeRetiredSurfaces frees them outside the lock. The destructor empties
 * everything, stops and joins the download thread, then frees what it stored meanwhile.
 */
#include "preamp/display/imagemanager.h"

#include <cstdio>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/simpleconfig.h"
#include "preamp/display/displaystatics.h"

QLOG_SOURCE("imagemanager.cpp");

namespace amp {
namespace sdl {

ImageManager::ImageManager(const std::string& base, Common::SimpleConfig& skinConfig, long deadlineSeconds,
                           long stallSeconds, size_t libraryBytes)
    : deadlineSeconds(deadlineSeconds),
      stallSeconds(stallSeconds),
      libraryBytes(libraryBytes),
      refusals(),
      pathMap(),
      skinLibrary(),
      downloadThread(*this),
      downloadRunning(true),
      queueCondition(),
      queueLock(),
      downloadQueue(),
      downloadLibrary(),
      nextByteId(0),
      storedBytes(0),
      retiredSurfaces() {
    // When InitialLoad throws on a missing key, or StartRunning throws, the surfaces stored so far
    // are freed here and the same exception is rethrown.
    try {
        InitialLoad(base, skinConfig);
        downloadThread.StartRunning();
    } catch (...) {
        // No destructor runs for a failed construction.
        FreeSkinImages();
        throw;
    }
}

ImageManager::~ImageManager() {
    // FreeAll empties skinLibrary and moves every stored cover-art surface to retiredSurfaces
    // while the download thread may still run; cover-art Release takes queueLock for that.
    FreeAll();
    {
        // The flag changes under queueLock and notify_all wakes a thread waiting on
        // queueCondition, so it sees the flag once it holds the lock again.
        std::lock_guard<std::recursive_mutex> lock(queueLock);
        downloadRunning = false;
        queueCondition.notify_all();
    }
    downloadThread.StopRunning();
    QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kReset) << "Image Manager Destroyed.";
    // The thread may have stored a picture after FreeAll.
    for (const DownloadItem& item : downloadLibrary)
        if (item.surfaceRef && item.surfaceRef->surface != nullptr) retiredSurfaces.push_back(item.surfaceRef->surface);
    downloadLibrary.clear();
    // Frees both what FreeAll retired and what was collected just above, after the thread has been
    // joined.
    FreeRetiredSurfaces();
}

bool ImageManager::InitialLoad(const std::string& base, Common::SimpleConfig& skinConfig) {
    // Every identifier in this range needs a configured file; the first without one throws,
    // leaving earlier images stored for the constructor's catch to free.
    for (int n = kFirstSkinImage; n <= kLastSkinImage; ++n) {
        const AnimID id = static_cast<AnimID>(n);
        const std::string key = "anim_id_" + std::to_string(n);
        const std::string file = skinConfig.Get(key, "");
        if (file.empty()) {
            const std::string text = "Unable to find an animation filename in the skin configuration file:  '" + file +
                                     "' for anim id: " + key + "!";
            QLOG_ERROR << text;
            throw std::runtime_error(text);
        }
        const std::string memload = CreateImagePath(base, file, false);
        const std::string discload = CreateImagePath(base, file, true);
        // memload wins: a file there is loaded now, and only when it is missing is a discload path
        // recorded. A memload file that fails to load is logged and not looked for under discload.
        if (VerifyFileExists(memload)) {
            if (SDL_Surface* surface = LoadFromDisk(memload)) {
                SaveToLibrary(id, surface);
            } else {
                QLOG_ERROR << "SDL ImageManager::InitialLoad() found the file '" << memload
                           << "', but was unable to load it as an image file!";
            }
        } else if (VerifyFileExists(discload)) {
            if (!pathMap.emplace(id, discload).second)
                QLOG_ERROR << "ImageManager::InitialLoad() failed to store the filepath of '" << id << "' '"
                           << discload << "' !";
        } else {
            QLOG_ERROR << "SDL ImageManager::InitialLoad() Unable to find the anim file '" << file << "', based on '"
                       << key << "'!";
        }
    }
    // Always true: missing or unloadable files are only logged.
    return true;
}

bool ImageManager::VerifyFileExists(const std::string& path) {
    // Existence is tested by opening for reading, so a file that cannot be read counts as missing.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

std::string ImageManager::CreateImagePath(const std::string& base, const std::string& file, bool discload) {
    // For example, base "skin", file "a.png" and discload true give "skin/images/discload/a.png".
    return base + "/images/" + (discload ? "discload" : "memload") + "/" + file;
}

SDL_Surface* ImageManager::LoadFromDisk(const std::string& path) {
    if (!VerifyFileExists(path)) return nullptr;
    SDL_Surface* loaded = LoadBoundedPictureFile(path, refusals);
    if (loaded == nullptr) {
        QLOG_ERROR << "Unable to load image file, error: " << SDL_GetError();
        QLOG_ERROR << "SDL error = " << SDL_GetError();
        return nullptr;
    }
    // A failed conversion is the caller's to report.
    SDL_Surface* converted = DisplayStatics::DisplayFormatAlpha(loaded);
    // The decoded surface is freed whether or not the conversion succeeded; only the converted
    // copy, or null, goes back.
    SDL_FreeSurface(loaded);
    return converted;
}

bool ImageManager::SaveToLibrary(AnimID id, SDL_Surface* surface) {
    // emplace leaves an existing entry untouched, so the first surface for an id is kept and the
    // newer one freed.
    if (skinLibrary.emplace(id, SurfaceRef(surface)).second) return true;
    QLOG_ERROR << "ImageManager::SaveToLibrary() failed to store the sdl_surface pointer for '" << id << "' '"
               << static_cast<const void*>(surface) << "' !";
    SDL_FreeSurface(surface);
    return false;
}

SDL_Surface* ImageManager::LoadFromLibrary(AnimID id) {
    auto it = skinLibrary.find(id);
    if (it != skinLibrary.end()) return it->second.surface;
    QLOG_ERROR << "ImageManager::LoadFromLibrary(" << id << ") failed to find corresponding surface!";
    return nullptr;
}

SDL_Surface* ImageManager::Acquire(AnimID id) {
    // A stored image comes back without consulting pathMap; otherwise only a discload image
    // recorded by InitialLoad can be loaded.
    if (SDL_Surface* surface = LoadFromLibrary(id)) return surface;
    auto path = pathMap.find(id);
    if (path == pathMap.end()) {
        QLOG_ERROR << "ERROR: ImageManager::Acquire(" << id << ")  Error: Unable to find that key in the PathMap!";
        return nullptr;
    }
    SDL_Surface* surface = LoadFromDisk(path->second);
    // Once stored, later calls find it in skinLibrary, so the file is decoded only once until
    // Release.
    if (surface == nullptr || !SaveToLibrary(id, surface)) return nullptr;
    return surface;
}

void ImageManager::Release(AnimID id) {
    auto it = skinLibrary.find(id);
    if (it == skinLibrary.end()) {
        QLOG_ERROR << "ImageManager::Release() failed to remove id# " << id;
        return;
    }
    // Freed at once rather than retired: skin images belong to the Lua thread alone.
    if (it->second.surface != nullptr) SDL_FreeSurface(it->second.surface);
    skinLibrary.erase(it);
}

void ImageManager::Release(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    auto& byKey = downloadLibrary.get<ByKey>();
    auto it = byKey.find(key);
    if (it == byKey.end()) {
        QLOG_ERROR << "ImageManager::Release() failed to remove uri: " << key;
        return;
    }
    Forget(it);
}

void ImageManager::Release(uint8_t byteId) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    auto& byByteId = downloadLibrary.get<ByByteId>();
    auto it = byByteId.find(byteId);
    // A byte id holding no picture is ignored without logging, as FreeAll tries all 256.
    if (it != byByteId.end()) Forget(downloadLibrary.project<ByKey>(it));
}

void ImageManager::Forget(DownloadLibrary::index<ByKey>::type::iterator stored) {
    if (stored->surfaceRef && stored->surfaceRef->surface != nullptr) {
        // storedBytes drops by the surface's pixel bytes so the budget counts only pictures still
        // stored.
        storedBytes -= PixelBytes(stored->surfaceRef->surface);
        retiredSurfaces.push_back(stored->surfaceRef->surface);
    }
    // Erasing through the ByKey index removes the item from the byte-id and age indices too.
    downloadLibrary.get<ByKey>().erase(stored);
}

void ImageManager::FreeAll() {
    for (int n = kFirstSkinImage; n <= kLastSkinImage; ++n) Release(static_cast<AnimID>(n));
    for (int byteId = 0; byteId <= 255; ++byteId) Release(static_cast<uint8_t>(byteId));
}

void ImageManager::FreeRetiredSurfaces() {
    std::vector<SDL_Surface*> retired;
    {
        std::lock_guard<std::recursive_mutex> lock(queueLock);
        // The swap takes the whole list under the lock; SDL_FreeSurface then runs without holding
        // queueLock.
        retired.swap(retiredSurfaces);
    }
    for (SDL_Surface* surface : retired) SDL_FreeSurface(surface);
}

void ImageManager::FreeSkinImages() {
    for (auto& entry : skinLibrary)
        if (entry.second.surface != nullptr) SDL_FreeSurface(entry.second.surface);
    skinLibrary.clear();
}

}  // namespace sdl
}  // namespace amp
