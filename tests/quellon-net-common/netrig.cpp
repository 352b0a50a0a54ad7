/*
 * Builds the fixtures for UPnP tests: a temporary unit root whose configuration replaces the
 * manager's for one test, raw SSDP announcing and listening on loopback, a bare HTTP/1.0 client, a
 * Probe that runs its own engine with a GUPnP control point, and a forked device rig process. The
 * Probe's maps of contexts, proxies and subscriptions are touched only on its engine thread. The
 * test thread sees them only through the mutex-guarded set of present UDNs, or through work handed
 * over by WithDevice. Describe, Subscribe and Call need WaitForDevice to have seen the UDN first,
 * or they find no proxy. Asynchronous results come back through mutex, condition variable and
 * heap-held shared_ptr handles.
 */
#include "tests/quellon-net-common/netrig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>

#include "preamp/core/ampsubsystemmanager.h"
#include "quellon-net-common/engine/actionrequest.h"
#include "quellon-net-common/engine/glibtext.h"

namespace qtest {

UnitRig::UnitRig(const std::string& configText, const std::string& hostname, const std::string& macFile)
    : ampRoot_("AMP_ROOT", root.path().c_str()) {
    WriteFile(Path("/writeable/config"), configText);
    WriteFile(Path("/etc/hostname"), hostname);
    // With an empty macFile no address file is written at all.
    if (!macFile.empty()) WriteFile(Path("/sys/class/net/eth0/address"), macFile);
    amp::AmpSubsystemManager* manager = amp::AmpSubsystemManager::Instance();
    // The previous configuration is saved before it is replaced, so the destructor can put it back
    // for later tests.
    savedConfig_ = manager->config;
    boost::shared_ptr<Common::SimpleConfig> config(new Common::SimpleConfig("config.txt", ""));
    // Loaded by its unit path, while the file itself was written under root.path().
    config->Load("/writeable/config", true);
    manager->config = config;
}

UnitRig::~UnitRig() { amp::AmpSubsystemManager::Instance()->config = savedConfig_; }

void Announce(const std::string& location, const std::string& uuid) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    // Multicast leaves through the loopback interface, where this namespace's listeners joined the
    // group.
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in ssdp{};
    ssdp.sin_family = AF_INET;
    ssdp.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &ssdp.sin_addr);
    // The USN is "uuid:<uuid>::upnp:rootdevice", the form whose UUID
    // AnnouncementListener::WaitForAlive cuts out.
    const std::string notify =
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
        "LOCATION: " +
        location +
        "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
        "SERVER: Linux/6 UPnP/1.0 Test/1\r\nUSN: uuid:" +
        uuid + "::upnp:rootdevice\r\n\r\n";
    sendto(sock, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr*>(&ssdp), sizeof ssdp);
    close(sock);
}

