#include "preamp/display/imagemanager.h"

#include <SDL_rotozoom.h>
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/threadfailure.h"
#include "preamp/display/boundedpicture.h"
#include "preamp/display/coverarttransfer.h"

QLOG_SOURCE("coverartdownloads.cpp");

namespace amp {
namespace sdl {

namespace {

// The thread's own share of libcurl's global state: its clean-up releases
// only what it took, never a share that another user of libcurl holds.
struct CurlGlobalShare {
    CurlGlobalShare() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobalShare() { curl_global_cleanup(); }
    CurlGlobalShare(const CurlGlobalShare&) = delete;
    CurlGlobalShare& operator=(const CurlGlobalShare&) = delete;
};

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// True when a w by h picture scaled by the factors stays within the limit
// (SDL_gfx rounds each side and makes it at least one pixel).
bool ZoomFits(int w, int h, double ratioX, double ratioY) {
    const double zoomedW = std::max(1.0, static_cast<double>(w) * ratioX + 0.5);
    const double zoomedH = std::max(1.0, static_cast<double>(h) * ratioY + 0.5);
    return zoomedW <= kMaxPictureSide && zoomedH <= kMaxPictureSide &&
           zoomedW * zoomedH * 4.0 <= static_cast<double>(ImageManager::kMaxZoomedBytes);
}

}  // namespace

ImageManager::DownloadThread::DownloadThread(ImageManager& owner)
    : Common::Thread("ImageManager::download_thread", false, Common::stack::kLibraries), owner(owner) {}

ImageManager::DownloadThread::~DownloadThread() { StopRunning(); }

void ImageManager::DownloadThread::RunLoop() {
    // The thread ends on an exception; the process goes on without cover art.
    try {
        owner.download_thread();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind, not be reported
    } catch (...) {
        Common::ReportThreadFailure("ImageManager::download_thread");
    }
}

SDL_Surface* ImageManager::Acquire(const std::string& uri, int size) {
    FreeRetiredSurfaces();
    return LoadFromLibrary(uri, size);
}

SDL_Surface* ImageManager::LoadFromLibrary(const std::string& uri, int size) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    const auto& byKey = downloadLibrary.get<ByKey>();
    auto stored = byKey.find(DownloadKey(uri, size));
    if (stored != byKey.end()) return stored->surfaceRef ? stored->surfaceRef->surface : nullptr;
    DownloadItem request(uri, size);
    if (std::find(downloadQueue.begin(), downloadQueue.end(), request) == downloadQueue.end()) {
        downloadQueue.push_back(request);
        queueCondition.notify_all();
    }
    return nullptr;
}

void ImageManager::SaveToLibrary(DownloadItem item) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    item.byteId = nextByteId++;
    item.uri = DownloadKey(item.uri, item.size);
    Release(item.byteId);
    SDL_Surface* picture = item.surfaceRef ? item.surfaceRef->surface : nullptr;
    if (downloadLibrary.get<ByKey>().count(item.uri) != 0) {
        // Another request ran together into the same key: this picture was
        // never handed out.
        if (picture != nullptr) SDL_FreeSurface(picture);
        if (item.surfaceRef) item.surfaceRef->surface = nullptr;
        return;
    }
    const size_t bytes = picture != nullptr ? PixelBytes(picture) : 0;
    auto& byAge = downloadLibrary.get<ByAge>();
    while (!byAge.empty() && storedBytes + bytes > libraryBytes)
        Forget(downloadLibrary.project<ByKey>(byAge.begin()));
    downloadLibrary.insert(item);
    storedBytes += bytes;
}

