// Creating and releasing the running subsystems through the manager. Each
// scenario runs in a child: the manager and the signal handlers are
// process-wide. The program runs in a private network namespace: the UPnP
// subsystem's engine is on it.
#include "preamp/python/subsystems.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/simpleconfig.h"
#include "preamp/control/networkmonitor.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/signal_handler.h"
#include "preamp/upnp/upnpsubsystem.h"
#include "quellon-net-common/engine/enginethread.h"
#include "sim/powerregistersim.h"
#include "sim/prusim.h"
#include "sim/spichipserver.h"
#include "sim/switchchip.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// The simulated hardware of a unit root: PRU, power register and switch.
struct SimulatedUnit {
    explicit SimulatedUnit(const std::string& root)
        : pru(root), power(root), switchServer(root + "/dev/spidev1.0", switchChip.Server()) {
        pru.Start();
        power.Start();
        switchServer.Start();
    }
    qsim::SimulatedPru pru;
    qsim::SimulatedPowerRegister power;
    qsim::SwitchChip switchChip;
    qsim::SpiChipServer switchServer;
};

class SubsystemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtest::MakeDirs(root / "writeable");
        qtest::MakeDirs(root / "dev");
        qtest::MakeDirs(root / "etc");
        qtest::MakeDirs(root / "sys/class/net/eth0");
        qtest::WriteFile(
            root / "writeable/config",
            "default_volume -400\nmaster_volume -300\nupnp_uuid 5eb50000-0000-4000-8000-0000000000c1\n");
        qtest::WriteFile(root / "etc/hostname", "preamp-0042\n");
        qtest::WriteFile(root / "sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    }
    qtest::ChildResult Run(const std::function<int()>& body, int timeoutSec = 30) {
        return qtest::RunInChild(
            [&] {
                qtest::LogCapture capture;  // before anything logs
                log = &capture;
                setenv("AMP_ROOT", root.path().c_str(), 1);
                if (chdir(root.path().c_str()) != 0) return 99;
                return body();
            },
            timeoutSec);
    }
    qtest::TempDir root;
    qtest::LogCapture* log = nullptr;  // the child's capture
};

// Position of `text` in the log, npos when absent.
size_t At(const std::string& log, const std::string& text) { return log.find(text); }