bool AnnounceUntil(const std::function<void()>& announce, const std::function<bool()>& condition,
                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Being a do-while, it announces at least once even when the limit is zero. With a 1200 ms
    // limit and a condition that never holds, it announces at about 0, 500 and 1000 ms, and
    // returns false after the third wait ends near 1500 ms.
    do {
        announce();
        if (WaitUntil(condition, std::chrono::milliseconds(500))) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void ListeningCtrlPointTest::SetUp() {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    // The listener is attached before the engine starts, so no early callback passes the test by.
    ctrlPoint->AddListener(this);
    ASSERT_TRUE(engine.AddCtrlPoint(ctrlPoint));
    ASSERT_TRUE(engine.Start());
}

void ListeningCtrlPointTest::TearDown() {
    // The engine stops first, so its callbacks end before the test stops listening.
    engine.Stop();
    ctrlPoint->RemoveListener(this);
}

AnnouncementListener::AnnouncementListener() {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Both reuse options let this socket share port 1900 with other listeners and with SSDP stacks
    // in the same namespace.
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    ip_mreq membership{};
    membership.imr_multiaddr = group.sin_addr;
    inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    // Binding to the group address rather than INADDR_ANY takes only datagrams sent to the group.
    // The socket is closed here because a throwing constructor never reaches the destructor.
    if (bind(sock_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
        setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        close(sock_);
        throw std::runtime_error("cannot listen to the SSDP group");
    }
}

AnnouncementListener::~AnnouncementListener() { close(sock_); }

bool AnnouncementListener::WaitForAlive(const std::string& uuid, std::chrono::milliseconds limit) {
    // The wanted UUID is lowered because each message is lowered before matching.
    std::string wanted = uuid;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const auto end = std::chrono::steady_clock::now() + limit;
    // 64 KiB holds any UDP datagram whole, so recv never cuts one short.
    char buffer[65536];
    // The set is checked before reading, so an alive read earlier while awaiting another UUID
    // answers at once.
    while (alive_.count(wanted) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready{sock_, POLLIN, 0};
        // The remaining time is recomputed each round. A timeout, a poll error or a spent limit
        // all give false.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = recv(sock_, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        std::string message(buffer, static_cast<size_t>(got));
        std::transform(message.begin(), message.end(), message.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::string usn = "usn: uuid:";
        const size_t start = message.find(usn);
        // Only messages starting with "notify", carrying "nts: ssdp:alive" and a "usn: uuid:"
        // header count.
        if (message.rfind("notify", 0) != 0 || message.find("nts: ssdp:alive") == std::string::npos ||
            start == std::string::npos)
            continue;
        const size_t from = start + usn.size();
        // The UUID ends at the first ':', CR or LF. "usn: uuid:ab12::upnp:rootdevice" yields
        // "ab12", and "usn: uuid:ab12\r\n" yields the same.
        alive_.insert(message.substr(from, message.find_first_of(":\r\n", from) - from));
    }
    return true;
}

HttpAnswer HttpRequest(const std::string& url, const std::string& method,
                       const std::vector<std::string>& headers, const std::string& body) {
    HttpAnswer answer;
    const std::string prefix = "http://";
    const size_t hostEnd = url.find('/', prefix.size());
    const std::string hostPort = url.substr(prefix.size(), hostEnd - prefix.size());
    const std::string path = hostEnd == std::string::npos ? "/" : url.substr(hostEnd);
    const size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is whatever follows the last colon. The host must be an IPv4 literal, since
    // inet_pton does no name lookup.
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);

    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        // A failed connect leaves status 0, as does a failed send below.
        return answer;
    }
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    // Content-Length is always sent, 0 for an empty body.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
    // counts as failure.
    if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(sock);
        return answer;
    }
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // HTTP/1.0 has the server close after its answer, so reading stops at EOF, on a read error, or
    // when the 5 s deadline is spent.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready{sock, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    close(sock);
    const size_t headerEnd = reply.find("\r\n\r\n");
    // Replies not starting with "HTTP/" or lacking the blank line keep status 0.
    if (reply.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos) return answer;
    // The three characters after the first space hold the status: "HTTP/1.1 200 OK" gives 200.
    answer.status = std::stoi(reply.substr(reply.find(' ') + 1, 3));
    answer.head = reply.substr(0, headerEnd);
    // The body starts after the four bytes of the blank line. The head excludes them.
    answer.body = reply.substr(headerEnd + 4);
    return answer;
}

void EventRecorder::Add(std::map<std::string, std::string> event) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }
    // Notifying after the guard is released keeps the woken waiter from blocking on the mutex.
    added_.notify_all();
}

bool EventRecorder::WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is the total so far, not new arrivals: after three events, WaitFor(2) returns true
    // at once.
    return added_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::vector<std::map<std::string, std::string>> EventRecorder::Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy taken under the lock, so callers may read it while events keep arriving.
    return events_;
}

// Follows every root device on the probe's contexts; engine thread only,
// except the set of UDNs present, which has its own mutex.
class Probe::ControlPoint : public qnet::ContextUser {
public:
    // One GUPnP control point per context, browsing root devices. Passing this as signal data
    // means the handlers must be disconnected before this object goes.
    void OnContextAvailable(GUPnPContext* context) override {
        GUPnPControlPoint* point = gupnp_control_point_new(context, "upnp:rootdevice");
        g_signal_connect(point, "device-proxy-available", G_CALLBACK(&ControlPoint::OnAvailable), this);
        g_signal_connect(point, "device-proxy-unavailable", G_CALLBACK(&ControlPoint::OnUnavailable), this);
        gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(point), TRUE);
        points_[context] = point;
    }

    void OnContextUnavailable(GUPnPContext* context) override {
        auto found = points_.find(context);
        if (found == points_.end()) return;
        // Handlers are cut before any unref, so no callback runs against state being torn down.
        g_signal_handlers_disconnect_by_data(found->second, this);
        // All subscriptions and proxies are dropped, not only those of this context.
        for (GUPnPServiceInfo* service : subscribed_) g_object_unref(service);
        subscribed_.clear();
        for (auto& [udn, proxy] : proxies_) g_object_unref(proxy);
        proxies_.clear();
        g_object_unref(found->second);
        points_.erase(found);
        std::lock_guard<std::mutex> guard(mutex_);
        present_.clear();
    }

    // Returns a borrowed pointer with no reference added. It holds only on the engine thread while
    // the proxy stays in proxies_.
    GUPnPDeviceInfo* Find(const std::string& udn) {
        auto found = proxies_.find(udn);
        return found == proxies_.end() ? nullptr : GUPNP_DEVICE_INFO(found->second);
    }

    // A subscription lasts as long as its service proxy.
    void KeepSubscribed(GUPnPServiceInfo* service) { subscribed_.push_back(service); }

    bool Present(const std::string& udn) {
        std::lock_guard<std::mutex> guard(mutex_);
        return present_.count(udn) != 0;
    }

