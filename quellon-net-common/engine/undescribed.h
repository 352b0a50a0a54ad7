// Root devices announced to one GUPnP control point whose description could
// not be fetched. GUPnP fetches a description when a device is first
// announced and tries a few times more; after that it waits for an
// announcement that GSSDP never passes on, since the device stays in its
// cache: a device whose server was busy for a minute would stay unknown as
// long as it keeps announcing itself. Here each such device is announced to
// the control point again (its "resource-available" signal, as GSSDP would)
// once no fetch of its description is under way, after the first wait,
// doubled on each further failure up to the longest: it is described as soon
// as its server answers, and a server that never answers costs a fetch per
// longest wait.
//
// A device leaves the list when GUPnP makes a proxy of it (Described) or when
// GSSDP reports it gone. At most kMaxDevices are kept: far more than a
// network holds; a device announced beyond them is left to GUPnP's own tries.
// Failures and that refusal are logged once per cause and interval (the
// RefusalLog handed in).
//
// Engine thread only; the control point and its context outlive this.
#pragma once

#include <libgupnp/gupnp.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quellon-net-common/engine/refusallog.h"

namespace qnet {

// The wait before the attempt after `failed` failed ones: `first`, doubled on
// each, up to `longest`.
std::chrono::seconds Backoff(std::chrono::seconds first, std::chrono::seconds longest, unsigned failed);

class UndescribedDevices {
public:
    static constexpr size_t kMaxDevices = 1024;

    struct Waits {
        std::chrono::seconds first, longest;
    };
    // `waits` is asked at each failure; `ignored` says which UUIDs to leave
    // alone (the engine's own devices).
    UndescribedDevices(GUPnPControlPoint* point, std::function<Waits()> waits,
                       std::function<bool(const std::string&)> ignored, RefusalLog& lines);
    ~UndescribedDevices();
    UndescribedDevices(const UndescribedDevices&) = delete;
    UndescribedDevices& operator=(const UndescribedDevices&) = delete;

    // GUPnP made a proxy of the device with this UUID (without "uuid:").
    void Described(const std::string& uuid);
    // The devices kept now: at most kMaxDevices.
    size_t Waiting() const { return devices_.size(); }

private:
    struct Device {
        UndescribedDevices* owner;
        std::string uuid;
        std::string usn;
        std::vector<std::string> locations;  // as announced
        std::vector<std::string> urls;       // the same, as the session's messages name them
        unsigned failed = 0;                 // fetches that failed
        unsigned fetching = 0;               // fetches of its description under way
        GSource* refetch = nullptr;          // a reference, while the next attempt waits
    };

    static void OnAvailable(GSSDPResourceBrowser* browser, const char* usn, GList* locations,
                            gpointer self) noexcept;
    static void OnUnavailable(GSSDPResourceBrowser* browser, const char* usn, gpointer self) noexcept;
    static void OnQueued(SoupSession* session, SoupMessage* msg, gpointer self) noexcept;
    static void OnUnqueued(SoupSession* session, SoupMessage* msg, gpointer self) noexcept;
    static gboolean OnRefetch(gpointer device) noexcept;

    // The device whose description `msg` fetches; null when none.
    Device* FetchedBy(SoupMessage* msg);
    void Failed(Device& device, SoupMessage* msg);
    void Forget(std::map<std::string, Device>::iterator device);
    // Takes the device's urls out of byUrl_.
    void Unindex(const Device& device);

    GUPnPControlPoint* const point_;
    SoupSession* const session_;
    const std::function<Waits()> waits_;
    const std::function<bool(const std::string&)> ignored_;
    RefusalLog& lines_;
    std::map<std::string, Device> devices_;          // by UUID
    std::multimap<std::string, std::string> byUrl_;  // the UUIDs of devices_, by their urls
};

}  // namespace qnet
