/*
 * Finds UPnP devices through one GUPnP control point per network context, describes them and
 * reports them, and carries their event subscriptions and action calls. Each device UUID holds its
 * sightings (context and proxy), and only the first is followed. For that sighting the service
 * descriptions are fetched, each retried with growing waits on failure, and once all have arrived
 * a RemoteDevice is built and reported. When the followed sighting goes, the device is unfollowed
 * and the next sighting followed. A subscription subscribes anew when no first event comes or it
 * is lost, and it is deleted from an idle source. Actions are posted to the engine thread, sent
 * asynchronously and answered through NotifyActionResponse. found_, points_, calls_ and
 * undescribed_ are used on the engine thread, while mutex_ guards the retries, own UUIDs and
 * thread reference that other threads reach.
 */
#include "quellon-net-common/engine/gupnpctrlpoint.h"

#include <libxml/tree.h>

#include <algorithm>
#include <stdexcept>

#include "common/logger/log.h"
#include "quellon-net-common/engine/actionrequest.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/glibtext.h"
#include "quellon-net-common/engine/ignoreddevices.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"

QLOG_SOURCE("gupnpctrlpoint.cpp");

namespace qnet {

namespace {

// Texts from the network go into log lines as data.
std::string Shown(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// "service <id> of UPnP device '<name>' [<uuid>]", as the subscription lines name it.
template <typename Line, typename Subscription>
void NameSubscription(Line& line, const Subscription& subscription) {
    line << "service " << Shown(subscription.service->GetServiceID()) << " of UPnP device '"
         << Shown(subscription.device->GetFriendlyName()) << "' [" << Shown(subscription.device->GetUUID())
         << "]";
}

// Strips a leading "uuid:", so "uuid:abc" gives "abc". A UDN without the prefix is returned whole,
// and null gives "".
std::string UuidOf(const char* udn) {
    const std::string prefix = "uuid:";
    const std::string text = udn != nullptr ? udn : "";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

std::string TypeOf(GUPnPServiceInfo* service) {
    const char* type = gupnp_service_info_get_service_type(service);
    return type != nullptr ? type : "";
}

// The services of a described device in the description's order (GUPnP lists
// them last first); a new reference each.
std::vector<GUPnPServiceInfo*> ServicesOf(GUPnPDeviceInfo* device) {
    std::vector<GUPnPServiceInfo*> services;
    // The list and the references in it are new. The list is reversed to get description order and
    // then freed, but the references move into the vector, and the caller must unref each one.
    GList* list = g_list_reverse(gupnp_device_info_list_services(device));
    for (GList* item = list; item != nullptr; item = item->next)
        services.push_back(GUPNP_SERVICE_INFO(item->data));
    g_list_free(list);
    return services;
}

// The device's service with that ID, a new reference; null when it has none.
GUPnPServiceInfo* FindService(GUPnPDeviceInfo* device, const std::string& id) {
    // Only the first service whose ID matches is kept. Every other one, a later duplicate
    // included, is unreffed at once, so exactly one reference leaves the call.
    GUPnPServiceInfo* found = nullptr;
    for (GUPnPServiceInfo* service : ServicesOf(device)) {
        if (found == nullptr && TakeText(gupnp_service_info_get_id(service)) == id)
            found = service;
        else
            g_object_unref(service);
    }
    return found;
}

// The list is read, not freed. The names are copied into strings, so the result outlives the
// introspection, which OnIntrospected releases.
std::vector<ActionDescription> ActionsOf(GUPnPServiceIntrospection* introspection) {
    std::vector<ActionDescription> actions;
    for (const GList* item = gupnp_service_introspection_list_actions(introspection); item != nullptr;
         item = item->next) {
        const auto* info = static_cast<const GUPnPServiceActionInfo*>(item->data);
        ActionDescription action{info->name, {}};
        for (const GList* argument = info->arguments; argument != nullptr; argument = argument->next) {
            const auto* arg = static_cast<const GUPnPServiceActionArgInfo*>(argument->data);
            // Any direction other than IN, that is an out argument, is stored as false.
            action.arguments.push_back({arg->name, arg->direction == GUPNP_SERVICE_ACTION_ARG_DIRECTION_IN});
        }
        actions.push_back(std::move(action));
    }
    return actions;
}

// A device proxy's data: the address its description was fetched from.
const char* const kFetchedFromKey = "quellon-fetched-from";

// "" when AddSighting recorded no address, or when the proxy never went through AddSighting.
std::string FetchedAddressOf(GUPnPDeviceProxy* proxy) {
    const auto* address = static_cast<const char*>(g_object_get_data(G_OBJECT(proxy), kFetchedFromKey));
    return address != nullptr ? address : "";
}

// The variables of one event's property set, in the order sent.
EventVariables VariablesOf(xmlDoc* propertySet) {
    // Root children are the properties, and each property's element children are its variables;
    // text and comment nodes between them are skipped. For example,
    // <property><Volume>5</Volume></property> yields ("Volume", "5").
    EventVariables vars;
    xmlNode* root = xmlDocGetRootElement(propertySet);
    for (xmlNode* property = root != nullptr ? root->children : nullptr; property != nullptr;
         property = property->next) {
        if (property->type != XML_ELEMENT_NODE) continue;
        for (xmlNode* variable = property->children; variable != nullptr; variable = variable->next) {
            if (variable->type != XML_ELEMENT_NODE) continue;
            // xmlNodeGetContent returns an allocated copy, or null. The copy is freed once taken
            // into the list, and null gives "".
            xmlChar* text = xmlNodeGetContent(variable);
            vars.emplace_back(reinterpret_cast<const char*>(variable->name),
                              text != nullptr ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
    }
    return vars;
}

}  // namespace

// The fetching of one device's service descriptions.
struct GupnpCtrlPoint::Describing : std::enable_shared_from_this<Describing> {
    struct Service {
        GUPnPServiceInfo* info;  // a reference
        std::string type, id;
        std::vector<ActionDescription> actions;
        // The back pointer lets a refetch timer, which holds only this Service, find its
        // Describing.
        Describing* describing;
        unsigned failed = 0;         // fetches that failed
        // Holds the address of this Service. That address stays valid only because `services`
        // never grows once fetches start.
        GSource* refetch = nullptr;  // a reference, while the next fetch waits
    };

    GupnpCtrlPoint* owner = nullptr;
    std::string uuid;
    GUPnPDeviceProxy* proxy = nullptr;  // a reference
    // Cancelled by Abandon, so that the introspections still out end early.
    GCancellable* cancellable = g_cancellable_new();
    // Set when the device stopped being followed: the fetches that are still
    // out end without touching the control point.
    bool abandoned = false;
    // OnRefetchService finds a service's index by subtracting the vector's start from the
    // Service's address. For that, the vector must not reallocate after the timers are started.
    std::vector<Service> services;  // made once, before the first fetch
    // Services not yet described. A failed fetch leaves this unchanged, so the device is reported
    // only after every service has succeeded.
    size_t pending = 0;
    // Copied from the control point when following starts, so a later SetRetries does not change
    // this device's waits.
    Retries retries;

    // What one fetch is for: its description, and the service's index.
    struct Step {
        // Each fetch keeps the Describing alive until its callback has run, even after the device
        // was abandoned.
        std::shared_ptr<Describing> describing;
        size_t index;
    };

    // The service descriptions still under way end without touching the control point.
    void Abandon() {
        // Checked by OnIntrospected before anything reaches the control point.
        abandoned = true;
        g_cancellable_cancel(cancellable);
        for (Service& service : services) StopSource(service.refetch);
    }

    // Runs when found_ and every Step have let go. The timers are stopped before the Service
    // entries they point at disappear.
    ~Describing() {
        for (Service& service : services) {
            StopSource(service.refetch);
            g_object_unref(service.info);
        }
        if (proxy != nullptr) g_object_unref(proxy);
        g_object_unref(cancellable);
    }
};

// Created on the heap and reached only through GUPnP callbacks and the owning Found's map. It is
// deleted by OnSubscriptionEnded.
struct GupnpCtrlPoint::Subscription {
    GupnpCtrlPoint* owner;
    GUPnPServiceProxy* proxy;  // a reference: the subscription lasts as long as it
    const RemoteService* service;
    DeviceReference device;  // keeps the service
    Retries retries;
    // Set by EndSubscription. Callbacks already on their way check it and do nothing.
    bool ended = false;
    GSource* firstEventTimer = nullptr;   // a reference, until the first event comes
    GSource* resubscribeTimer = nullptr;  // a reference, while a new attempt waits
    // Never reset, so a subscription gets its quick renewals only kFirstEventRenewals times over
    // its whole life.
    unsigned renewals = 0;                // made anew for a missing first event
    // Reset by each event, so the next loss waits the first wait again.
    unsigned resubscriptions = 0;         // made anew after a loss since the last event
};

// Owned by OnActionDone, which deletes it in every case. calls_ holds the same pointer so that a
// context going away can answer the call first.
struct GupnpCtrlPoint::PendingCall {
    GupnpCtrlPoint* owner;
    // The context the call went out through. OnContextUnavailable answers only the calls of the
    // context that went away.
    GUPnPContext* context;
    ActionReference action;
    void* userdata;
    GUPnPServiceProxy* proxy;  // a reference
    GCancellable* cancellable;
    bool abandoned = false;  // answered already; the call ends without touching the control point
};

// Made only through a shared_ptr, so that weak_from_this in InvokeAction has an owner to refer to.
std::shared_ptr<GupnpCtrlPoint> GupnpCtrlPoint::Create(const std::string& searchTarget) {
    return std::shared_ptr<GupnpCtrlPoint>(new GupnpCtrlPoint(searchTarget));
}

GupnpCtrlPoint::GupnpCtrlPoint(std::string searchTarget) : searchTarget_(std::move(searchTarget)) {}

// Its engine holds it while it is attached and detaches it (OnContextUnavailable)
// before letting go: nothing of GUPnP is left here.
GupnpCtrlPoint::~GupnpCtrlPoint() = default;

// Describings and subscriptions copy the retries when they are made, so a change reaches only
// those made afterwards. The waits of the undescribed-device tracker are read anew on each use.
void GupnpCtrlPoint::SetRetries(const Retries& retries) {
    std::lock_guard<std::mutex> guard(mutex_);
    retries_ = retries;
}

std::shared_ptr<EngineThread> GupnpCtrlPoint::Thread() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Null once the engine thread is gone. Subscribe and InvokeAction then fail.
    return engineThread_.lock();
}

// Checked when a device is sighted. A device already followed keeps being followed.
void GupnpCtrlPoint::IgnoreUUID(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(mutex_);
    ownDevices_.insert(uuid);
}

bool GupnpCtrlPoint::IsOwnDevice(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ownDevices_.count(uuid) != 0;
}

void GupnpCtrlPoint::OnContextAvailable(GUPnPContext* context) {
    {
        // The engine holds the thread while it offers contexts, so the
        // reference taken here for a moment is never the last one.
        std::lock_guard<std::mutex> guard(mutex_);
        // Only a weak reference is kept, so the control point does not keep the engine thread
        // alive.
        if (engineThread_.expired()) engineThread_ = EngineThread::Acquire();
    }
    // A context offered again keeps its one control point and handlers.
    if (points_.count(context) != 0) return;
    // Attached before browsing starts, so that the description fetches of the first devices found
    // are already recorded.
    fetchedFrom_.Attach(context);
    GUPnPControlPoint* point = gupnp_control_point_new(context, searchTarget_.c_str());
    // Both handlers carry `this`, which lets OnContextUnavailable disconnect them by data.
    g_signal_connect(point, "device-proxy-available", G_CALLBACK(&GupnpCtrlPoint::OnProxyAvailable), this);
    g_signal_connect(point, "device-proxy-unavailable", G_CALLBACK(&GupnpCtrlPoint::OnProxyUnavailable),
                     this);
    undescribed_[context] = std::make_unique<UndescribedDevices>(
        point,
        [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return UndescribedDevices::Waits{retries_.refetchWait, retries_.longestWait};
        },
        [this](const std::string& uuid) { return IsOwnDevice(uuid); }, lines_);
    // Browsing starts only after the handlers and the tracker are in place, so no device report
    // arrives before they can take it.
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(point), TRUE);
    points_[context] = point;
}

// Handlers are disconnected first so no sighting arrives while this context is torn down. Its
// sightings are then removed, which may follow a device anew through another context, and its
// pending calls are answered. Last, its tracker and control point are dropped.
void GupnpCtrlPoint::OnContextUnavailable(GUPnPContext* context) {
    auto point = points_.find(context);
    if (point == points_.end()) return;
    g_signal_handlers_disconnect_by_data(point->second, this);
    fetchedFrom_.Detach(context);

    std::vector<std::string> seenThere;
    // The UUIDs are gathered first because RemoveSightings may erase entries of found_, which
    // would break a loop over it.
    for (const auto& [uuid, found] : found_)
        for (const Sighting& sighting : found.sightings)
            if (sighting.first == context) seenThere.push_back(uuid);
    for (const std::string& uuid : seenThere)
        RemoveSightings(uuid, [context](const Sighting& sighting) { return sighting.first == context; });

    // Iterates over a copy because erasing from calls_ inside the loop would invalidate its
    // iterators. An abandoned call is still deleted by OnActionDone, but it is not answered a
    // second time.
    for (PendingCall* call : std::vector<PendingCall*>(calls_.begin(), calls_.end())) {
        if (call->context != context) continue;
        calls_.erase(call);
        call->abandoned = true;
        g_cancellable_cancel(call->cancellable);
        AnswerAction(call->action, call->userdata, 0, "no answer: the network interface went away");
    }

    undescribed_.erase(context);
    g_object_unref(point->second);
    points_.erase(point);
}

void GupnpCtrlPoint::OnProxyAvailable(GUPnPControlPoint* point, GUPnPDeviceProxy* proxy,
                                      gpointer self) noexcept {
    Guarded("a new device", [&] {
        // The context is taken from the control point that reported the device, which is the one
        // created for that context.
        static_cast<GupnpCtrlPoint*>(self)->AddSighting(gupnp_control_point_get_context(point), proxy);
    });
}

void GupnpCtrlPoint::OnProxyUnavailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer self) noexcept {
    Guarded("a device gone", [&] {
        // Only the sighting of this proxy goes. The same device seen through other contexts or
        // proxies stays.
        static_cast<GupnpCtrlPoint*>(self)->RemoveSightings(
            UuidOf(gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy))),
            [proxy](const Sighting& sighting) { return sighting.second == proxy; });
    });
}

