// Connects the update layer to the layers below it, which start its work at
// run time: the USB scans of SIGUSR1 and SIGUSR2 (signal handler) and the
// settings model's CheckForUpdates and InstallUpdate. The application layer
// calls it before it creates the subsystems; repeating it changes nothing.
#pragma once

namespace amp {

void ConnectUpdateHooks();

}  // namespace amp
