/*
 * Owns the process-wide subsystem manager, which is created on the first Instance() call and loads
 * the main and skin configurations. The ManagedInstance overloads hand ManagedInstanceLock the
 * manager's member of each guarded type, and they throw when that member is empty. The destructor
 * first stops the cross-subsystem workers, then releases every member in a fixed order, shuts SDL
 * down and clears the singleton pointer.
 */
#include "preamp/core/ampsubsystemmanager.h"

#include <SDL/SDL.h>

#include <stdexcept>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/simpleconfig.h"
#include "preamp/core/managedinstance.h"

QLOG_SOURCE(qx::logger::sources::kAmpSubsystemManager);

namespace amp {

AmpSubsystemManager* AmpSubsystemManager::instance = nullptr;
bool AmpSubsystemManager::stopFlag = false;
// With this folder, the skin configuration is read from "skins/8416/skinconfig".
const std::string AmpSubsystemManager::skinFolder = "skins/8416/";

namespace {

// Returns the raw pointer only; ownership stays with the shared_ptr member. An empty member is
// logged and then thrown as std::runtime_error naming `what`.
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
    if (instance == nullptr) instance = new AmpSubsystemManager();
    return instance;
}

AmpSubsystemManager::AmpSubsystemManager() {
    // The main configuration logs missing keys, while the skin configuration does not. Both loads
    // pass true, as SetConfigFile does.
    config.reset(new Common::SimpleConfig("config.txt", ""));
    config->SetMissingKeyLogging(true);
    config->Load("/writeable/config", true);

    std::string skinConfigPath = skinFolder + "skinconfig";
    skinConfig.reset(new Common::SimpleConfig("config.txt", ""));
    skinConfig->SetMissingKeyLogging(false);
    skinConfig->Load(skinConfigPath, true);
}

AmpSubsystemManager::~AmpSubsystemManager() {
    QLOG_STREAM(qlogSourceFile, qx::logger::Logger::eInfo, qx::logger::color::kReset)
        << "AmpSubsystemManager Destroying Subsystems...";
    // The network monitor's thread reaches the settings model, the
    // configuration and the PRU interface on a wake-up packet, all released
    // before the monitor.
    if (stopWorkers) stopWorkers();
    // stopWorkers has already run, so no worker thread is still reaching these members while they
    // are released.
    displayManager.reset();
    upnpSubsystem.reset();
    pruInterface.reset();
    config.reset();
    skinConfig.reset();
    networkMonitor.reset();
    preampSetting.reset();
    signalHandler.reset();
    SDL_Quit();
    QLOG_STREAM(qlogSourceFile, qx::logger::Logger::eInfo, qx::logger::color::kReset)
        << "...AmpSubsystemManager reporting all subsystems destroyed.";
    // Cleared so that a later Instance() builds a new manager instead of returning the deleted
    // one.
    instance = nullptr;
}

void AmpSubsystemManager::SetConfigFile(std::string path) { config->Load(path, true); }

// The null pointer argument only selects the overload. Calling Instance() here creates the manager
// if none exists.
Common::SimpleConfig* ManagedInstance(Common::SimpleConfig*) {
    return RequireMember(AmpSubsystemManager::Instance()->config, "main configuration");
}

PreampSetting* ManagedInstance(PreampSetting*) {
    return RequireMember(AmpSubsystemManager::Instance()->preampSetting, "PreampSetting");
}

UpnpSubsystem* ManagedInstance(UpnpSubsystem*) {
    return RequireMember(AmpSubsystemManager::Instance()->upnpSubsystem, "UpnpSubsystem");
}

DisplayManager* ManagedInstance(DisplayManager*) {
    return RequireMember(AmpSubsystemManager::Instance()->displayManager, "DisplayManager");
}

ICommandPathTester* ManagedInstance(ICommandPathTester*) {
    return RequireMember(AmpSubsystemManager::Instance()->commandPathTester, "ICommandPathTester");
}

}  // namespace amp