// A proxy already among the device's sightings adds nothing. A new one is held, and the first
// sighting of a UUID is followed, while later ones wait as fallbacks for RemoveSightings.
void GupnpCtrlPoint::AddSighting(GUPnPContext* context, GUPnPDeviceProxy* proxy) {
    const std::string uuid = UuidOf(gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy)));
    // GUPnP reports a device as soon as its description is read.
    if (g_object_get_data(G_OBJECT(proxy), kFetchedFromKey) == nullptr) {
        const std::string address =
            fetchedFrom_.AddressOf(context, gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy)));
        g_object_set_data_full(G_OBJECT(proxy), kFetchedFromKey, g_strdup(address.c_str()), g_free);
    }
    auto undescribed = undescribed_.find(context);
    // Told before the checks below, so that own devices and empty UUIDs also count as described.
    if (undescribed != undescribed_.end()) undescribed->second->Described(uuid);
    // An empty or own UUID creates no entry in found_.
    if (uuid.empty() || IsOwnDevice(uuid)) return;
    Found& found = found_[uuid];
    for (const Sighting& sighting : found.sightings)
        if (sighting.second == proxy) return;
    QLOG_DEBUG << "UPnP device [" << Shown(uuid) << "] seen on "
               << gssdp_client_get_interface(GSSDP_CLIENT(context)) << " ("
               << gssdp_client_get_host_ip(GSSDP_CLIENT(context)) << ") at "
               << Shown(gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy)));
    // Each sighting holds its own reference, released when RemoveSightings drops it.
    found.sightings.emplace_back(context, GUPNP_DEVICE_PROXY(g_object_ref(proxy)));
    if (found.sightings.size() == 1) Follow(uuid, found);
}

