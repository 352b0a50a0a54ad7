// Devices that publish a service description at an address containing
// "empty.xml" are ignored: a control point reports no such device as added,
// subscribes to none of its services and keeps nothing of it.
//
// The check walks a described root device as its service descriptions would
// be fetched, embedded devices first, then the device's own services, and
// stops at the first service whose description cannot be fetched: an address
// that is not a valid absolute HTTP URL, or one that holds "empty.xml"
// anywhere (case matters). Either drops the whole root device.
#pragma once

#include <libgupnp/gupnp.h>

#include <string>

namespace qnet {

enum class ScpdUrlVerdict {
    kFetch,       // the description would be fetched
    kInvalidUrl,  // not a valid absolute HTTP URL
    kIgnored,     // holds "empty.xml"
};

ScpdUrlVerdict CheckScpdUrl(const char* url);

// Whether the control point must drop this root device. Engine thread (the
// device is a GUPnP proxy); logs the reason of a drop.
bool IsIgnoredDevice(GUPnPDeviceInfo* root);

}  // namespace qnet
