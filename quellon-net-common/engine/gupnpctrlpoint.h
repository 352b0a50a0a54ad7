// The control point on the network: GUPnP control points, one per network
// context of the engine it is added to (UpnpEngine::AddCtrlPoint), searching
// for devices of one search target.
//
// Which devices it reports (OnDeviceAdded), each once, by UUID, whatever the
// number of interfaces it is seen on:
//  - never a device of its own engine (ContextUser::IgnoreUUID);
//  - never one that IsIgnoredDevice drops (a service description at an
//    address holding "empty.xml", or at an invalid one);
//  - only once its description and every service description of it were
//    fetched. A description or service description that could not be
//    fetched (a busy or silent server, a guard's cut) is fetched again after
//    Retries::refetchWait, doubled on each failure up to
//    Retries::longestWait, while the device is announced (UndescribedDevices
//    for descriptions): a device is reported once its server answers, never
//    lost to a server that was slow for a while. Logged once per cause and
//    interval.
// A reported device is reported removed (OnDeviceRemoved) when it says
// byebye, when its announcement expires, or when the last interface it was
// seen on goes. It is followed through the first interface and address it
// was seen on; when that one goes while it is still seen on another, it is
// reported removed and then added again from the other.
//
// Subscriptions last until they are cancelled or the device goes; events come
// with their variables in the order the device sent them. GUPnP drops an
// event message that comes before it has read the answer to its subscription,
// and a device sends its first one right after answering, so a subscription
// whose first event has not come within Retries::firstEventWait is made anew,
// kFirstEventRenewals times at once and then at the waits below, for as long
// as no event comes. A subscription that the device refuses
// or loses (a 503 while its places are taken, a device that restarted and
// forgot it) is made anew after Retries::resubscribeWait, doubled on each
// attempt up to Retries::longestWait, for as long as the device is followed:
// a peer whose places an attacker holds for an hour is subscribed to once
// they are free. Those lines are logged once per cause and then counted
// (RefusalLog), since anyone can announce devices that never answer. No request ever
// waits for a device: subscribing, renewing, cancelling and actions run in
// the background on the engine thread, and an action that cannot be answered
// any more because its interface went away is answered with kFailure then.
//
// Threads: callbacks and GUPnP objects live on the engine thread. Subscribe
// from another thread waits at most UpnpEngine::kWaitLimit for it and throws
// std::logic_error when that thread holds the control point's lock.
// InvokeAction never waits. Made only through Create (shared ownership).
#pragma once

#include <libgupnp/gupnp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/contextuser.h"
#include "quellon-net-common/engine/ctrlpoint.h"
#include "quellon-net-common/engine/enginethread.h"
#include "quellon-net-common/engine/fetchedfrom.h"
#include "quellon-net-common/engine/refusallog.h"
#include "quellon-net-common/engine/undescribed.h"