// If the followed front sighting goes, the device is first unfollowed, which reports its removal
// and ends its subscriptions. With sightings [A via ctx1, B via ctx2] and ctx1 gone, A is
// unfollowed and released, then B is followed and described anew.
void GupnpCtrlPoint::RemoveSightings(const std::string& uuid,
                                     const std::function<bool(const Sighting&)>& gone) {
    auto entry = found_.find(uuid);
    if (entry == found_.end()) return;
    Found& found = entry->second;
    // Decided before any sighting is erased, since the front changes once it is erased.
    const bool followedGoes = !found.sightings.empty() && gone(found.sightings.front());
    if (followedGoes) Unfollow(found);
    for (auto sighting = found.sightings.begin(); sighting != found.sightings.end();) {
        if (!gone(*sighting)) {
            ++sighting;
            continue;
        }
        g_object_unref(sighting->second);
        sighting = found.sightings.erase(sighting);
    }
    if (found.sightings.empty())
        found_.erase(entry);
    else if (followedGoes)
        Follow(uuid, found);
}

// An ignored device stays in found_ with its sightings, but nothing is fetched or reported for it.
void GupnpCtrlPoint::Follow(const std::string& uuid, Found& found) {
    GUPnPDeviceProxy* proxy = found.sightings.front().second;
    if (IsIgnoredDevice(GUPNP_DEVICE_INFO(proxy))) return;
    auto describing = std::make_shared<Describing>();
    describing->owner = this;
    describing->uuid = uuid;
    describing->proxy = GUPNP_DEVICE_PROXY(g_object_ref(proxy));
    for (GUPnPServiceInfo* info : ServicesOf(GUPNP_DEVICE_INFO(proxy)))
        describing->services.push_back(
            {info, TypeOf(info), TakeText(gupnp_service_info_get_id(info)), {}, describing.get()});
    // A device without services is reported at once, as nothing is left to fetch.
    describing->pending = describing->services.size();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        describing->retries = retries_;
    }
    // Marks the current description. Described drops the result of any other, such as one
    // abandoned before a new follow.
    found.describing = describing;
    if (describing->pending == 0) {
        Described(describing);
        return;
    }
    // All fetches start at once, and each one counts `pending` down on success.
    for (size_t i = 0; i < describing->services.size(); ++i) Introspect(describing, i);
}

