/*
 * Runs one engine's GUPnP contexts on the shared engine thread and attaches its devices and
 * control points to them. Public methods hold mutex_ and hand their work to the engine thread
 * through OnEngine, which waits at most kWaitLimit. The nested Network lives only on that thread:
 * Start builds it there, Stop deletes it there, and network_ carries the pointer between them.
 * Network follows the contexts the context manager reports, puts each under HttpGuard and the
 * cancellation watch, and replays every known context to each user, so a user attached late still
 * gets the existing contexts and a detached one is told each has gone. A device keeps the slot
 * number given when it was added, so each start passes it the same "deviceN" name.
 */
#include "quellon-net-common/engine/upnpengine.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginelog.h"
#include "quellon-net-common/engine/httpguard.h"
#include "quellon-net-common/engine/resultcodes.h"

QLOG_SOURCE("upnpengine.cpp");

namespace qnet {

namespace {

// A TCP port that nothing uses now, as the kernel picks one; 0 when none can
// be had. Left to itself GUPnP draws a port at random and gives up on a
// context whose port is taken, which after much traffic (closed connections
// keep their ports for a while) leaves an interface without the engine.
uint16_t FreeTcpPort() {
    // Binding to port 0 lets the kernel choose. The socket is closed before returning, so the port
    // is known to be free only at this moment.
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // When bind or getsockname fails, port stays 0 and that 0 reaches the context manager.
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(sock);
    return port;
}

// Runs a user's callback and logs a std::exception, so one failing user does not end the loop over
// the other contexts or users; other exception types pass through.
template <typename Call>
void CallUser(const char* what, Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        QLOG_ERROR << "UPnP engine: " << what << " failed: " << e.what();
    }
}

}  // namespace

// The engine's contexts and the users attached to them; engine thread only.
class UpnpEngine::Network {
public:
    // Every context of the engine serves HTTP on one port.
    Network(CtrlPointCancellations cancellations, std::chrono::seconds requestTimeLimit)
        : cancellations_(std::move(cancellations)),
          manager_(
              gupnp_context_manager_create_full(GSSDP_UDA_VERSION_1_0, G_SOCKET_FAMILY_IPV4, FreeTcpPort())),
          guard_(requestTimeLimit) {
        // Both handlers get this Network as their data; the destructor disconnects by that data
        // before dropping the manager.
        g_signal_connect(manager_, "context-available", G_CALLBACK(&Network::OnAvailable), this);
        g_signal_connect(manager_, "context-unavailable", G_CALLBACK(&Network::OnUnavailable), this);
    }

    ~Network() {
        // Iterates a copy because Detach erases from users_. Users are told of every context's end
        // while the contexts are still referenced.
        for (const auto& user : std::vector<std::shared_ptr<ContextUser>>(users_)) Detach(user);
        // Disconnects before the contexts and manager are released, so no handler runs on a
        // Network being destroyed.
        g_signal_handlers_disconnect_by_data(manager_, this);
        for (GUPnPContext* context : contexts_) g_object_unref(context);
        g_object_unref(manager_);
    }

    void Attach(const std::shared_ptr<ContextUser>& user) {
        users_.push_back(user);
        // Replays the contexts already known, so a user attached after they appeared still gets
        // one OnContextAvailable per context.
        for (GUPnPContext* context : contexts_)
            CallUser("making a device or control point", [&] { user->OnContextAvailable(context); });
    }

    bool Detach(const std::shared_ptr<ContextUser>& user) {
        auto found = std::find(users_.begin(), users_.end(), user);
        // A user not attached gets no callbacks, and the caller gets false.
        if (found == users_.end()) return false;
        users_.erase(found);
        for (GUPnPContext* context : contexts_)
            CallUser("releasing a device or control point", [&] { user->OnContextUnavailable(context); });
        return true;
    }

