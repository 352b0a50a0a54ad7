#include "tests/preamp/update/updaterig.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "preamp/control/preampsetting.h"
#include "preamp/update/softwareupdate.h"

namespace qtest {

const char* const UpdateRig::kPassphrase = "quellon 8416 s3cret phrase";
const char* const UpdateRig::kSerial = "A1B2C3";

namespace {

void Run(const std::vector<std::string>& argv) {
    ChildResult r = RunProgram(argv, "", 60);
    if (!r.exited || r.status != 0)
        throw std::runtime_error("test tool failed: " + argv[0] + ": " + r.output);
}

// The rig whose clock the updater's pauses move; detached update threads
// may pause after it is gone.
std::mutex activeMutex;
UpdateRig* active = nullptr;  // guarded by activeMutex

// A fake tool's record: the file's lines so far and the new one, written to
// a neighbour and renamed into place, so that a reader never sees a line in
// part (nor the file before its first line is whole).
std::string Record(const std::string& file, const std::string& line) {
    const std::string part = "'" + file + ".part.'$$";
    return "{ /bin/cat '" + file + "' 2>/dev/null; " + line + "; } > " + part + " && /bin/mv -f " + part +
           " '" + file + "'\n";
}

// Records its arguments, separated by \x1f, one run per line.
std::string Recorder(const std::string& file, const std::string& first = "") {
    return Record(file, "printf '%s\\037' " + first + "\"$@\"; echo");
}

}  // namespace

UpdateRig::UpdateRig()
    : gnupg(rig.root / "gnupg"),
      staging(rig.Path("/writeable/update_staging/")),
      gnupgHome_("GNUPGHOME", gnupg.c_str()),
      noProxy_("no_proxy", "*") {
    ::mkdir(gnupg.c_str(), 0700);
    MakeDirs(rig.Path("/etc"));
    MakeDirs(rig.root / "work");
    WriteFile(rig.Path("/etc/hostname"), std::string("quellon-8416-") + kSerial + "\n");
    WriteFile(rig.Path("/writeable/config"), "update_server " + server.Url() + "\n");
    rig.ReloadConfig();
    WriteFile(rig.root / "work/passphrase", std::string(kPassphrase) + "\n");
    WriteFile(rig.root / "work/other", "not the passphrase\n");

    const std::string& bin = rig.bin;
    MakeFakeTool(bin, "pswd", std::string("printf '%s\\n' '") + kPassphrase + "'");
    MakeFakeTool(bin, "gpg", Recorder(rig.root / "gpg.runs") + "exec /usr/bin/gpg \"$@\"");
    MakeFakeTool(bin, "tar", Recorder(rig.root / "tar.runs") + "exec /usr/bin/tar \"$@\"");
    MakeFakeTool(bin, "python",
                 Recorder(rig.root / "python.runs", "\"$PWD\" ") +
                     "[ \"$1\" = update-manager.py ] && exec /usr/bin/python3 \"$@\"\nexit 0");
    // The restart's clean-up runs sync between the last line of the update and
    // the first of the countdown: what it sees there is kept, since the
    // sampler may miss a line that stands for a few milliseconds only.
    MakeFakeTool(bin, "sync",
                 Record(rig.root / "sync.runs", "echo sync") + "cat '" + rig.Path("/tmp/update-progress") +
                     "' >> '" + (rig.root / "progress-at-sync") + "' 2>/dev/null\nexit 0");
    MakeFakeTool(bin, "reboot", Record(rig.root / "reboot.runs", "echo reboot"));
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        active = this;
    }
    SetUpdatePause(&UpdateRig::MovedPause);
    SetProgressThreadEnd(&UpdateRig::ProgressThreadEnded);
    // The restart runs "reboot" through the shell: it must find the fake.
    ChildResult which = RunProgram({"/bin/sh", "-c", "command -v reboot"});
    if (which.output != bin + "/reboot\n") throw std::runtime_error("the fake reboot is not first on PATH");
}

UpdateRig::~UpdateRig() {
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        active = nullptr;
    }
    SetUpdatePause(nullptr);
    SetProgressThreadEnd(nullptr);
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    RunProgram({"gpgconf", "--homedir", gnupg, "--kill", "all"}, "", 10);
}