void GupnpCtrlPoint::Introspect(const std::shared_ptr<Describing>& describing, size_t index) {
    // The Step is owned from here by OnIntrospected, which takes it into a unique_ptr.
    gupnp_service_info_introspect_async(describing->services[index].info, describing->cancellable,
                                        &GupnpCtrlPoint::OnIntrospected,
                                        new Describing::Step{describing, index});
}

gboolean GupnpCtrlPoint::OnRefetchService(gpointer data) noexcept {
    auto* service = static_cast<Describing::Service*>(data);
    // Never after the device was abandoned, which ends the wait.
    StopSource(service->refetch);
    Guarded("fetching a service description again", [&] {
        Describing* describing = service->describing;
        // Abandoning or destroying the Describing stops this timer, so the Describing still has an
        // owning shared_ptr (found_'s) when this runs.
        describing->owner->Introspect(describing->shared_from_this(),
                                      static_cast<size_t>(service - describing->services.data()));
    });
    return G_SOURCE_REMOVE;
}

void GupnpCtrlPoint::OnIntrospected(GObject* info, GAsyncResult* result, gpointer data) noexcept {
    // The unique_ptr frees the Step on every path, which may release the last reference to an
    // abandoned Describing.
    std::unique_ptr<Describing::Step> step(static_cast<Describing::Step*>(data));
    GError* error = nullptr;
    GUPnPServiceIntrospection* introspection =
        gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(info), result, &error);
    Guarded("a service description", [&] {
        const std::shared_ptr<Describing>& describing = step->describing;
        if (describing->abandoned) return;
        Describing::Service& service = describing->services[step->index];
        // A failure schedules another fetch of this service alone, and `pending` stays as it is.
        if (introspection == nullptr) {
            describing->owner->DescriptionFailed(*describing, step->index,
                                                 error != nullptr ? error->message : "no description");
            return;
        }
        service.actions = ActionsOf(introspection);
        // The last service described reports the device.
        if (--describing->pending == 0) describing->owner->Described(describing);
    });
    if (introspection != nullptr) g_object_unref(introspection);
    if (error != nullptr) g_error_free(error);
}

