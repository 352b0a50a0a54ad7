// The process-wide owner of libcorvina's running subsystem objects and of
// the main and skin configurations; performs the emergency shutdown.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "logger/log.h"

namespace Common {
class SimpleConfig;
}
class PreampSetting;
class PruInterface;
namespace amp {
class ICommandPathTester;
class UpnpSubsystem;
class NetworkMonitor;
class DisplayManager;
class CommandFactory;
class AmpCommandQueue;
class SignalHandler;
}  // namespace amp

namespace amp {

class AmpSubsystemManager {
public:
    static AmpSubsystemManager* Instance();
    virtual ~AmpSubsystemManager();
    AmpSubsystemManager(const AmpSubsystemManager&) = delete;
    AmpSubsystemManager& operator=(const AmpSubsystemManager&) = delete;

    // Creates the running subsystems in dependency order; an object already
    // held is released only after its successor is built.
    void CreateSubsystems();

    // Loads `path` into the existing main configuration, empty values allowed.
    void SetConfigFile(std::string path);

    // Ends the process: status -69, or -1 when a shutdown already began.
    [[noreturn]] static void EmergencyShutdown();

    static void SetStopFlag() {
        QLOG_FATAL << "AmpSubsystemManager::SetStopFlag() called";
        stopFlag = true;
    }

    // Empty until their subsystems are created; code that reaches an empty
    // member logs and skips it.
    boost::shared_ptr<ICommandPathTester> commandPathTester;
    boost::shared_ptr<UpnpSubsystem> upnpSubsystem;
    boost::shared_ptr<Common::SimpleConfig> config;
    boost::shared_ptr<Common::SimpleConfig> skinConfig;
    boost::shared_ptr<NetworkMonitor> networkMonitor;
    boost::shared_ptr<PreampSetting> preampSetting;
    boost::shared_ptr<DisplayManager> displayManager;
    boost::shared_ptr<CommandFactory> commandFactory;
    boost::shared_ptr<AmpCommandQueue> commandQueue;
    boost::shared_ptr<SignalHandler> signalHandler;
    boost::shared_ptr<PruInterface> pruInterface;

    static AmpSubsystemManager* instance;
    static bool stopFlag;
    static const std::string skinFolder;

private:
    AmpSubsystemManager();
};

}  // namespace amp
