// One SOAP action and its answer on a kept-alive connection, over loopback in
// a private network namespace (the benchmark needs CAP_SYS_ADMIN to make it):
// the engine's hosted device, with the HTTP guard, beside GUPnP alone hosting
// the same description on a context and main loop of its own. The last line
// gives the ratio of the two from this one run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/support/httpconnection.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

// GUPnP alone: a root device of the given description on loopback, whose
// Ping is answered in its handler, served by a thread of its own.
class BareDevice {
public:
    explicit BareDevice(const std::string& description) {
        qtest::WriteFile(folder_ / "device0/description.xml", description);
        qtest::WriteFile(folder_ / "device0/service0/scpd.xml", qtest::PingDevice::kScpd);
        thread_ = std::thread([this] { Serve(); });
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
        if (port_ == 0) {
            thread_.join();
            throw std::runtime_error("GUPnP cannot host the device on loopback");
        }
    }
    ~BareDevice() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    int Port() const { return port_; }

private:
    void Serve() {
        GMainContext* mainContext = g_main_context_new();
        g_main_context_push_thread_default(mainContext);
        loop_ = g_main_loop_new(mainContext, FALSE);
        GUPnPContext* context = gupnp_context_new_full("lo", nullptr, 0, GSSDP_UDA_VERSION_1_0, nullptr);
        GUPnPRootDevice* root = context == nullptr ? nullptr
                                                   : gupnp_root_device_new(context, "device0/description.xml",
                                                                           folder_.path().c_str(), nullptr);
        GUPnPServiceInfo* service =
            root == nullptr
                ? nullptr
                : gupnp_device_info_get_service(GUPNP_DEVICE_INFO(root), "urn:quellon-test:service:Ping:1");
        if (service != nullptr) {
            g_signal_connect(service, "action-invoked::Ping",
                             G_CALLBACK(+[](GUPnPService*, GUPnPServiceAction* action, gpointer) {
                                 gupnp_service_action_return_success(action);
                             }),
                             nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            port_ = service != nullptr ? static_cast<int>(gupnp_context_get_port(context)) : 0;
            started_ = true;
        }
        ready_.notify_all();
        if (service != nullptr) g_main_loop_run(loop_);
        if (service != nullptr) g_object_unref(service);
        if (root != nullptr) g_object_unref(root);
        if (context != nullptr) g_object_unref(context);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(mainContext);
        g_main_context_unref(mainContext);
    }

    qtest::TempDir folder_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;  // set before the thread says it started
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;  // guarded by mutex_
    int port_ = 0;          // guarded by mutex_ until started_
};

void RoundTrips(benchmark::State& state, int port) {
    qtest::HttpConnection client(port);
    const std::string request = qtest::PingRequest(port);
    for (auto _ : state) {
        if (client.Exchange(request).compare(0, 12, "HTTP/1.1 200") != 0) {
            state.SkipWithError("the action failed");
            return;
        }
    }
    state.counters["connections"] = client.Connections();
}

// Keeps each benchmark's time per round trip for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        qtest::EnterPrivateNetwork();
        auto device = std::make_shared<qtest::PingDevice>();
        qnet::UpnpEngine engine;
        engine.AddDevice(device);
        engine.Start();
        const int unitPort = qtest::ServerPort(engine);
        BareDevice bare(device->GetDescriptionXML("/device0"));
        benchmark::RegisterBenchmark("SoapKeepAlive/engine", RoundTrips, unitPort)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("SoapKeepAlive/bare_gupnp", RoundTrips, bare.Port())
            ->Unit(benchmark::kMicrosecond);
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const auto engineTime = reporter.times.find("SoapKeepAlive/engine");
        const auto bareTime = reporter.times.find("SoapKeepAlive/bare_gupnp");
        if (engineTime != reporter.times.end() && bareTime != reporter.times.end() && bareTime->second > 0)
            std::cout << "engine / bare GUPnP round trip: " << std::fixed << std::setprecision(2)
                      << engineTime->second / bareTime->second << "x" << std::endl;
        engine.Stop();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