void GupnpCtrlPoint::DescriptionFailed(Describing& describing, size_t index, const std::string& reason) {
    Describing::Service& service = describing.services[index];
    // A busy server answers later: the device is described once it does,
    // for as long as it is followed.
    const std::chrono::seconds wait =
        Backoff(describing.retries.refetchWait, describing.retries.longestWait, service.failed);
    ++service.failed;
    // The timer holds this Service's address, which stays valid because the services vector is
    // never resized.
    service.refetch = StartTimer(wait, &GupnpCtrlPoint::OnRefetchService, &service);
    unsigned skipped = 0;
    // Anyone can announce devices whose descriptions cannot be fetched.
    if (!LogAdmits("service description", skipped)) return;
    QLOG_WARN << "UPnP device '"
              << Shown(TakeText(gupnp_device_info_get_friendly_name(GUPNP_DEVICE_INFO(describing.proxy))))
              << "' [" << Shown(describing.uuid) << "]: the description of its service " << Shown(service.id)
              << " could not be fetched: " << Shown(reason) << ": fetching it again in " << wait.count()
              << " s"
              << (skipped > 0 ? " (" + std::to_string(skipped) + " more since the last such line)" : "");
}

void GupnpCtrlPoint::Described(const std::shared_ptr<Describing>& describing) {
    auto entry = found_.find(describing->uuid);
    // A UUID no longer found, or a Describing that is not the current one, means the device was
    // unfollowed meanwhile, and the result is dropped.
    if (entry == found_.end() || entry->second.describing != describing) return;
    Found& found = entry->second;
    GUPnPDeviceInfo* info = GUPNP_DEVICE_INFO(describing->proxy);
    const char* type = gupnp_device_info_get_device_type(info);
    auto device =
        std::make_shared<RemoteDevice>(describing->uuid, TakeText(gupnp_device_info_get_friendly_name(info)),
                                       type != nullptr ? type : "", FetchedAddressOf(describing->proxy));
    for (Describing::Service& service : describing->services)
        device->AddService(service.type, service.id, std::move(service.actions));
    // The Describing lives on only while the caller's reference and any Step are held.
    found.describing.reset();
    found.device = device;
    NotifyDeviceAdded(device);
}

void GupnpCtrlPoint::Unfollow(Found& found) {
    if (found.describing) {
        found.describing->Abandon();
        found.describing.reset();
    }
    if (!found.device) return;
    const DeviceReference device = found.device;
    // The removal is reported before the subscriptions end, while found.device still names it.
    NotifyDeviceRemoved(device);
    std::vector<std::string> subscribed;
    // The IDs are copied because EndSubscription erases from found.subscriptions.
    for (const auto& subscription : found.subscriptions) subscribed.push_back(subscription.first);
    for (const std::string& id : subscribed) EndSubscription(found, id);
    found.device.reset();
}

