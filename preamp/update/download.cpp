/*
 * Fetches a URL into a unit file with one libcurl easy handle, writing the body straight to the
 * file with fwrite and passing libcurl's transfer reports to a caller-given function. A transport
 * error, an HTTP status other than 200 or a failed close counts as failure, and on failure the
 * file is removed.
 */
#include "preamp/update/download.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/unitpath.h"

// Part of the software updater; its lines keep the updater's name.
QLOG_SOURCE(qx::logger::sources::kSoftwareUpdate);

namespace amp {

namespace {

using Progress = void (*)(double total, double now);

// libcurl's progress callback: nothing may pass through libcurl, and a
// report that fails leaves the download going.
int ReportProgress(void* progress, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
    // The caller's function pointer travels as libcurl's opaque XFERINFODATA pointer and is cast
    // back here.
    try {
        reinterpret_cast<Progress>(progress)(static_cast<double>(dltotal), static_cast<double>(dlnow));
    } catch (...) {
        QLOG_ERROR << "A download progress report failed; the download goes on.";
    }
    // A nonzero return would make libcurl abort the transfer, so this callback always continues.
    return 0;
}

}  // namespace

void Download(const std::string& url, const std::string& file, Progress progress) {
    static std::once_flag curlInit;
    // curl_global_init is not thread-safe and must run once before any handle is made; call_once
    // guards concurrent first downloads.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        QLOG_ERROR << "Unable to create a curl handle, nothing downloaded.";
        return;
    }
    // Files are opened through UnitPath, while log lines show the unmapped name.
    const std::string path = Common::UnitPath(file);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        QLOG_ERROR << "Unable to open " << file << " for the download: " << std::strerror(errno);
        curl_easy_cleanup(curl);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    // fwrite's parameters (buffer, size, count, stream) match libcurl's write callback. A short
    // count, such as when the disk is full, makes the transfer fail with a write error.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, std::fwrite);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(progress));
    // Threads must not get libcurl's time-out signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    QLOG_INFO << "Beginning curl download.";
    CURLcode result = curl_easy_perform(curl);
    bool good = result == CURLE_OK;
    if (!good)
        QLOG_ERROR << "CPDisplayData::download_thread(): Curl error: " << static_cast<int>(result)
                   << curl_easy_strerror(result);
    long status = 0;
    // status stays 0 when no HTTP answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (good && status != 200) {
        // An error page is not a package.
        QLOG_ERROR << "Update server answered with HTTP status " << status << "; no package downloaded.";
        good = false;
    }
    QLOG_INFO << "Finished curl download.";
    // fclose flushes buffered data, so a failure here can mean a truncated file even though the
    // transfer succeeded.
    if (std::fclose(out) != 0 && good) {
        QLOG_ERROR << "Unable to write " << file << ": " << std::strerror(errno);
        good = false;
    }
    curl_easy_cleanup(curl);
    // Removes partial or error-page files so that no later step finds a bad package.
    if (!good) std::remove(path.c_str());
}

}  // namespace amp
