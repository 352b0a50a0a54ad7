// Subsystem manager: the lazy instance, the two configurations it loads,
// the stop flag and the guard on its objects.
#include "preamp/core/ampsubsystemmanager.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/simpleconfig.h"
#include "common/timehelper.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/core/managedinstance.h"
#include "tests/support/testsupport.h"

namespace {

// A unit root with a main configuration and a working folder with a skin.
class ManagerTest : public ::testing::Test {
protected:
    // The main configuration lives at writeable/config under the root and is reached as the unit
    // path /writeable/config. The skin configuration is relative to the working folder.
    void SetUp() override {
        qtest::MakeDirs(root / "writeable");
        qtest::MakeDirs(work / "skins/8416");
        qtest::WriteFile(root / "writeable/config", "Master_Volume -200\n");
        qtest::WriteFile(work / "skins/8416/skinconfig", "FONT_FILE fonts/a.ttf\n");
    }
    // Runs `body` in a child with AMP_ROOT and the working folder set.
    qtest::ChildResult Run(const std::function<int()>& body) {
        // Runs in a child, so the singleton, AMP_ROOT and the changed working folder never reach
        // the test process; a failed chdir returns 99.
        return qtest::RunInChild([&] {
            setenv("AMP_ROOT", root.path().c_str(), 1);
            if (chdir(work.path().c_str()) != 0) return 99;
            return body();
        });
    }
    qtest::TempDir root;
    qtest::TempDir work;
};

// Keys are looked up case-insensitively: the file's Master_Volume is read as master_volume, and
// FONT_FILE as font_file.
TEST_F(ManagerTest, InstanceLoadsBothConfigurationsOnce) {
    qtest::ChildResult r = Run([] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        if (amp::AmpSubsystemManager::Instance() != m) return 1;
        if (m->config->GetFileName() != "/writeable/config") return 2;
        if (m->config->GetAsInt("master_volume", 0) != -200) return 3;
        if (m->skinConfig->GetFileName() != "skins/8416/skinconfig") return 4;
        if (m->skinConfig->Get("font_file", "") != "fonts/a.ttf") return 5;
        // No subsystem object exists yet; Instance only loads the two configurations.
        if (m->preampSetting || m->pruInterface || m->upnpSubsystem || m->displayManager ||
            m->networkMonitor || m->signalHandler || m->commandFactory || m->commandQueue ||
            m->commandPathTester)
            return 6;
        // MARK splits the output so only lookups after it are checked. The main configuration logs
        // a missing key; the skin configuration does not.
        printf("MARK\n");
        m->config->Get("absent_main", "d1");
        m->skinConfig->Get("absent_skin", "d2");
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    std::string after = r.output.substr(r.output.find("MARK\n"));
    EXPECT_NE(after.find("The config file \"/writeable/config\" has no entry for the key \"absent_main\""),
              std::string::npos)
        << r.output;
    EXPECT_EQ(after.find("absent_skin"), std::string::npos) << r.output;
}

TEST_F(ManagerTest, MissingConfigurationsLeaveTheManagerWithDefaults) {
    // Without the file the manager still builds, with an empty main configuration that falls back
    // to each default.
    unlink((root / "writeable/config").c_str());
    qtest::ChildResult r = Run([] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        return m->config->GetAsInt("master_volume", -350) == -350 && m->config->Size() == 0 ? 0 : 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("SimpleConfig::Load('/writeable/config')  Error:  Unable to find or open that file."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("has no entry for the key \"master_volume\""), std::string::npos) << r.output;
}

// SetConfigFile reloads into the same object and replaces its entries. A missing file leaves it
// empty but takes the new name.
TEST_F(ManagerTest, SetConfigFileReloadsTheSameObject) {
    // Relative to the working folder the child moves into.
    qtest::WriteFile(work / "other", "balance 3\n");
    qtest::ChildResult r = Run([] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        Common::SimpleConfig* before = m->config.get();
        m->SetConfigFile("other");
        if (m->config.get() != before) return 1;
        if (m->config->GetAsInt("balance", 0) != 3 || m->config->Size() != 1) return 2;
        m->SetConfigFile("missing");
        if (m->config->Size() != 0 || m->config->GetFileName() != "missing") return 3;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

// Deleting the instance clears the pointer, and the stop flag outlives it. The next Instance reads
// the skin file again.
TEST_F(ManagerTest, DestroyedManagerIsMadeAnewAndTheStopFlagStays) {
    qtest::ChildResult r = Run([] {
        amp::AmpSubsystemManager::Instance();
        amp::AmpSubsystemManager::SetStopFlag();
        delete amp::AmpSubsystemManager::instance;
        if (amp::AmpSubsystemManager::instance != nullptr) return 1;
        if (!amp::AmpSubsystemManager::stopFlag) return 2;
        // A relative path, since the child's working folder is the work root.
        qtest::WriteFile("skins/8416/skinconfig", "font_file b.ttf\n");
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        return m->skinConfig->Get("font_file", "") == "b.ttf" ? 0 : 3;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("AmpSubsystemManager::SetStopFlag() called"), std::string::npos) << r.output;
}

// The guard takes the main configuration's lock for its scope. The thread blocks in Lock while the
// guard lives and gets the lock once the scope ends.
TEST_F(ManagerTest, GuardHoldsTheMainConfigurationForItsScope) {
    qtest::ChildResult r = Run([] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        std::atomic<bool> got{false};
        std::thread other;
        {
            amp::ManagedInstanceLock<Common::SimpleConfig> guard;
            other = std::thread([&] {
                m->config->Lock();
                got = true;
                m->config->Unlock();
            });
            // 100 ms gives the thread time to reach Lock; got still being false shows it is
            // blocked.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (got) return 1;
        }
        other.join();
        return got ? 0 : 2;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(ManagerTest, GuardOnAnObjectTheManagerDoesNotHoldThrows) {
    qtest::ChildResult r = Run([] {
        try {
            // The manager holds no PreampSetting, so ManagedInstance throws a runtime_error whose
            // message names the type.
            amp::ManagedInstance(static_cast<PreampSetting*>(nullptr));
        } catch (const std::runtime_error&) {
            return 0;
        }
        return 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("the subsystem manager holds no PreampSetting"), std::string::npos) << r.output;
}

TEST_F(ManagerTest, EmergencyShutdownBeforeTheSubsystemsExitsWith187) {
    // EmergencyShutdown ends the process with status 187, so the body never returns.
    qtest::ChildResult r = Run([]() -> int { amp::AmpSubsystemManager::EmergencyShutdown(); });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    EXPECT_NE(r.output.find("About to exit."), std::string::npos) << r.output;
}

TEST_F(ManagerTest, EmergencyShutdownClosesAnOpenDisplay) {
    qtest::ChildResult r = Run([]() -> int {
        // Returns 3 if no video mode opens, keeping a missing display apart from the shutdown's
        // 187.
        if (SDL_Init(SDL_INIT_VIDEO) != 0 || SDL_SetVideoMode(32, 16, 32, SDL_SWSURFACE) == nullptr) return 3;
        // The UPnP step comes after SDL's.
        struct Probe final : amp::EmergencyUpnpCleanUp {
            // Printing from the UPnP clean-up shows whether SDL was already shut when that later
            // step ran.
            void CleanUpUpnp() noexcept override {
                std::printf("SDL video still open: %s\n", SDL_WasInit(SDL_INIT_VIDEO) ? "yes" : "no");
            }
        };
        // Static, so it stays valid for the whole shutdown.
        static Probe probe;
        amp::ConnectEmergencyUpnpCleanUp(&probe);
        amp::AmpSubsystemManager::EmergencyShutdown();
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    EXPECT_NE(r.output.find("SDL video still open: no"), std::string::npos) << r.output;
}

}  // namespace