void ImageManager::download_thread() {
    CurlGlobalShare curlGlobal;
    CoverArtTransfer transfer;
    std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
    if (curl) {
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &CoverArtWriteCallback);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        // Cover art comes over HTTP: a URI of another scheme (file:, ...) reads nothing.
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        // Neither a stalled or trickling server nor the stop waits out a transfer.
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, stallSeconds);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, deadlineSeconds);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &ImageManager::TransferProgress);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    while (true) {
        std::vector<DownloadItem> batch;
        {
            std::unique_lock<std::recursive_mutex> lock(queueLock);
            while (downloadQueue.empty()) {
                if (!downloadRunning) return;
                queueCondition.wait(lock);
            }
            batch = downloadQueue;
        }
        QLOG_INFO << "Cover art thread size: " << batch.size();
        transfer.Reset();
        if (!curl) {
            QLOG_ERROR << "ImageManager::download_thread():  Error initializing curl!";
            throw std::runtime_error("ERROR: ImageManager::download_thread(): Could not initialize curl!");
        }
        // A failure drops its request and takes up the rest of the queue;
        // the request that moves into this position waits for the next pass.
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!Running()) return;
            DownloadItem item = batch[i];
            transfer.Reset();
            if (item.uri.empty() || item.uri == "0") {
                Dequeue(item, &batch);
                continue;
            }
            curl_easy_setopt(curl.get(), CURLOPT_URL, item.uri.c_str());
            const CURLcode result = curl_easy_perform(curl.get());
            if (result != CURLE_OK) {
                QLOG_ERROR << "ImageManager::download_thread(): Didn't get a response to covert art dl request for uri: "
                           << item.uri;
                QLOG_ERROR << "ImageManager::download_thread(): Curl error: " << result << curl_easy_strerror(result);
                if (transfer.refusal == CoverArtTransfer::Refusal::kTooLarge)
                    QLOG_ERROR << "ImageManager::download_thread(): Cover art larger than "
                               << CoverArtTransfer::kMaxBodyBytes << " bytes, uri: " << item.uri;
                else if (transfer.refusal == CoverArtTransfer::Refusal::kOutOfMemory)
                    QLOG_ERROR << "ImageManager::download_thread(): Out of memory receiving cover art, uri: "
                               << item.uri;
                Dequeue(item, &batch);
                continue;
            }
            SDL_Surface* picture = DecodeAndScale(transfer.body, item);
            if (picture == nullptr) {
                QLOG_ERROR << "ImageManager::download_thread(): problem loading rwops";
                Dequeue(item, &batch);
                continue;
            }
            // Stored and dequeued under one holding: a request in between
            // neither queues the picture again nor misses it.
            std::lock_guard<std::recursive_mutex> lock(queueLock);
            try {
                item.surfaceRef = std::make_shared<SurfaceRef>(picture);
                SaveToLibrary(item);
            } catch (...) {
                SDL_FreeSurface(picture);  // not stored
                throw;
            }
            Dequeue(item, nullptr);
        }
        if (!Running()) return;
    }
}

SDL_Surface* ImageManager::DecodeAndScale(const std::string& body, DownloadItem& item) {
    // A JPEG is decoded at the smallest of libjpeg's scales that still
    // reaches the size asked for (or the largest that fits), straight into
    // the 32-bit form the zoom works in.
    SDL_Surface* picture =
        LoadBoundedPicture(SDL_RWFromConstMem(body.data(), static_cast<int>(body.size())), item.uri, refusals,
                           PictureScale::Reduced(std::llabs(int64_t{item.size})));
    if (picture == nullptr) return nullptr;
    item.calculate_ratios(picture->w, picture->h);
    if (item.ratioX == 0.0 || item.ratioX == 1.0) return picture;
    // A negative size zooms by its magnitude and mirrors the picture; a huge
    // one would not fit in memory.
    SDL_Surface* zoomed = nullptr;
    if (ZoomFits(picture->w, picture->h, std::fabs(item.ratioX), std::fabs(item.ratioY)))
        zoomed =
            zoomSurface(picture, item.ratioX, item.ratioY, item.ratioX > 1.0 ? SMOOTHING_ON : SMOOTHING_OFF);
    SDL_FreeSurface(picture);
    return zoomed;
}

void ImageManager::Dequeue(const DownloadItem& item, std::vector<DownloadItem>* refresh) {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    auto queued = std::find(downloadQueue.begin(), downloadQueue.end(), item);
    if (queued != downloadQueue.end()) downloadQueue.erase(queued);
    if (refresh != nullptr) *refresh = downloadQueue;
}

bool ImageManager::Running() {
    std::lock_guard<std::recursive_mutex> lock(queueLock);
    return downloadRunning;
}

int ImageManager::TransferProgress(void* manager, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    try {
        return static_cast<ImageManager*>(manager)->Running() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace sdl
}  // namespace amp