GupnpCtrlPoint::Found* GupnpCtrlPoint::Followed(const RemoteDevice& device) {
    auto entry = found_.find(device.GetUUID());
    // Matching the very RemoteDevice object, and not only its UUID, makes a reference to a device
    // that was since followed anew find nothing.
    return entry != found_.end() && entry->second.device.get() == &device ? &entry->second : nullptr;
}

int GupnpCtrlPoint::Subscribe(const RemoteService& service, bool cancel) {
    std::shared_ptr<EngineThread> thread = Thread();
    if (!thread) return kFailure;
    // On the engine thread it runs directly. Any other thread waits up to kWaitLimit and gets
    // kFailure when the engine thread does not take it in time.
    if (thread->IsEngineThread()) return SubscribeOnEngine(service, cancel);
    if (GetLock().IsHeldByThisThread())
        throw std::logic_error(
            "Subscribe would wait for the engine thread with the control point's lock held");
    int result = kFailure;
    if (!thread->RunAndWait([&] { result = SubscribeOnEngine(service, cancel); }, UpnpEngine::kWaitLimit)) {
        QLOG_ERROR << "Control point: the engine thread did not take a subscription within "
                   << UpnpEngine::kWaitLimit.count() << " ms";
        return kFailure;
    }
    return result;
}

int GupnpCtrlPoint::SubscribeOnEngine(const RemoteService& service, bool cancel) {
    Found* found = Followed(service.GetDevice());
    if (found == nullptr) return kFailure;
    const std::string& id = service.GetServiceID();
    const bool subscribed = found->subscriptions.count(id) != 0;
    // Cancelling requires an existing subscription. Subscribing twice returns kSuccess and makes
    // no second subscription.
    if (cancel) {
        if (!subscribed) return kFailure;
        EndSubscription(*found, id);
        return kSuccess;
    }
    if (subscribed) return kSuccess;
    // The service is looked up on the followed proxy, whose sighting is the front one.
    GUPnPServiceInfo* info = FindService(GUPNP_DEVICE_INFO(found->sightings.front().second), id);
    if (info == nullptr) return kFailure;
    // A service without an event subscription URL cannot be subscribed, and its reference is
    // released.
    if (TakeText(gupnp_service_info_get_event_subscription_url(info)).empty()) {
        g_object_unref(info);
        return kFailure;
    }
    Retries retries;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        retries = retries_;
    }
    auto subscription = std::unique_ptr<Subscription>(
        new Subscription{this, GUPNP_SERVICE_PROXY(info), &service, found->device, retries});
    found->subscriptions[id] = subscription.get();
    // From here the Subscription is owned by itself through its callbacks, and OnSubscriptionEnded
    // deletes it.
    Subscription* made = subscription.release();
    // The raw notify hands over the whole property set, which OnEvent splits into variables.
    gupnp_service_proxy_add_raw_notify(made->proxy, &GupnpCtrlPoint::OnEvent, made, nullptr);
    g_signal_connect(made->proxy, "subscription-lost", G_CALLBACK(&GupnpCtrlPoint::OnSubscriptionLost), made);
    gupnp_service_proxy_set_subscribed(made->proxy, TRUE);
    // If no event comes within firstEventWait, FirstEventMissing subscribes anew.
    made->firstEventTimer =
        StartTimer(made->retries.firstEventWait, &GupnpCtrlPoint::OnFirstEventMissing, made);
    return kSuccess;
}

void GupnpCtrlPoint::EndSubscription(Found& found, const std::string& serviceId) {
    auto entry = found.subscriptions.find(serviceId);
    if (entry == found.subscriptions.end()) return;
    Subscription* subscription = entry->second;
    // Removed from the map first, so that nothing reaches the subscription through its device
    // anymore.
    found.subscriptions.erase(entry);
    subscription->ended = true;
    StopSource(subscription->firstEventTimer);
    StopSource(subscription->resubscribeTimer);
    // The subscription-lost handler is disconnected, and `ended` stops a raw notify that was
    // already on its way.
    g_signal_handlers_disconnect_by_data(subscription->proxy, subscription);
    // Queued: the device's answer is never awaited.
    gupnp_service_proxy_set_subscribed(subscription->proxy, FALSE);
    // The event callback may be running right now (a listener cancels from
    // within an event), and GUPnP forbids removing it from there: the rest
    // waits for the next turn of the loop.
    AttachSource(g_idle_source_new(), &GupnpCtrlPoint::OnSubscriptionEnded, subscription);
}

// Runs one turn of the loop after EndSubscription, outside any event callback.
gboolean GupnpCtrlPoint::OnSubscriptionEnded(gpointer data) noexcept {
    auto* ended = static_cast<Subscription*>(data);
    gupnp_service_proxy_remove_raw_notify(ended->proxy, &GupnpCtrlPoint::OnEvent, ended);
    g_object_unref(ended->proxy);
    delete ended;
    return G_SOURCE_REMOVE;
}

