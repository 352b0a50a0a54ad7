/*
 * Holds the preamp's subsystems in a singleton built on first use: construction loads the main and
 * skin configurations, CreateSubsystems builds the handlers, models and network monitor, and the
 * destructor stops the monitor's thread before releasing anything. ManagedInstance overloads hand
 * out the held members as raw pointers and throw when one is absent, and EmergencyShutdown ends
 * the process after a crash or a thread failure.
 */
#include "ampsubsystemmanager.h"

#include <SDL/SDL.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "networkmonitor.h"
#include "preampsetting.h"
#include "pru.h"
#include "signal_handler.h"
#include "simpleconfig.h"
#include "thread.h"
#include "timehelper.h"

namespace amp {

AmpSubsystemManager* AmpSubsystemManager::instance = nullptr;
bool AmpSubsystemManager::stopFlag = false;
const std::string AmpSubsystemManager::skinFolder = "skins/8416/";

namespace {

// Set by the first emergency shutdown and never cleared.
std::atomic<bool> emergencyShutdownRunning(false);

// Logs and throws rather than returning null, so no ManagedInstance caller gets a null pointer;
// ownership stays with the manager.
template <typename T>
T* RequireMember(const boost::shared_ptr<T>& member, const char* what) {
    if (!member) {
        std::string text = std::string("ManagedInstanceLock: the subsystem manager holds no ") + what;
        QLOG_ERROR << text;
        throw std::runtime_error(text);
    }
    return member.get();
}

}  // namespace

AmpSubsystemManager* AmpSubsystemManager::Instance() {
    // The destructor resets this pointer, so a call after destruction builds a new manager.
    if (instance == nullptr) instance = new AmpSubsystemManager();
    return instance;
}

AmpSubsystemManager::AmpSubsystemManager() {
    config.reset(new Common::SimpleConfig("config.txt", ""));
    config->SetMissingKeyLogging(true);
    config->Load("/writeable/config", true);

    std::string skinConfigPath = skinFolder + "skinconfig";
    skinConfig.reset(new Common::SimpleConfig("config.txt", ""));
    // Missing keys are logged for the main configuration only.
    skinConfig->SetMissingKeyLogging(false);
    skinConfig->Load(skinConfigPath, true);
}

void AmpSubsystemManager::CreateSubsystems() {
    qx::logger::Logger::getLogger()->getStream(__FILE__, __func__, __LINE__, qx::logger::Logger::eInfo)
        << "AmpSubsystemManager Creating Subsystems...";
    // Handlers first, so that a crash in a later step ends in the emergency shutdown.
    signalHandler.reset(new SignalHandler());
    pruInterface.reset(new PruInterface());
    preampSetting.reset(new PreampSetting());
    networkMonitor.reset(new NetworkMonitor());
    // The monitor starts last, once the PRU interface and settings model its thread reaches exist.
    networkMonitor->StartRunning();
}

AmpSubsystemManager::~AmpSubsystemManager() {
    qx::logger::Logger::getLogger()->getStream(__FILE__, __func__, __LINE__, qx::logger::Logger::eInfo)
        << "AmpSubsystemManager Destroying Subsystems...";
    // The monitor's thread reaches the settings model, the configuration and
    // the PRU interface on a wake-up packet, all released before the monitor.
    if (networkMonitor) networkMonitor->StopRunning();
    displayManager.reset();
    upnpSubsystem.reset();
    pruInterface.reset();
    config.reset();
    skinConfig.reset();
    networkMonitor.reset();
    preampSetting.reset();
    signalHandler.reset();
    SDL_Quit();
    qx::logger::Logger::getLogger()->getStream(__FILE__, __func__, __LINE__, qx::logger::Logger::eInfo)
        << "...AmpSubsystemManager reporting all subsystems destroyed.";
    instance = nullptr;
}

void AmpSubsystemManager::SetConfigFile(std::string path) { config->Load(path, true); }

void AmpSubsystemManager::EmergencyShutdown() {
    // exchange hands back the old value, so only the first caller goes on; a second call, such as
    // a crash during this shutdown, logs a backtrace and exits at once.
    if (emergencyShutdownRunning.exchange(true)) {
        SignalHandler::LogBacktrace();
        QLOG_ERROR << "EmergencyShutdown called again, exiting";
        exit(-1);
    }
    QLOG_ERROR << "Emergency shutdown backtrace:";
    SignalHandler::LogBacktrace();

    // The Lua loop and the UPnP engine are acted on once they exist.
    QLOG_WARN << "Stopping Lua thread before quitting...";
    QLOG_WARN << "Stopping SDL before quitting...";
    SDL_Quit();
    QLOG_WARN << "Cleaning up UpnpSubsystem before quitting...";

    SetStopFlag();
    QLOG_WARN << "About to exit.";
    // The exit codes tell a first emergency shutdown from a repeated one.
    exit(-69);
}

// The unused pointer argument only picks the overload; each goes through Instance(), so a call can
// create the manager.
Common::SimpleConfig* ManagedInstance(Common::SimpleConfig*) {
    return RequireMember(AmpSubsystemManager::Instance()->config, "main configuration");
}

PreampSetting* ManagedInstance(PreampSetting*) {
    return RequireMember(AmpSubsystemManager::Instance()->preampSetting, "PreampSetting");
}

UpnpSubsystem* ManagedInstance(UpnpSubsystem*) {
    return RequireMember(AmpSubsystemManager::Instance()->upnpSubsystem, "UpnpSubsystem");
}

ICommandPathTester* ManagedInstance(ICommandPathTester*) {
    return RequireMember(AmpSubsystemManager::Instance()->commandPathTester, "ICommandPathTester");
}

}  // namespace amp

namespace Common {

// An exception leaving a thread and a thread object destroyed while running both end the process
// here.
void CorvinaThreadTraits::ExceptionEscaped() { amp::AmpSubsystemManager::EmergencyShutdown(); }

void CorvinaThreadTraits::DestroyedWhileRunning() { amp::AmpSubsystemManager::EmergencyShutdown(); }

}  // namespace Common
