// Creating and releasing the running subsystems through the manager. Each
// scenario runs in a child: the manager and the signal handlers are
// process-wide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <stdexcept>
#include <string>

#include "ampsubsystemmanager.h"
#include "logcapture.h"
#include "prusim.h"
#include "pru.h"
#include "signal_handler.h"
#include "simpleconfig.h"
#include "testsupport.h"

namespace {

class SubsystemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtest::MakeDirs(root / "writeable");
        qtest::MakeDirs(root / "dev");
        qtest::WriteFile(root / "writeable/config", "master_volume -300\n");
    }
    qtest::ChildResult Run(const std::function<int()>& body) {
        return qtest::RunInChild([&] {
            qtest::LogCapture capture;  // before anything logs
            log = &capture;
            setenv("AMP_ROOT", root.path().c_str(), 1);
            if (chdir(root.path().c_str()) != 0) return 99;
            return body();
        });
    }
    qtest::TempDir root;
    qtest::LogCapture* log = nullptr;  // the child's capture
};

// Position of `text` in the log, npos when absent.
size_t At(const std::string& log, const std::string& text) { return log.find(text); }

TEST_F(SubsystemsTest, CreateFillsTheMembersAndDestroyingReleasesThem) {
    qtest::ChildResult r = Run([&] {
        qsim::SimulatedPru pru(root.path());
        pru.Start();
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        m->CreateSubsystems();
        if (!m->signalHandler || !m->pruInterface) return 1;
        if (m->upnpSubsystem || m->displayManager || m->commandQueue || m->commandFactory) return 2;
        boost::shared_ptr<PruInterface> kept = m->pruInterface;
        delete m;
        if (amp::AmpSubsystemManager::instance != nullptr) return 3;
        // A copy held outside the manager keeps its object working.
        pru.SetEncoder(2, 7, 1);
        if (!kept->GetEncoderChanged(2) || kept->GetEncoderValue(2) != 7) return 4;
        std::string text = log->Text();
        size_t created = At(text, "AmpSubsystemManager Creating Subsystems...");
        size_t destroying = At(text, "AmpSubsystemManager Destroying Subsystems...");
        size_t config = text.find("SimpleConfig max elapsed time", destroying);
        size_t done = At(text, "...AmpSubsystemManager reporting all subsystems destroyed.");
        if (created == std::string::npos || destroying == std::string::npos || done == std::string::npos) return 5;
        if (!(created < destroying && destroying < config && config < done)) return 6;
        // The next use makes a fresh manager with empty subsystem members.
        amp::AmpSubsystemManager* fresh = amp::AmpSubsystemManager::Instance();
        if (fresh->pruInterface || fresh->signalHandler) return 7;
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
        if (text.find("...AmpSubsystemManager reporting all subsystems destroyed.") == std::string::npos) return 2;
        return amp::AmpSubsystemManager::instance == nullptr ? 0 : 3;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(SubsystemsTest, FailingPruLeavesTheSignalHandlerAndPassesTheError) {
    qtest::ChildResult r = Run([&] {
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        try {
            m->CreateSubsystems();  // no $AMP_ROOT/dev/mem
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
        qsim::SimulatedPru pru(root.path());
        pru.Start();
        amp::AmpSubsystemManager* m = amp::AmpSubsystemManager::Instance();
        m->CreateSubsystems();
        boost::shared_ptr<amp::SignalHandler> oldHandler = m->signalHandler;
        boost::shared_ptr<PruInterface> oldPru = m->pruInterface;
        m->CreateSubsystems();
        if (m->signalHandler == oldHandler || m->pruInterface == oldPru) return 1;
        if (oldHandler.use_count() != 1 || oldPru.use_count() != 1) return 2;  // the manager let go
        delete m;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