private:
    static void OnAvailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
        auto* self = static_cast<ControlPoint*>(data);
        const std::string udn = gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy));
        // A second availability for a known UDN replaces the held proxy, releasing the old
        // reference first.
        if (self->proxies_.count(udn) != 0) g_object_unref(self->proxies_[udn]);
        self->proxies_[udn] = GUPNP_DEVICE_PROXY(g_object_ref(proxy));
        // present_ is taken under the mutex because the test thread reads it through Present.
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->present_.insert(udn);
    }

    static void OnUnavailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
        auto* self = static_cast<ControlPoint*>(data);
        const std::string udn = gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(proxy));
        auto found = self->proxies_.find(udn);
        if (found != self->proxies_.end()) {
            g_object_unref(found->second);
            self->proxies_.erase(found);
        }
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->present_.erase(udn);
    }

    std::map<GUPnPContext*, GUPnPControlPoint*> points_;
    std::map<std::string, GUPnPDeviceProxy*> proxies_;
    std::vector<GUPnPServiceInfo*> subscribed_;
    std::mutex mutex_;
    std::set<std::string> present_;  // guarded by mutex_
};

Probe::Probe() : controlPoint_(std::make_shared<ControlPoint>()) {
    // The control point is registered before Start, so it is offered each context as it appears.
    engine_.AddCtrlPoint(controlPoint_);
    if (!engine_.Start()) throw std::runtime_error("the probe's engine did not start");
}

Probe::~Probe() { engine_.Stop(); }

bool Probe::WaitForDevice(const std::string& udn, std::chrono::milliseconds limit) {
    // Only watches the mutex-guarded set, so it can run on the test thread.
    return WaitUntil([&] { return controlPoint_->Present(udn); }, limit);
}

bool Probe::WaitForGone(const std::string& udn, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return !controlPoint_->Present(udn); }, limit);
}

void Probe::WithDevice(const std::string& udn, const std::function<void(GUPnPDeviceInfo*)>& work) {
    // The work runs on the engine thread, the only thread allowed to touch the control point's
    // maps. A RunAndWait failure within kFaultPatience throws.
    if (!engine_.GetEngineThread()->RunAndWait([&] { work(controlPoint_->Find(udn)); }, kFaultPatience))
        throw std::runtime_error("the probe's engine thread is stuck");
}

DeviceFacts Probe::Describe(const std::string& udn) {
    DeviceFacts facts;
    WithDevice(udn, [&](GUPnPDeviceInfo* device) {
        // An unseen device leaves every field empty.
        if (device == nullptr) return;
        // Location, device type and UDN are copied from strings GUPnP keeps. The other fields go
        // through qnet::TakeText.
        facts.location = gupnp_device_info_get_location(device);
        facts.deviceType = gupnp_device_info_get_device_type(device);
        facts.friendlyName = qnet::TakeText(gupnp_device_info_get_friendly_name(device));
        facts.manufacturer = qnet::TakeText(gupnp_device_info_get_manufacturer(device));
        facts.manufacturerUrl = qnet::TakeText(gupnp_device_info_get_manufacturer_url(device));
        facts.modelDescription = qnet::TakeText(gupnp_device_info_get_model_description(device));
        facts.modelName = qnet::TakeText(gupnp_device_info_get_model_name(device));
        facts.modelUrl = qnet::TakeText(gupnp_device_info_get_model_url(device));
        facts.udn = gupnp_device_info_get_udn(device);
        GList* services = gupnp_device_info_list_services(device);
        for (GList* item = services; item != nullptr; item = item->next) {
            GUPnPServiceInfo* service = GUPNP_SERVICE_INFO(item->data);
            facts.services.push_back(
                {gupnp_service_info_get_service_type(service),
                 qnet::TakeText(gupnp_service_info_get_id(service)),
                 qnet::TakeText(gupnp_service_info_get_scpd_url(service)),
                 qnet::TakeText(gupnp_service_info_get_control_url(service)),
                 qnet::TakeText(gupnp_service_info_get_event_subscription_url(service))});
        }
        // Each listed service carries a reference, released once its facts are copied.
        g_list_free_full(services, g_object_unref);
        GList* embedded = gupnp_device_info_list_device_types(device);
        for (GList* item = embedded; item != nullptr; item = item->next)
            facts.embeddedDevices.push_back(static_cast<char*>(item->data));
        // Each type string was copied into a std::string by push_back, so the list's strings can
        // be freed.
        g_list_free_full(embedded, g_free);
    });
    return facts;
}