    const std::vector<GUPnPContext*>& Contexts() const { return contexts_; }

private:
    static void OnAvailable(GUPnPContextManager*, GUPnPContext* context, gpointer data) noexcept {
        Guarded("a new network context", [&] {
            auto* self = static_cast<Network*>(data);
            // Descriptions, events and actions go straight to the peer on the
            // local network, never through a proxy that the host may name.
            soup_session_set_proxy_resolver(gupnp_context_get_session(context), nullptr);
            // The guard and the cancellation watch are set up before any user sees the context, so
            // the users' first HTTP traffic is already covered.
            self->guard_.Attach(context);
            self->cancellations_.Watch(gupnp_context_get_session(context));
            // Takes this Network's own reference; OnUnavailable or the destructor drops it.
            self->contexts_.push_back(GUPNP_CONTEXT(g_object_ref(context)));
            QLOG_INFO << "UPnP engine: network context on "
                      << gssdp_client_get_interface(GSSDP_CLIENT(context)) << " ("
                      << gssdp_client_get_host_ip(GSSDP_CLIENT(context)) << ", port "
                      << gupnp_context_get_port(context) << ")";
            // A copy, so users_ may change during a callback without breaking the loop.
            for (const auto& user : std::vector<std::shared_ptr<ContextUser>>(self->users_))
                CallUser("making a device or control point", [&] { user->OnContextAvailable(context); });
        });
    }

    static void OnUnavailable(GUPnPContextManager*, GUPnPContext* context, gpointer data) noexcept {
        Guarded("a network context gone", [&] {
            auto* self = static_cast<Network*>(data);
            auto found = std::find(self->contexts_.begin(), self->contexts_.end(), context);
            // A context never recorded as available is ignored.
            if (found == self->contexts_.end()) return;
            QLOG_INFO << "UPnP engine: network context on "
                      << gssdp_client_get_interface(GSSDP_CLIENT(context)) << " gone";
            // Users release their objects first, while the context is still guarded and
            // referenced; only then is it detached and dropped.
            for (const auto& user : std::vector<std::shared_ptr<ContextUser>>(self->users_))
                CallUser("releasing a device or control point", [&] { user->OnContextUnavailable(context); });
            self->guard_.Detach(context);
            self->contexts_.erase(found);
            g_object_unref(context);
        });
    }

    CtrlPointCancellations cancellations_;
    GUPnPContextManager* manager_;
    HttpGuard guard_;                      // of every context offered
    std::vector<GUPnPContext*> contexts_;  // one reference each
    std::vector<std::shared_ptr<ContextUser>> users_;
};

UpnpEngine::UpnpEngine(std::chrono::seconds requestTimeLimit) : requestTimeLimit_(requestTimeLimit) {}

UpnpEngine::~UpnpEngine() { Stop(); }

bool UpnpEngine::OnEngine(const char* what, const std::function<void()>& work) {
    // RunAndWait reports false when the engine thread did not take the work within kWaitLimit.
    if (thread_->RunAndWait(work, kWaitLimit)) return true;
    QLOG_ERROR << "UPnP engine: the engine thread did not take '" << what << "' within " << kWaitLimit.count()
               << " ms";
    return false;
}

bool UpnpEngine::StartDevice(const std::shared_ptr<DeviceHost>& device, size_t slot) {
    // SetupServices runs on the calling thread under mutex_; the device is published on the engine
    // thread only when this succeeded.
    const int result = device->Start(thread_, folder_, "device" + std::to_string(slot));
    if (result != kSuccess) {
        QLOG_ERROR << "UPnP device '" << device->GetFriendlyName() << "' [" << device->GetUUID()
                   << "] not started: setting up its services gave " << result;
        return false;
    }
    return OnEngine("publishing a device", [&] { network_.load()->Attach(device); });
}

bool UpnpEngine::AddDevice(std::shared_ptr<DeviceHost> device) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Every control point ignores the device's UUID before the device can appear on the network,
    // so none reports the engine's own device.
    for (const auto& ctrlPoint : ctrlPoints_) ctrlPoint->IgnoreUUID(device->GetUUID());
    // The slot is used up even when the start fails and the device is not kept. For example, A
    // gets 0, B fails on 1, and C gets 2, so slots are never reused.
    const size_t slot = nextSlot_++;
    // While the engine is stopped the device is only stored; Start starts it later.
    if (thread_ && !StartDevice(device, slot)) return false;
    devices_.push_back(std::move(device));
    deviceSlots_.push_back(slot);
    return true;
}

bool UpnpEngine::RemoveDevice(const std::shared_ptr<DeviceHost>& device) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = std::find(devices_.begin(), devices_.end(), device);
    if (found == devices_.end()) return false;
    if (thread_) {
        // The result of OnEngine is not checked here: the device is stopped and removed either
        // way.
        OnEngine("withdrawing a device", [&] { network_.load()->Detach(device); });
        device->Stop();
    }
    // deviceSlots_ runs parallel to devices_, so the same index is erased. It is computed before
    // devices_.erase invalidates found.
    deviceSlots_.erase(deviceSlots_.begin() + (found - devices_.begin()));
    devices_.erase(found);
    return true;
}