TEST_F(SubsystemsTest, CreateFillsTheMembersAndDestroyingReleasesThem) {
    qtest::ChildResult r = Run([&] {
        SimulatedUnit unit(root.path());
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        amp::CreateSubsystems(*m);
        if (!m->signalHandler || !m->pruInterface || !m->preampSetting || !m->upnpSubsystem ||
            !m->networkMonitor || !m->displayManager)
            return 1;
        // The settings were loaded from the main configuration, the power
        // register written and the switch programmed.
        if (m->preampSetting->GetMasterVolume() != -300) return 11;
        if (unit.power.Value() != 0x20) return 12;
        if (unit.switchServer.Frames().empty()) return 13;
        // The UPnP subsystem handed over the configured UUID and the MAC
        // address, and answers the settings model's room.
        if (m->preampSetting->GetUUID() != "5eb50000-0000-4000-8000-0000000000c1") return 14;
        if (m->preampSetting->GetMAC() != "00:1a:2b:3c:4d:5e") return 15;
        if (m->preampSetting->GetRoom() != "Default Room") return 16;
        if (m->commandQueue || m->commandFactory) return 2;
        boost::shared_ptr<PruInterface> kept = m->pruInterface;
        delete m;
        if (amp::AmpSubsystemManager::instance != nullptr) return 3;
        // A copy held outside the manager keeps its object working.
        unit.pru.SetEncoder(2, 7, 1);
        if (!kept->GetEncoderChanged(2) || kept->GetEncoderValue(2) != 7) return 4;
        std::string text = log->Text();
        size_t created = At(text, "AmpSubsystemManager Creating Subsystems...");
        size_t destroying = At(text, "AmpSubsystemManager Destroying Subsystems...");
        size_t upnpStarted = At(text, "UpnpSubsystem started");
        // The display manager goes first, before the UPnP subsystem and the
        // configurations it reads.
        size_t display = text.find("DisplayManager destructor called.", destroying);
        size_t upnpStopped = text.find("Done upnp stop", destroying);
        size_t config = text.find("SimpleConfig max elapsed time", destroying);
        size_t done = At(text, "...AmpSubsystemManager reporting all subsystems destroyed.");
        if (created == std::string::npos || destroying == std::string::npos || done == std::string::npos)
            return 5;
        if (!(created < upnpStarted && upnpStarted < destroying && destroying < display &&
              display < upnpStopped && upnpStopped < config && config < done))
            return 6;
        // The next use makes a fresh manager with empty subsystem members.
        amp::AmpSubsystemManager* fresh = amp::AmpSubsystemManager::Instance();
        if (fresh->pruInterface || fresh->signalHandler || fresh->preampSetting || fresh->networkMonitor ||
            fresh->displayManager)
            return 7;
        if (fresh->config->GetAsInt("master_volume", 0) != -300) return 8;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(SubsystemsTest, DestroyingWithoutSubsystemsReleasesOnlyTheConfigurations) {
    qtest::ChildResult r = Run([&] {
        delete amp::AmpSubsystemManager::Instance();
        std::string text = log->Text();
        if (text.find("AmpSubsystemManager Destroying Subsystems...") == std::string::npos) return 1;
        if (text.find("...AmpSubsystemManager reporting all subsystems destroyed.") == std::string::npos)
            return 2;
        return amp::AmpSubsystemManager::instance == nullptr ? 0 : 3;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(SubsystemsTest, FailingPruLeavesTheSignalHandlerAndPassesTheError) {
    qtest::ChildResult r = Run([&] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        try {
            amp::CreateSubsystems(*m);  // no $AMP_ROOT/dev/mem
            return 1;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "Couldn't open /dev/mem??") return 2;
        }
        if (!m->signalHandler) return 3;
        if (m->pruInterface || m->preampSetting || m->upnpSubsystem || m->networkMonitor || m->displayManager)
            return 4;
        delete m;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(SubsystemsTest, SecondCreateReplacesEachObjectAfterBuildingItsSuccessor) {
    qtest::ChildResult r = Run([&] {
        SimulatedUnit unit(root.path());
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        amp::CreateSubsystems(*m);
        boost::shared_ptr<amp::SignalHandler> oldHandler = m->signalHandler;
        boost::shared_ptr<PruInterface> oldPru = m->pruInterface;
        boost::shared_ptr<PreampSetting> oldSetting = m->preampSetting;
        boost::shared_ptr<amp::UpnpSubsystem> oldUpnp = m->upnpSubsystem;
        boost::shared_ptr<amp::NetworkMonitor> oldMonitor = m->networkMonitor;
        boost::shared_ptr<amp::DisplayManager> oldDisplay = m->displayManager;
        amp::CreateSubsystems(*m);
        if (m->signalHandler == oldHandler || m->pruInterface == oldPru || m->preampSetting == oldSetting ||
            m->upnpSubsystem == oldUpnp || m->networkMonitor == oldMonitor || m->displayManager == oldDisplay)
            return 1;
        // The manager let go of each predecessor.
        if (oldHandler.use_count() != 1 || oldPru.use_count() != 1 || oldSetting.use_count() != 1 ||
            oldUpnp.use_count() != 1 || oldMonitor.use_count() != 1 || oldDisplay.use_count() != 1)
            return 2;
        delete m;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

// A stop while USB signals keep coming ends as a stop does: the release
// waits for the scans in flight, so none finds the subsystems half gone
// (which ended the process through std::terminate), and the storm never
// has more than one scan thread of each kind.
TEST_F(SubsystemsTest, AStopDuringAUsbSignalStormEndsAsAStopDoes) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        qtest::ChildResult r = Run(
            [&] {
                SimulatedUnit unit(root.path());
                amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
                amp::CreateSubsystems(*m);
                std::atomic<bool> stop{false};
                std::thread storm([&stop] {
                    for (int i = 0; !stop; ++i) {
                        kill(getpid(), i % 2 ? SIGUSR2 : SIGUSR1);
                        usleep(100);
                    }
                });
                if (!log->WaitFor("USB Storage Device Removed", qtest::kFaultPatience, 10 + run * 20))
                    return 1;
                delete m;
                stop = true;
                storm.join();
                return 0;
            },
            2 * static_cast<int>(qtest::kFaultPatience.count()));  // the wait, then the release
        ASSERT_TRUE(r.exited) << (r.signaled ? "killed by signal " + std::to_string(r.signal) : "hung")
                              << "\n"
                              << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
        EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
        EXPECT_EQ(r.output.find("no main configuration"), std::string::npos);
        EXPECT_NE(r.output.find("...AmpSubsystemManager reporting all subsystems destroyed."),
                  std::string::npos);
    }
}

// The emergency shutdown stops the running UPnP subsystem and exits with
// -69. When the stop cannot end, because the emergency began on the engine
// thread that the stop waits for (a fault in a UPnP callback), it is left
// behind after a bounded wait.
TEST_F(SubsystemsTest, EmergencyShutdownWithUpnpRunningExitsWithItsStatusInBoundedTime) {
    for (bool onEngineThread : {false, true}) {
        SCOPED_TRACE(onEngineThread ? "on the engine thread" : "on the caller's thread");
        qtest::ChildResult r = qtest::RunInChild(
            [&] {
                qtest::LogCapture capture;
                setenv("AMP_ROOT", root.path().c_str(), 1);
                if (chdir(root.path().c_str()) != 0) return 99;
                SimulatedUnit unit(root.path());
                amp::CreateSubsystems(*amp::AmpSubsystemManager::Instance());
                if (onEngineThread) {
                    qnet::EngineThread::Acquire()->Post(
                        [] { amp::AmpSubsystemManager::EmergencyShutdown(); });
                    sleep(60);
                    return 98;
                }
                amp::AmpSubsystemManager::EmergencyShutdown();
            },
            20);
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(187, r.status) << r.output;
        const size_t cleaning = At(r.output, "Cleaning up UpnpSubsystem before quitting...");
        const size_t stopping = r.output.find("About to call upnp stop", cleaning);
        const size_t stopped = r.output.find(
            onEngineThread ? "UPnP stop did not end within 3000 ms, quitting without it" : "Done upnp stop",
            cleaning);
        const size_t exiting = At(r.output, "About to exit.");
        EXPECT_TRUE(cleaning < stopping && stopping < stopped && stopped < exiting &&
                    exiting != std::string::npos)
            << r.output;
    }
}

}  // namespace