namespace {

// Raw notifications carry the parsed property set.
void RecordEvent(GUPnPServiceProxy*, const char*, GValue* value, gpointer data) {
    // The document is a property set: each child of its root is a property holding variable
    // elements.
    auto* doc = static_cast<xmlDoc*>(g_value_get_pointer(value));
    std::map<std::string, std::string> event;
    for (xmlNode* property = xmlDocGetRootElement(doc)->children; property != nullptr;
         property = property->next) {
        for (xmlNode* variable = property->children; variable != nullptr; variable = variable->next) {
            // Whitespace text nodes between variables are skipped. A repeated name in one event
            // keeps its last value.
            if (variable->type != XML_ELEMENT_NODE) continue;
            xmlChar* text = xmlNodeGetContent(variable);
            event[reinterpret_cast<const char*>(variable->name)] = reinterpret_cast<const char*>(text);
            xmlFree(text);
        }
    }
    (*static_cast<std::shared_ptr<EventRecorder>*>(data))->Add(std::move(event));
}

}  // namespace

std::shared_ptr<EventRecorder> Probe::Subscribe(const std::string& udn, const std::string& serviceType) {
    auto recorder = std::make_shared<EventRecorder>();
    WithDevice(udn, [&](GUPnPDeviceInfo* device) {
        if (device == nullptr) throw std::runtime_error("no device " + udn);
        GUPnPServiceInfo* service = gupnp_device_info_get_service(device, serviceType.c_str());
        if (service == nullptr) throw std::runtime_error("no service " + serviceType);
        // The destroy callback deletes the heap handle when the notifier is removed.
        gupnp_service_proxy_add_raw_notify(
            GUPNP_SERVICE_PROXY(service), &RecordEvent, new std::shared_ptr<EventRecorder>(recorder),
            [](gpointer data) { delete static_cast<std::shared_ptr<EventRecorder>*>(data); });
        gupnp_service_proxy_set_subscribed(GUPNP_SERVICE_PROXY(service), TRUE);
        // The service reference from gupnp_device_info_get_service is kept, not released, so the
        // subscription lives until OnContextUnavailable drops it.
        controlPoint_->KeepSubscribed(service);
    });
    return recorder;
}

namespace {

// Shared by Call and FinishCall, so a call that outlives Call's wait still finishes into a live
// object.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done;
    ActionAnswer answer;  // guarded by mutex
};

void FinishCall(GObject* proxy, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<std::shared_ptr<PendingCall>*>(data);
    ActionAnswer answer;
    // Answered is set on failures too. A waiter tells them apart by failed.
    answer.answered = true;
    GError* error = nullptr;
    GUPnPServiceProxyAction* action =
        gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(proxy), result, &error);
    // With no output names, get_result reads no values but still reports a SOAP fault through
    // error.
    if (action != nullptr) gupnp_service_proxy_action_get_result(action, &error, nullptr);
    if (error != nullptr) {
        answer.failed = true;
        answer.code = error->code;
        answer.message = error->message;
        g_error_free(error);
    }
    {
        std::lock_guard<std::mutex> guard((*pending)->mutex);
        (*pending)->answer = answer;
    }
    (*pending)->done.notify_all();
    // Deletes only this callback's handle; the object stays while Call's copy lives.
    delete pending;
}

}  // namespace