void GupnpCtrlPoint::OnEvent(GUPnPServiceProxy*, const char*, GValue* value, gpointer data) noexcept {
    auto* subscription = static_cast<Subscription*>(data);
    // An event delivered after EndSubscription, before the idle source ran, is dropped.
    if (subscription->ended) return;
    StopSource(subscription->firstEventTimer);
    // A late first event: the subscription holds.
    StopSource(subscription->resubscribeTimer);
    // The subscription is known to hold, so a later loss starts its waits from the first.
    subscription->resubscriptions = 0;
    Guarded("an event", [&] {
        // The value holds a pointer to the property set's XML document, which is read here and not
        // freed.
        subscription->owner->NotifyEvent(*subscription->service,
                                         VariablesOf(static_cast<xmlDoc*>(g_value_get_pointer(value))));
    });
}

bool GupnpCtrlPoint::LogAdmits(const char* cause, unsigned& skipped) {
    // `skipped` receives how many lines of this cause were held back since the last one logged.
    return lines_.Admit(cause, std::chrono::steady_clock::now(), skipped);
}

// Unsubscribing and then subscribing again makes a new subscription. The first-event timer
// restarts so that a renewal that again brings no event comes back to FirstEventMissing.
void GupnpCtrlPoint::Resubscribe(Subscription& subscription) {
    StopSource(subscription.firstEventTimer);
    gupnp_service_proxy_set_subscribed(subscription.proxy, FALSE);
    gupnp_service_proxy_set_subscribed(subscription.proxy, TRUE);
    subscription.firstEventTimer =
        StartTimer(subscription.retries.firstEventWait, &GupnpCtrlPoint::OnFirstEventMissing, &subscription);
}

gboolean GupnpCtrlPoint::OnFirstEventMissing(gpointer data) noexcept {
    auto* subscription = static_cast<Subscription*>(data);
    // Never after EndSubscription, which ends the wait.
    StopSource(subscription->firstEventTimer);
    Guarded("a missing first event", [&] { subscription->owner->FirstEventMissing(*subscription); });
    return G_SOURCE_REMOVE;
}

void GupnpCtrlPoint::FirstEventMissing(Subscription& subscription) {
    // A few quick tries make up for a first event that came too early; then
    // the waits of a lost subscription, so that a device whose event
    // messages are held up (its event connections taken by others) is asked
    // again however long that takes.
    const bool quick = subscription.renewals < kFirstEventRenewals;
    const std::chrono::seconds wait =
        quick ? std::chrono::seconds{0}
              : Backoff(subscription.retries.resubscribeWait, subscription.retries.longestWait,
                        subscription.resubscriptions);
    unsigned skipped = 0;
    // Anyone can announce devices that never send an event.
    if (LogAdmits(quick ? "first event: anew" : "first event: later", skipped)) {
        // A statement of its own: the line is built in parts.
        auto line = qx::logger::Logger::getLogger()->getStream(
            qlogSourceFile, __func__, __LINE__, qx::logger::Logger::eWarning, qx::logger::color::kWarning);
        line << "No first event from ";
        NameSubscription(line, subscription);
        line << " within " << subscription.retries.firstEventWait.count() << " s: subscribing anew";
        if (!quick) line << " in " << wait.count() << " s";
        if (skipped > 0) line << " (" << skipped << " more since the last such line)";
    }
    if (quick) {
        ++subscription.renewals;
        Resubscribe(subscription);
        return;
    }
    ++subscription.resubscriptions;
    // OnResubscribe later renews, and the restarted first-event timer leads back here if the event
    // still does not come.
    subscription.resubscribeTimer = StartTimer(wait, &GupnpCtrlPoint::OnResubscribe, &subscription);
}

void GupnpCtrlPoint::OnSubscriptionLost(GUPnPServiceProxy*, GError* error, gpointer data) noexcept {
    auto* subscription = static_cast<Subscription*>(data);
    // A loss reported after EndSubscription is ignored.
    if (subscription->ended) return;
    Guarded("a lost subscription", [&] {
        subscription->owner->SubscriptionLost(*subscription, error != nullptr ? error->message : "");
    });
}

