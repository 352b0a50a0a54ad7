// Every picture the user-interface script draws other than rendered text:
// the skin's images by identifier, and cover art downloaded by URI and size.
//
// Ownership: every surface handed out stays the image manager's; callers
// draw with it and never free it. A skin image stays valid until the image
// manager is destroyed. A cover-art picture stays valid until the Lua
// thread's next cover-art request after its eviction (the 257th picture
// stored evicts the first, and a picture that would take the pictures stored
// past their byte budget evicts the oldest ones until it fits): the download
// thread never frees a surface that
// the Lua thread may be drawing, it hands it over to be freed there. The
// script's values of a picture and the animations hold references of their
// own (keptsurface.h): a picture evicted while the script still draws with
// it stays alive until they let go.
//
// Threads: the skin side (pathMap, skinLibrary) is the Lua thread's alone;
// the constructor and the destructor run while the Lua thread does not call
// in. queueLock guards the cover-art containers against the download thread.
#pragma once

#include <SDL.h>
#include <curl/curl.h>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "preamp/display/animid.h"
#include "preamp/display/boundedpicture.h"
#include "preamp/display/downloaditem.h"
#include "preamp/display/surfaceref.h"

namespace Common {
class SimpleConfig;
}

namespace amp {
namespace sdl {

class ImageManager {
public:
    // Bytes a scaled cover-art picture may take; a larger scale fails like
    // an undecodable picture.
    static constexpr size_t kMaxZoomedBytes = 16 * 1024 * 1024;
    // Bytes the stored cover art may take together, beside its count of 256:
    // a picture asked for as downloaded (size 0) keeps its source's size, up
    // to 36 MB. The budget holds any single picture.
    static constexpr size_t kMaxLibraryBytes = 64 * 1024 * 1024;
    // A transfer that receives nothing for this long is given up.
    static constexpr long kStallSeconds = 10;
    // A picture not received whole in this long is given up, however steadily
    // it trickles in: the one download thread serves every picture in turn.
    static constexpr long kDeadlineSeconds = 30;

    // Loads the skin's images (the video mode must be open: they are
    // converted to the display format) and starts the download thread, whose
    // transfers end after `deadlineSeconds`, or after `stallSeconds` without
    // a byte. The stored cover art takes at most `libraryBytes`; the newest
    // picture is stored whatever its size.
    // Throws std::runtime_error when the skin configuration names no file
    // for one of the identifiers 0 to 10; nothing is left allocated then.
    ImageManager(const std::string& base, Common::SimpleConfig& skinConfig,
                 long deadlineSeconds = kDeadlineSeconds, long stallSeconds = kStallSeconds,
                 size_t libraryBytes = kMaxLibraryBytes);
    // Frees every surface, stops the download thread (ending a transfer in
    // flight) and joins it.
    virtual ~ImageManager();
    ImageManager(const ImageManager&) = delete;
    ImageManager& operator=(const ImageManager&) = delete;

    // Skin images.
    bool InitialLoad(const std::string& base, Common::SimpleConfig& skinConfig);
    static bool VerifyFileExists(const std::string& path);
    // base + "/images/" + ("discload" or "memload") + "/" + file
    static std::string CreateImagePath(const std::string& base, const std::string& file, bool discload);
    // Loads a file converted to the display format; null when missing, not
    // loadable or larger than the display can use (boundedpicture.h).
    SDL_Surface* LoadFromDisk(const std::string& path);
    // Stores a skin image; when `id` already holds one, `surface` is freed
    // and false returned.
    bool SaveToLibrary(AnimID id, SDL_Surface* surface);
    SDL_Surface* LoadFromLibrary(AnimID id);
    // The skin image, loading an on-demand image on its first request.
    SDL_Surface* Acquire(AnimID id);
    void Release(AnimID id);

    // Cover art: null until the picture is downloaded; the first request
    // queues the download. Lua thread only: it also frees the surfaces
    // evicted since the last request.
    SDL_Surface* Acquire(const std::string& uri, int size);
    // The stored picture, or null after queueing the request once.
    SDL_Surface* LoadFromLibrary(const std::string& uri, int size);
    // Stores a downloaded picture under its key and the next byte id,
    // evicting the picture that held the byte id, and then the oldest ones
    // while the pictures would exceed their byte budget. A picture whose key
    // is already stored is freed instead.
    void SaveToLibrary(DownloadItem item);
    // Forget a downloaded picture; its surface is freed on the Lua thread's
    // next cover-art request (or by the destructor).
    void Release(const std::string& key);
    void Release(uint8_t byteId);
    void download_thread();

    void FreeAll();

private:
    class DownloadThread : public Common::Thread {
    public:
        explicit DownloadThread(ImageManager& owner);
        ~DownloadThread() override;
        // Runs the download thread's body and reports an exception that ends it.
        void RunLoop() override;

    private:
        ImageManager& owner;
    };

    struct ByKey {};
    struct ByByteId {};
    struct ByAge {};
    using DownloadLibrary = boost::multi_index_container<
        DownloadItem, boost::multi_index::indexed_by<
                          boost::multi_index::hashed_unique<
                              boost::multi_index::tag<ByKey>,
                              boost::multi_index::member<DownloadItem, std::string, &DownloadItem::uri>>,
                          boost::multi_index::hashed_unique<
                              boost::multi_index::tag<ByByteId>,
                              boost::multi_index::member<DownloadItem, uint8_t, &DownloadItem::byteId>>,
                          boost::multi_index::sequenced<boost::multi_index::tag<ByAge>>>>;  // oldest first

    // The body of one transfer's result: decoded and scaled, or null.
    SDL_Surface* DecodeAndScale(const std::string& body, DownloadItem& item);
    // Removes the first queued request equal to `item`; with `refresh` the
    // batch becomes a copy of what is left. Takes queueLock.
    void Dequeue(const DownloadItem& item, std::vector<DownloadItem>* refresh);
    bool Running();
    // libcurl progress callback: ends the transfer once the thread is asked to stop.
    static int TransferProgress(void* manager, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
    // Forgets a stored picture, handing its surface over for freeing.
    void Forget(DownloadLibrary::index<ByKey>::type::iterator stored);
    // Frees the surfaces handed over for freeing.
    void FreeRetiredSurfaces();
    void FreeSkinImages();

    const long deadlineSeconds;
    const long stallSeconds;
    const size_t libraryBytes;
    PictureRefusals refusals;  // skin images and cover art
    std::map<AnimID, std::string> pathMap;
    std::map<AnimID, SurfaceRef> skinLibrary;
    DownloadThread downloadThread;
    bool downloadRunning;  // guarded by queueLock
    std::condition_variable_any queueCondition;
    std::recursive_mutex queueLock;
    std::vector<DownloadItem> downloadQueue;    // guarded by queueLock
    DownloadLibrary downloadLibrary;            // guarded by queueLock
    uint8_t nextByteId;                         // guarded by queueLock; wraps from 255 to 0
    size_t storedBytes;                         // guarded by queueLock; the pixels of downloadLibrary
    std::vector<SDL_Surface*> retiredSurfaces;  // guarded by queueLock
};

}  // namespace sdl
}  // namespace amp