ActionAnswer Probe::Call(const std::string& udn, const std::string& serviceType,
                         const std::string& actionName,
                         const std::vector<std::pair<std::string, std::string>>& arguments) {
    auto pending = std::make_shared<PendingCall>();
    WithDevice(udn, [&](GUPnPDeviceInfo* device) {
        if (device == nullptr) throw std::runtime_error("no device " + udn);
        GUPnPServiceInfo* service = gupnp_device_info_get_service(device, serviceType.c_str());
        if (service == nullptr) throw std::runtime_error("no service " + serviceType);
        GUPnPServiceProxyAction* action = qnet::NewActionRequest(actionName, arguments);
        gupnp_service_proxy_call_action_async(GUPNP_SERVICE_PROXY(service), action, nullptr, &FinishCall,
                                              new std::shared_ptr<PendingCall>(pending));
        gupnp_service_proxy_action_unref(action);
        // Unlike Subscribe, Call keeps no subscription, so it releases the service reference from
        // gupnp_device_info_get_service.
        g_object_unref(service);
    });
    std::unique_lock<std::mutex> lock(pending->mutex);
    // On timeout the returned answer still has answered false.
    pending->done.wait_for(lock, kNetworkPatience, [&] { return pending->answer.answered; });
    return pending->answer;
}

RigProcess::RigProcess(const std::vector<std::string>& arguments, const std::string& root)
    : outputFile_(root + "/rig.out") {
    // A rig that has died must fail the next command, not end this process.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {BinaryDir() + "/bin/quellon_device_rig"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"AMP_ROOT=" + root};
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "AMP_ROOT=", 9) != 0) environment.emplace_back(*variable);
    // Everything the child needs is made before the fork: only exec follows.
    std::vector<char*> args, env;
    // The char pointers point into argv and environment, which stay alive through execve.
    for (std::string& text : argv) args.push_back(text.data());
    args.push_back(nullptr);
    for (std::string& text : environment) env.push_back(text.data());
    env.push_back(nullptr);

    int commands[2];
    // dup2 clears close-on-exec on descriptors 0 to 2, so after exec the child keeps only stdin,
    // stdout and stderr, while the original pipe and file descriptors close.
    if (pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int printed = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (printed < 0) throw std::runtime_error("cannot write " + outputFile_);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(commands[0], STDIN_FILENO);
        dup2(printed, STDOUT_FILENO);
        dup2(printed, STDERR_FILENO);
        // Status 126 marks a failed chdir and 127 a failed execve, both reported through Running
        // and Stop.
        if (chdir(root.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // The parent drops the read end, so the child sees EOF once input_ is closed.
    close(commands[0]);
    close(printed);
    input_ = commands[1];
    if (pid_ < 0) throw std::runtime_error("fork failed");

    const std::string ready = "READY uuid:";
    // Waiting ends early when the child has exited, without spending kNetworkPatience.
    if (!WaitForText(outputFile_, ready, 1, kNetworkPatience, [&] { return !Running(); }))
        throw std::runtime_error("the rig did not start: " + Output());
    const std::string printedText = Output();
    const size_t start = printedText.find(ready) + ready.size();
    // From "READY uuid:ab12\n", the UUID becomes "ab12".
    uuid_ = printedText.substr(start, printedText.find('\n', start) - start);
}

RigProcess::~RigProcess() {
    // Input is closed before the kill, and the child is reaped so no zombie remains.
    if (input_ >= 0) close(input_);
    if (Running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool RigProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Otherwise its status is recorded once, and pid_
    // becomes -1 so later calls neither wait nor kill again.
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

void RigProcess::Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the rig does not take commands");
}

bool RigProcess::Stop(std::chrono::milliseconds limit) {
    // Closing the pipe is the rig's signal to stop. Later Sends write to -1 and throw.
    close(input_);
    input_ = -1;
    return WaitUntil([&] { return !Running(); }, limit) && exitStatus_ == 0;
}

void RigProcess::Signal(int signal) {
    // After reaping, pid_ is -1, so a reused process number is never signalled.
    if (pid_ > 0) kill(pid_, signal);
}

// Reads the whole file on every call, including output that arrives later.
std::string RigProcess::Output() const { return ReadFile(outputFile_); }

void WriteUnitRoot(const std::string& root, const std::string& productName, const std::string& room,
                   const std::string& mac) {
    // Written directly under root, without UnitRig, for a rig process that reads its own AMP_ROOT.
    WriteFile(root + "/writeable/config",
              "upnp_friendly_name " + productName + "\nproduct_room " + room + "\n");
    WriteFile(root + "/etc/hostname", "peer-0001\n");
    WriteFile(root + "/sys/class/net/eth0/address", mac + "\n");
}

}  // namespace qtest