void GupnpCtrlPoint::SubscriptionLost(Subscription& subscription, const std::string& reason) {
    StopSource(subscription.firstEventTimer);
    // One attempt waits at a time: a loss while a resubscribe is already pending adds nothing and
    // logs nothing.
    if (subscription.resubscribeTimer != nullptr) return;
    // The first attempt waits the configured time, each further one twice
    // the one before, up to the longest wait: a unit whose places are taken
    // gets time to free them, and is asked again however long that takes.
    const std::chrono::seconds wait = Backoff(subscription.retries.resubscribeWait,
                                              subscription.retries.longestWait, subscription.resubscriptions);
    unsigned skipped = 0;
    if (LogAdmits("subscription lost", skipped)) {
        // A statement of its own: the line is built in parts.
        auto line = qx::logger::Logger::getLogger()->getStream(
            qlogSourceFile, __func__, __LINE__, qx::logger::Logger::eWarning, qx::logger::color::kWarning);
        line << "Subscription to ";
        NameSubscription(line, subscription);
        line << " lost: " << Shown(reason) << ": subscribing anew in " << wait.count() << " s";
        if (skipped > 0) line << " (" << skipped << " more since the last such line)";
    }
    // Only an event resets the count, so repeated losses keep lengthening the wait up to the
    // longest.
    ++subscription.resubscriptions;
    subscription.resubscribeTimer = StartTimer(wait, &GupnpCtrlPoint::OnResubscribe, &subscription);
}

gboolean GupnpCtrlPoint::OnResubscribe(gpointer data) noexcept {
    auto* subscription = static_cast<Subscription*>(data);
    // Never after EndSubscription, which ends the wait.
    StopSource(subscription->resubscribeTimer);
    Guarded("subscribing anew", [&] { subscription->owner->Resubscribe(*subscription); });
    return G_SOURCE_REMOVE;
}

int GupnpCtrlPoint::InvokeAction(const ActionReference& action, void* userdata) {
    // An empty action reference fails at once, before any thread is touched.
    if (!action) return kFailure;
    std::shared_ptr<EngineThread> thread = Thread();
    if (!thread) return kFailure;
    // A weak reference, so a control point destroyed before the task runs sends nothing and
    // answers nothing.
    std::weak_ptr<GupnpCtrlPoint> self = weak_from_this();
    thread->Post([self, action, userdata] {
        if (std::shared_ptr<GupnpCtrlPoint> point = self.lock()) point->SendAction(action, userdata);
    });
    // kSuccess means only that the call was posted. Its answer comes later through
    // NotifyActionResponse on the engine thread.
    return kSuccess;
}

void GupnpCtrlPoint::SendAction(const ActionReference& action, void* userdata) {
    Found* found = Followed(*action->GetDevice());
    GUPnPServiceInfo* info = found != nullptr
                                 ? FindService(GUPNP_DEVICE_INFO(found->sightings.front().second),
                                               action->GetService().GetServiceID())
                                 : nullptr;
    // A device no longer followed, or a service missing from it, is answered as a failure at once.
    if (info == nullptr) {
        AnswerAction(action, userdata, 0, "not sent: the device is gone");
        return;
    }
    GUPnPServiceProxyAction* request =
        NewActionRequest(action->GetActionDesc().name, action->GetInputArguments());
    // The call goes through the followed sighting's context, which is recorded so that
    // OnContextUnavailable can answer it.
    auto* call = new PendingCall{this,     found->sightings.front().first, action,
                                 userdata, GUPNP_SERVICE_PROXY(info),      g_cancellable_new()};
    calls_.insert(call);
    gupnp_service_proxy_call_action_async(call->proxy, request, call->cancellable,
                                          &GupnpCtrlPoint::OnActionDone, call);
    gupnp_service_proxy_action_unref(request);
}

void GupnpCtrlPoint::OnActionDone(GObject* proxy, GAsyncResult* result, gpointer data) noexcept {
    // Deleted on every path, whether or not the call was abandoned.
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    // The action returned belongs to the proxy.
    GUPnPServiceProxyAction* answered =
        gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(proxy), result, &error);
    // Reads no out arguments: it only collects an error the answer carries into `error`.
    if (answered != nullptr && error == nullptr)
        gupnp_service_proxy_action_get_result(answered, &error, nullptr);
    // An abandoned call was answered when its context went away, so here only its resources are
    // released.
    if (!call->abandoned) {
        call->owner->calls_.erase(call.get());
        Guarded("an action's answer", [&] {
            if (error == nullptr)
                call->owner->NotifyActionResponse(kSuccess, call->action, call->userdata);
            else
                call->owner->AnswerAction(call->action, call->userdata,
                                          error->domain == GUPNP_CONTROL_ERROR ? error->code : 0,
                                          error->message);
        });
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(call->proxy);
    g_object_unref(call->cancellable);
}

void GupnpCtrlPoint::AnswerAction(const ActionReference& action, void* userdata, int code,
                                  const std::string& description) {
    // The error is set on the action before the failure is reported, so the listener can read it
    // from the action.
    action->SetError(code, description);
    NotifyActionResponse(kFailure, action, userdata);
}

}  // namespace qnet
