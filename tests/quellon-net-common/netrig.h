// Test rig for the UPnP layer: a unit root with the files the device reads,
// and a probe that looks at published devices from outside through a GUPnP
// control point of its own engine, as another device on the network would.
// Every test program of this folder runs in a private network namespace
// (privatenetwork_environment.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "tests/support/testsupport.h"

namespace qtest {

using std::chrono_literals::operator""s;

// How long a test waits for traffic between processes on the private network
// (a search, a description, an event): at load several processes take turns
// on few cores, and a slow arrival is not a fault.
constexpr std::chrono::seconds kNetworkPatience{30 * qtest::kTimeScale};

// Announces a root device (ssdp:alive) on the private network as its host
// would, with its description at `location`.
void Announce(const std::string& location, const std::string& uuid);
// Announces again every half second until `condition` holds (true) or
// `limit` has passed (false): the control point may not be listening yet.
bool AnnounceUntil(const std::function<void()>& announce, const std::function<bool()>& condition,
                   std::chrono::milliseconds limit);

// This unit's control point on the private network, searching every root
// device, with the test as its only listener (callbacks under the control
// point's lock). A fixture overrides the callbacks it records.
class ListeningCtrlPointTest : public ::testing::Test, public qnet::CtrlPointListener {
protected:
    void SetUp() override;
    void TearDown() override;
    int OnDeviceAdded(const qnet::DeviceReference&) override { return qnet::kSuccess; }
    int OnDeviceRemoved(const qnet::DeviceReference&) override { return qnet::kSuccess; }
    int OnActionResponse(int, const qnet::ActionReference&, void*) override { return qnet::kSuccess; }
    int OnEventNotify(const qnet::RemoteService&, const qnet::EventVariables&) override {
        return qnet::kSuccess;
    }
    // Runs `look` with the control point's lock held.
    template <typename Look>
    auto Read(const Look& look) {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        return look();
    }

    std::shared_ptr<qnet::GupnpCtrlPoint> ctrlPoint = qnet::GupnpCtrlPoint::Create("upnp:rootdevice");
    qnet::UpnpEngine engine;
};

// The SSDP announcements on the private network's multicast group, from its
// making on. A starting device sends a byebye round before its first alive,
// so a control point that found it in between loses it again: a test that
// needs one sighting starts its control point after the first alive.
class AnnouncementListener {
public:
    AnnouncementListener();
    ~AnnouncementListener();
    AnnouncementListener(const AnnouncementListener&) = delete;
    AnnouncementListener& operator=(const AnnouncementListener&) = delete;
    // Whether an ssdp:alive of the device with this UUID (without "uuid:")
    // came within the limit, or came while another device's was awaited: the
    // devices of one engine may be awaited in any order.
    bool WaitForAlive(const std::string& uuid, std::chrono::milliseconds limit = kNetworkPatience);

private:
    int sock_ = -1;
    std::set<std::string> alive_;  // the UUIDs, in lower case, whose ssdp:alive was read
};

// A unit root under AMP_ROOT: /writeable/config (loaded as the manager's
// main configuration), /etc/hostname and /sys/class/net/eth0/address.
class UnitRig {
public:
    explicit UnitRig(const std::string& configText = "", const std::string& hostname = "preamp-0042\n",
                     const std::string& macFile = "00:1a:2b:3c:4d:5e\n");
    ~UnitRig();
    std::string Path(const std::string& unitPath) const { return root.path() + unitPath; }

    TempDir root;

private:
    ScopedEnv ampRoot_;
    boost::shared_ptr<Common::SimpleConfig> savedConfig_;
};

struct HttpAnswer {
    int status = 0;    // 0 when nothing came back
    std::string head;  // the status line and the headers
    std::string body;
};
// A plain HTTP/1.0 request to "http://host:port/path", answered within 5 s.
HttpAnswer HttpRequest(const std::string& url, const std::string& method = "GET",
                       const std::vector<std::string>& headers = {}, const std::string& body = "");

struct ServiceFacts {
    std::string type, id, scpdUrl, controlUrl, eventUrl;
};
struct DeviceFacts {
    std::string location, deviceType, friendlyName, manufacturer, manufacturerUrl, modelDescription,
        modelName, modelUrl, udn;
    std::vector<ServiceFacts> services;
    std::vector<std::string> embeddedDevices;
};

// Events of one subscription, each as variable name to its exact text.
class EventRecorder {
public:
    void Add(std::map<std::string, std::string> event);
    // Waits until `count` events have come.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = kNetworkPatience);
    std::vector<std::map<std::string, std::string>> Events();

private:
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::map<std::string, std::string>> events_;  // guarded by mutex_
};

struct ActionAnswer {
    bool answered = false;
    bool failed = false;
    int code = 0;  // UPnP error code of a failure
    std::string message;
};

class Probe {
public:
    Probe();
    ~Probe();

    // Wait until a root device with this UDN ("uuid:...") is seen or gone.
    bool WaitForDevice(const std::string& udn, std::chrono::milliseconds limit = kNetworkPatience);
    bool WaitForGone(const std::string& udn, std::chrono::milliseconds limit = kNetworkPatience);

    DeviceFacts Describe(const std::string& udn);
    std::shared_ptr<EventRecorder> Subscribe(const std::string& udn, const std::string& serviceType);
    ActionAnswer Call(const std::string& udn, const std::string& serviceType, const std::string& action,
                      const std::vector<std::pair<std::string, std::string>>& arguments);

    // Runs work on the engine thread; the argument is the device's proxy
    // (null when not seen).
    void WithDevice(const std::string& udn, const std::function<void(GUPnPDeviceInfo*)>& work);

private:
    class ControlPoint;
    qnet::UpnpEngine engine_;
    std::shared_ptr<ControlPoint> controlPoint_;
};

// A peer unit: the device rig program (device_rig.cpp) in a process of its
// own, in this process's network namespace, with its own unit root.
class RigProcess {
public:
    // Starts `quellon_device_rig <arguments>` with AMP_ROOT and the working
    // directory at `root`, and waits until its engine runs. Throws
    // std::runtime_error when it does not within kNetworkPatience.
    RigProcess(const std::vector<std::string>& arguments, const std::string& root);
    // Kills it when it still runs.
    ~RigProcess();
    RigProcess(const RigProcess&) = delete;
    RigProcess& operator=(const RigProcess&) = delete;

    // The UUID its device publishes, without "uuid:".
    const std::string& Uuid() const { return uuid_; }
    // One line of its commands.
    void Send(const std::string& line);
    // Ends its input: it stops its engine (byebye) and exits. True when it
    // ended with status 0 within the limit.
    bool Stop(std::chrono::milliseconds limit = 10s);
    // Sends a signal: SIGKILL makes it vanish without byebye.
    void Signal(int signal);
    // Everything it printed.
    std::string Output() const;

private:
    bool Running();

    std::string outputFile_;
    pid_t pid_ = -1;       // -1 once it has ended
    int exitStatus_ = -1;  // once it has ended: its exit status, -1 when a signal ended it
    int input_ = -1;
    std::string uuid_;
};

// Writes the files a rig's device reads into `root`: the configuration (with
// the product name and room), the host name and the MAC address.
void WriteUnitRoot(const std::string& root, const std::string& productName, const std::string& room,
                   const std::string& mac);

}  // namespace qtest
