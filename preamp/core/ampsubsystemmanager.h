// The process-wide owner of libcorvina's running subsystem objects and of
// the main and skin configurations; performs the emergency shutdown.
//
// The manager sits in the core layer and knows its subsystems by forward
// declaration only: the application layer creates them (CreateSubsystems in
// preamp/python/subsystems.h) and fills the members; the destructor releases
// them in a fixed order.
#pragma once

#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>

#include "common/logger/log.h"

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

    // Loads `path` into the existing main configuration, empty values allowed.
    void SetConfigFile(std::string path);

    // Ends the process: status -69, or -1 when a shutdown already began.
    [[noreturn]] static void EmergencyShutdown();

    static void SetStopFlag() {
        QLOG_STREAM("ampsubsystemmanager.h", ::qx::logger::Logger::eFatal, ::qx::logger::color::kFatal)
            << "AmpSubsystemManager::SetStopFlag() called";
        stopFlag = true;
    }

    // Set by the creator of the subsystems: stops the threads that reach
    // other subsystems. The destructor runs it before it releases anything.
    std::function<void()> stopWorkers;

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