bool UpnpEngine::AddCtrlPoint(std::shared_ptr<ContextUser> ctrlPoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& device : devices_) ctrlPoint->IgnoreUUID(device->GetUUID());
    // On a running engine, a control point that could not be attached is not kept.
    if (thread_ && !OnEngine("starting a control point", [&] { network_.load()->Attach(ctrlPoint); }))
        return false;
    ctrlPoints_.push_back(std::move(ctrlPoint));
    return true;
}

bool UpnpEngine::RemoveCtrlPoint(const std::shared_ptr<ContextUser>& ctrlPoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = std::find(ctrlPoints_.begin(), ctrlPoints_.end(), ctrlPoint);
    if (found == ctrlPoints_.end()) return false;
    if (thread_) OnEngine("stopping a control point", [&] { network_.load()->Detach(ctrlPoint); });
    ctrlPoints_.erase(found);
    return true;
}

bool UpnpEngine::Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Starting a running engine is a no-op that reports success.
    if (thread_) return true;

    GError* error = nullptr;
    // GLib makes the folder in the temporary directory, replacing the XXXXXX.
    gchar* folder = g_dir_make_tmp("quellon-upnp-XXXXXX", &error);
    if (folder == nullptr) {
        QLOG_ERROR << "UPnP engine: cannot make its private folder: " << error->message;
        g_error_free(error);
        return false;
    }
    folder_ = folder;
    g_free(folder);

    thread_ = EngineThread::Acquire();
    RouteEngineLogs();
    // When the Network cannot be made, the folder and the engine thread are released again,
    // leaving the engine stopped.
    if (!OnEngine("starting the engine", [this] { network_ = new Network(cancellations_, requestTimeLimit_); })) {
        std::filesystem::remove_all(folder_);
        folder_.clear();
        thread_.reset();
        return false;
    }
    bool started = true;
    // OnEngine is called before the && with started, so every control point and device is tried
    // even after a failure; any failure makes the result false.
    for (const auto& ctrlPoint : ctrlPoints_)
        started =
            OnEngine("starting a control point", [&] { network_.load()->Attach(ctrlPoint); }) && started;
    for (size_t i = 0; i < devices_.size(); ++i)
        started = StartDevice(devices_[i], deviceSlots_[i]) && started;
    return started;
}

void UpnpEngine::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!thread_) return;
    // Control points are detached while the contexts still exist, so the cancellations they queue
    // can go out before the Network is deleted.
    SendCancellations();
    // A stuck engine thread keeps its objects; the rest is released anyway.
    OnEngine("stopping the engine", [this] { delete network_.exchange(nullptr); });
    for (const auto& device : devices_) device->Stop();
    std::error_code ignored;
    // Errors are ignored here, while the remove_all in Start has no error_code and can throw.
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
    thread_.reset();
}

void UpnpEngine::SendCancellations() {
    // The control points go first: what they still follow is cancelled too.
    const std::vector<std::shared_ptr<ContextUser>> ctrlPoints = ctrlPoints_;
    OnEngine("stopping the control points", [&] {
        for (const auto& ctrlPoint : ctrlPoints) network_.load()->Detach(ctrlPoint);
    });
    // WaitUntilSent returns how many cancellations had not gone out when it stopped waiting.
    const size_t unsent = cancellations_.WaitUntilSent(kCancellationLimit);
    if (unsent != 0)
        QLOG_WARN << "UPnP engine: " << unsent << " cancellation(s) of subscriptions not sent within "
                  << kCancellationLimit.count() << " ms";
}

bool UpnpEngine::IsRunning() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return thread_ != nullptr;
}

std::shared_ptr<EngineThread> UpnpEngine::GetEngineThread() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return thread_;
}

std::vector<GUPnPContext*> UpnpEngine::GetContexts() const {
    // Reads the atomic pointer once. Only the engine thread deletes the Network, so this read is
    // meant for that thread.
    Network* network = network_;
    return network != nullptr ? network->Contexts() : std::vector<GUPnPContext*>();
}

}  // namespace qnet
