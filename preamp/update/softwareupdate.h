// The software updater: download from the update server or copy from a USB
// stick, decryption, unpacking, the package's own script, the progress file
// /tmp/update-progress and the restart countdown. Every thread here is
// detached and works on the subsystem manager's settings model.
#pragma once

#include <chrono>

class PreampSetting;

// Body of PreampSetting::InstallUpdate: picks the Internet road (which wins)
// or the USB road and starts its threads. The caller holds the settings lock.
void InstallSoftwareUpdate(PreampSetting& settings);

// Download thread (Internet road): returns 0, or 1 when an exception ended it.
int download_thread(bool forced);
// Install thread: copy (USB road), decrypt, unpack, run the package's script.
void update_thread(bool from_usb, bool forced);
// libcurl's progress function for the download; always 0 (go on).
int curl_progress_func(void*, double dltotal, double dlnow, double ultotal, double ulnow);
// Publishes the progress file's line in the settings model once a second.
void progress_thread();
// Counts down through the progress file, then reboots.
void restart_system(unsigned int seconds, bool success);

// The one-second pauses of the progress thread and the restart countdown.
// A test that would otherwise wait them out sets a pause of its own, which
// is called with the time asked for; nullptr restores the real pause.
using UpdatePause = void (*)(std::chrono::milliseconds);
void SetUpdatePause(UpdatePause pause);

// Called by each progress thread as its last step, after its last pause: a
// test waits for this rather than for a quiet period, since the detached
// thread would otherwise publish into whatever runs next. nullptr (the
// default): nothing is called.
using ProgressThreadEnd = void (*)();
void SetProgressThreadEnd(ProgressThreadEnd end);
