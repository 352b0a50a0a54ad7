// The service descriptions (SCPD) that this unit's device publishes.
#pragma once

// The OpenHome Product service, version 1: 13 actions, 22 state variables.
extern const char* const OHProductXML;

// The maker's device service: no actions; DeviceType, DeviceRole,
// UpdateVersion, Brightness, MAC and Serial, the last four evented.
extern const char* const QuellonNetDeviceXML;
