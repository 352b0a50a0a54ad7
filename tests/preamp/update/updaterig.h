// A settings rig with what an update needs around it: a loopback HTTP
// server standing in for the update server, real gpg (private home) and tar
// behind wrappers that record their arguments, fake pswd, python, sync and
// reboot, and packages made the way the maker makes them. The updater's
// one-second pauses run on a moved clock (see kMovedSecond).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/preamp/control/settingsrig.h"
#include "tests/preamp/update/patientfetches.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/testsupport.h"

namespace qtest {

class UpdateRig {
public:
    static const char* const kPassphrase;
    static const char* const kSerial;
    // What one second of the updater's pauses (progress thread, restart
    // countdown) lasts while a rig exists. Every such pause also samples the
    // progress file, so that no countdown line goes unseen.
    static constexpr std::chrono::milliseconds kMovedSecond{100};

    UpdateRig();
    ~UpdateRig();

    enum class Sealing { kPassphrase, kOtherPassphrase, kUnencrypted };
    // Builds 8416-update-<version>.tar.gpg at `out`: a folder 8416-update-<version>
    // holding update-manager.py with `script`, plus `payloadBytes` of random data.
    void MakePackage(const std::string& out, const std::string& version, const std::string& script,
                     Sealing sealing = Sealing::kPassphrase, size_t payloadBytes = 0);
    // Seals any file as a package.
    void Seal(const std::string& in, const std::string& out, Sealing sealing);

    // Lets the update check find `version` on the loopback server.
    PreampSetting& MakeWithInternetUpdate(const std::string& version);

    // Arguments of each recorded run of a wrapped tool, one list per run.
    std::vector<std::vector<std::string>> Runs(const std::string& tool) const;
    // Lines of the progress file seen since the sampler started.
    std::vector<std::string> ProgressLines();
    // The progress file as each run of sync found it, in order.
    std::string ProgressAtSync() const;
    void StartSampling();
    // The time the updater has asked to pause since the rig was made.
    std::chrono::milliseconds Paused() const { return std::chrono::milliseconds(pausedMs_.load()); }

    bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) const;
    // Ends the installation and waits until the progress thread has ended:
    // it stops one second after it publishes a good line read while no
    // update is in progress. Throws when only a fault could keep it running.
    void LetProgressThreadEnd(PreampSetting& s);
    // Every file under the unit root and the tools' records, for secrets.
    std::string EverythingWritten() const;

    SettingsRig rig;
    LoopbackHttpServer server;
    std::string gnupg;
    std::string staging;  // the resolved staging folder

private:
    static void MovedPause(std::chrono::milliseconds asked);
    static void ProgressThreadEnded();
    void Sample();

    ScopedEnv gnupgHome_;
    ScopedEnv noProxy_;
    PatientFetches patientFetches_;  // the update check's fake wget
    std::mutex sampleMutex_;
    std::vector<std::string> samples_;  // guarded by sampleMutex_
    std::atomic<bool> sampling_{false};
    std::thread sampler_;
    std::atomic<long long> pausedMs_{0};
    std::condition_variable progressEnded_;
    int progressEnds_ = 0;  // guarded by the rig's activeMutex
};

}  // namespace qtest