namespace qnet {

class GupnpCtrlPoint : public CtrlPoint,
                       public ContextUser,
                       public std::enable_shared_from_this<GupnpCtrlPoint> {
public:
    static constexpr unsigned kFirstEventRenewals = 3;
    static constexpr std::chrono::seconds kLogInterval{60};
    struct Retries {
        std::chrono::seconds firstEventWait{5};
        // Before the first new attempt after a loss; each further one waits
        // twice the one before, up to longestWait.
        std::chrono::seconds resubscribeWait{15};
        // Before a description or service description that could not be
        // fetched is fetched again (after GUPnP's own tries); each further
        // time waits twice as long, up to longestWait.
        std::chrono::seconds refetchWait{15};
        std::chrono::seconds longestWait{600};
    };

    // "upnp:rootdevice" searches for every root device.
    static std::shared_ptr<GupnpCtrlPoint> Create(const std::string& searchTarget);
    ~GupnpCtrlPoint() override;

    // For the subscriptions made from now on.
    void SetRetries(const Retries& retries);

    int Subscribe(const RemoteService& service, bool cancel) override;
    int InvokeAction(const ActionReference& action, void* userdata) override;

    // ContextUser
    void OnContextAvailable(GUPnPContext* context) override;
    void OnContextUnavailable(GUPnPContext* context) override;
    void IgnoreUUID(const std::string& uuid) override;

private:
    struct Describing;
    struct Subscription;
    struct PendingCall;
    // One device proxy of GUPnP for a device (a reference), and the context it
    // came on. A device is seen once per context and, when it publishes more
    // than one address, once per address.
    using Sighting = std::pair<GUPnPContext*, GUPnPDeviceProxy*>;
    // One device as this control point knows it, by UUID.
    struct Found {
        std::vector<Sighting> sightings;                     // the first is followed
        std::shared_ptr<Describing> describing;              // while its service descriptions are fetched
        std::shared_ptr<RemoteDevice> device;                // once reported; neither for a dropped device
        std::map<std::string, Subscription*> subscriptions;  // by service ID
    };

    explicit GupnpCtrlPoint(std::string searchTarget);

    // The entry points from GLib and GUPnP (callbackguard.h).
    static void OnProxyAvailable(GUPnPControlPoint* point, GUPnPDeviceProxy* proxy, gpointer self) noexcept;
    static void OnProxyUnavailable(GUPnPControlPoint* point, GUPnPDeviceProxy* proxy, gpointer self) noexcept;
    static void OnIntrospected(GObject* info, GAsyncResult* result, gpointer step) noexcept;
    static void OnEvent(GUPnPServiceProxy* proxy, const char* variable, GValue* value,
                        gpointer subscription) noexcept;
    static void OnSubscriptionLost(GUPnPServiceProxy* proxy, GError* error, gpointer subscription) noexcept;
    static gboolean OnFirstEventMissing(gpointer subscription) noexcept;
    static gboolean OnResubscribe(gpointer subscription) noexcept;
    static gboolean OnRefetchService(gpointer service) noexcept;
    static gboolean OnSubscriptionEnded(gpointer subscription) noexcept;
    static void OnActionDone(GObject* proxy, GAsyncResult* result, gpointer call) noexcept;

    bool IsOwnDevice(const std::string& uuid);
    void AddSighting(GUPnPContext* context, GUPnPDeviceProxy* proxy);
    // Drops the device's sightings that are gone; when the followed one goes,
    // the device is reported removed and followed again through the next.
    void RemoveSightings(const std::string& uuid, const std::function<bool(const Sighting&)>& gone);
    void Follow(const std::string& uuid, Found& found);
    void Unfollow(Found& found);
    void Described(const std::shared_ptr<Describing>& describing);
    void Introspect(const std::shared_ptr<Describing>& describing, size_t index);
    // The service's description is fetched again after a wait.
    void DescriptionFailed(Describing& describing, size_t index, const std::string& reason);
    // The device as followed now, when `device` is that very description.
    Found* Followed(const RemoteDevice& device);
    int SubscribeOnEngine(const RemoteService& service, bool cancel);
    void EndSubscription(Found& found, const std::string& serviceId);
    void FirstEventMissing(Subscription& subscription);
    void SubscriptionLost(Subscription& subscription, const std::string& reason);
    // Subscribes anew and waits for the first event again.
    void Resubscribe(Subscription& subscription);
    // Whether a line of `cause` is logged now (RefusalLog); `skipped` as there.
    bool LogAdmits(const char* cause, unsigned& skipped);
    void SendAction(const ActionReference& action, void* userdata);
    void AnswerAction(const ActionReference& action, void* userdata, int code,
                      const std::string& description);
    std::shared_ptr<EngineThread> Thread();

    const std::string searchTarget_;

    std::mutex mutex_;
    std::set<std::string> ownDevices_;          // guarded by mutex_
    std::weak_ptr<EngineThread> engineThread_;  // guarded by mutex_; set once a context came
    Retries retries_;                           // guarded by mutex_

    // Engine thread only.
    std::map<GUPnPContext*, GUPnPControlPoint*> points_;                        // one reference each
    std::map<GUPnPContext*, std::unique_ptr<UndescribedDevices>> undescribed_;  // one per point
    std::map<std::string, Found> found_;                                        // by UUID
    std::set<PendingCall*> calls_;    // actions waiting for their answer
    FetchedFrom fetchedFrom_;         // where the descriptions came from
    RefusalLog lines_{kLogInterval};  // of subscriptions made anew
};

}  // namespace qnet
