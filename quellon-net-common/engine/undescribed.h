// Root devices announced to one GUPnP control point whose description could
// not be fetched. GUPnP fetches a description when a device is first
// announced and tries a few times more; after that it waits for an
// announcement that GSSDP never passes on, since the device stays in its
// cache: a device whose server was busy for a minute would stay unknown as
// long as it keeps announcing itself. Here each such device is announced to
// the control point again (its "resource-available" signal, as GSSDP would)
// once no fetch of its description is under way: after GUPnP's own tries
// (it tries again after an error status, kLibraryTries in all, never after a
// failed connection), the first wait, doubled on each attempt of ours up to
// the longest, and at most kAnsweringHostWait while its host answered
// anything (a refusal too) within that time. It is described soon after its server answers, and a
// server that never answers costs a fetch per longest wait.
//
// A device leaves the list when GUPnP makes a proxy of it (Described) or when
// GSSDP reports it gone. The list holds kMaxDevices; when it is full, a new
// device takes the place of the oldest device of the host (the address of the
// first location) holding the most, when its own host holds at least two
// fewer, or else of the oldest of the server (address and port) of its own
// host holding the most, when its own server holds at least two fewer. The
// devices whose description could not be fetched are shared by host too: a
// host keeps at most kMaxPerHost of them, far more than a host serves that
// fail at once; one beyond takes the place of the oldest of the server of its
// host holding the most of them, on the same terms. Else it is left to
// GUPnP's own tries: a host that announces thousands of devices that never
// answer fills only its own share. Failures and refusals are logged once per
// cause and interval (the RefusalLog handed in).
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
    static constexpr size_t kMaxPerHost = 64;
    static constexpr std::chrono::seconds kAnsweringHostWait{60};
    // GUPnP's fetches of one announcement, and its longest wait between two.
    static constexpr unsigned kLibraryTries = 4;
    static constexpr std::chrono::seconds kLibraryLongestRetry{20};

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
    bool Keeps(const std::string& uuid) const { return devices_.count(uuid) != 0; }

private:
    using Clock = std::chrono::steady_clock;
    struct Device {
        UndescribedDevices* owner;
        std::string uuid;
        std::string usn;
        std::vector<std::string> locations;  // as announced
        std::vector<std::string> urls;       // the same, as the session's messages name them
        std::string host, server;            // of its first location; the server is "host:port"
        unsigned long long admitted = 0;     // the order it was kept in: the oldest gives way first
        bool failedBefore = false;           // a fetch of it failed: it counts against its host's share
        unsigned attempts = 0;               // fetches of ours (GUPnP's own tries not counted)
        unsigned libraryFailures = 0;        // answers with an error status since GUPnP's last first try
        unsigned fetching = 0;               // fetches of its description under way
        GSource* refetch = nullptr;          // a reference, while the next attempt waits
    };
    // What one host holds in the list, and when it last answered a request.
    struct Host {
        size_t devices = 0;
        std::map<std::string, size_t> servers;   // its devices by server
        size_t failed = 0;                       // those whose fetch failed
        std::map<std::string, size_t> failedBy;  // the same, by server
        bool answered = false;
        Clock::time_point lastAnswer;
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
    // Whether a new device of that server finds a place in a full list, made
    // by letting another device go where the shares say so; logs a refusal.
    bool Admit(const std::string& uuid, const std::string& host, const std::string& server);
    // Whether the device, whose first fetch failed, finds a place in its
    // host's share, likewise.
    bool TakeShare(Device& device);
    // The oldest device that `matches`; devices_.end() when none does.
    std::map<std::string, Device>::iterator Oldest(const std::function<bool(const Device&)>& matches);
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
    std::map<std::string, Host> hosts_;              // the hosts of devices_
    unsigned long long admissions_ = 0;
};

}  // namespace qnet
