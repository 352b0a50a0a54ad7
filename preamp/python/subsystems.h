// Creation of libcorvina's running subsystems, and the hooks through which
// the lower layers reach the higher ones at run time.
#pragma once

namespace amp {

class AmpSubsystemManager;

// Creates the running subsystems of `manager` in dependency order (signal
// handler, PRU interface, settings model, UPnP subsystem, network monitor,
// display manager) after connecting the higher layers' hooks
// (ConnectUpdateHooks, ConnectUpnpHooks, the Lua commands). The display
// manager gets its input hooks but is initialised only by the Lua thread. An
// object already held is released only after its successor is built; on a
// failure the error passes to the caller and the later members stay as they
// were.
void CreateSubsystems(AmpSubsystemManager& manager);

}  // namespace amp