void UpdateRig::Seal(const std::string& in, const std::string& out, Sealing sealing) {
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    if (sealing == Sealing::kUnencrypted) {
        Run({"/usr/bin/gpg", "--homedir", gnupg, "--batch", "--yes", "--store", "-o", out, in});
        return;
    }
    const std::string pass = rig.root / (sealing == Sealing::kPassphrase ? "work/passphrase" : "work/other");
    Run({"/usr/bin/gpg", "--homedir", gnupg, "--batch", "--yes", "--pinentry-mode", "loopback",
         "--passphrase-file", pass, "-c", "-o", out, in});
}

void UpdateRig::MakePackage(const std::string& out, const std::string& version, const std::string& script,
                            Sealing sealing, size_t payloadBytes) {
    const std::string folder = "8416-update-" + version;
    const std::string src = rig.root / ("work/src-" + version);
    MakeDirs(src + "/" + folder);
    WriteFile(src + "/" + folder + "/update-manager.py", script);
    if (payloadBytes > 0) {
        std::mt19937 gen(8416);
        std::string data(payloadBytes, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        WriteFile(src + "/" + folder + "/payload.bin", data);
    }
    const std::string tarFile = rig.root / ("work/" + folder + ".tar");
    Run({"/usr/bin/tar", "-cf", tarFile, "-C", src, folder});
    Seal(tarFile, out, sealing);
}

PreampSetting& UpdateRig::MakeWithInternetUpdate(const std::string& version) {
    const std::string index =
        "<a href=\"8416-update-" + version + ".tar.gpg\">8416-update-" + version + ".tar.gpg</a>";
    MakeFakeTool(rig.bin, "wget", "case \"$4\" in */amp/) printf '%s\\n' '" + index + "';; *) exit 8;; esac");
    WriteFile(rig.Path("/version"), "0.81\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    bool newer = s.CheckForUpdates();
    s.Unlock();
    if (!newer) throw std::runtime_error("the update check found no update");
    return s;
}

std::vector<std::vector<std::string>> UpdateRig::Runs(const std::string& tool) const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(ReadFile(rig.root / (tool + ".runs")));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        size_t start = 0, end;
        while ((end = line.find('\x1f', start)) != std::string::npos) {
            args.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        runs.push_back(args);
    }
    return runs;
}

void UpdateRig::MovedPause(std::chrono::milliseconds asked) {
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        if (active != nullptr) {
            active->pausedMs_ += asked.count();
            active->Sample();
        }
    }
    std::this_thread::sleep_for(asked * kMovedSecond.count() / 1000);
}

// Read under the lock: the samples keep the order in which the file changed.
void UpdateRig::Sample() {
    if (!sampling_) return;
    std::lock_guard<std::mutex> lock(sampleMutex_);
    std::string text = ReadFile(rig.Path("/tmp/update-progress"));
    if (!text.empty() && (samples_.empty() || samples_.back() != text)) samples_.push_back(text);
}

void UpdateRig::StartSampling() {
    sampling_ = true;
    sampler_ = std::thread([this] {
        while (sampling_) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

std::vector<std::string> UpdateRig::ProgressLines() {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    return samples_;
}

std::string UpdateRig::ProgressAtSync() const { return ReadFile(rig.root / "progress-at-sync"); }

bool UpdateRig::WaitForFile(const std::string& path, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void UpdateRig::ProgressThreadEnded() {
    std::lock_guard<std::mutex> lock(activeMutex);
    if (active == nullptr) return;
    ++active->progressEnds_;
    active->progressEnded_.notify_all();
}

void UpdateRig::LetProgressThreadEnd(PreampSetting& s) {
    s.Lock();
    s.Updates().EndInstallation();
    s.Unlock();
    // A good line, whatever the file held: a bad one is read again a second later.
    WriteFile(rig.Path("/tmp/update-progress"), "settled|77\n");
    std::unique_lock<std::mutex> lock(activeMutex);
    if (!progressEnded_.wait_for(lock, kFaultPatience, [this] { return progressEnds_ > 0; }))
        throw std::runtime_error("the progress thread did not end");
}

std::string UpdateRig::EverythingWritten() const {
    std::string all;
    for (auto& entry : std::filesystem::recursive_directory_iterator(rig.root.path())) {
        const std::string p = entry.path().string();
        // The fake pswd and the maker's key material hold the passphrase by
        // design; dev/ holds the simulated PRU memory, gigabytes of zeros.
        if (p.rfind(rig.bin, 0) == 0 || p.rfind(rig.root / "work", 0) == 0 ||
            p.rfind(rig.root / "dev", 0) == 0)
            continue;
        if (entry.is_regular_file()) all += ReadFile(p);
    }
    return all;
}

}  // namespace qtest
