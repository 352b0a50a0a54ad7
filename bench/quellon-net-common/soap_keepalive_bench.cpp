// One SOAP action and its answer on a kept-alive connection, as a client on
// the network sees it: this unit's device (QuellonNetDevice in an engine,
// behind the engine's HTTP guard, its action lines going to the log as the
// application sets the log up: to a file, and to a console that the
// launcher's relay copies on) beside GUPnP alone publishing the same
// descriptions and answering the same action the same way, on a context and
// main loop of its own. Both serve over loopback in a private network
// namespace (the benchmark needs CAP_SYS_ADMIN to make it).
//
// The two are measured interleaved: each iteration sends a batch of actions
// on the device's connection and a batch on GUPnP's, in turns of which goes
// first, so that a change of the machine's load reaches both. Each
// repetition gives the ratio of its two times per round trip; the last line
// is the median of those ratios, with the load average of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchlog.h"
#include "common/simpleconfig.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/support/httpconnection.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

constexpr const char* kAction = "SetStandby";
constexpr int kBatch = 16;
constexpr int kRepetitions = 9;

// GUPnP alone: a root device of the given description on loopback, whose
// descriptions lie in `folder`; it refuses the action of the service type
// in its handler as the unit's device does.
class BareDevice {
public:
    BareDevice(const std::string& folder, std::string serviceType)
        : folder_(folder), serviceType_(std::move(serviceType)) {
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
    static void Refuse(GUPnPService*, GUPnPServiceAction* action, gpointer) {
        gupnp_service_action_return_error(action, 401, "Invalid Action");
    }

    void Serve() {
        GMainContext* mainContext = g_main_context_new();
        g_main_context_push_thread_default(mainContext);
        loop_ = g_main_loop_new(mainContext, FALSE);
        GUPnPContext* context = gupnp_context_new_full("lo", nullptr, 0, GSSDP_UDA_VERSION_1_0, nullptr);
        GUPnPRootDevice* root = context == nullptr ? nullptr
                                                   : gupnp_root_device_new(context, "device0/description.xml",
                                                                           folder_.c_str(), nullptr);
        GUPnPServiceInfo* service =
            root == nullptr ? nullptr
                            : gupnp_device_info_get_service(GUPNP_DEVICE_INFO(root), serviceType_.c_str());
        if (service != nullptr)
            g_signal_connect(service, (std::string("action-invoked::") + kAction).c_str(),
                             G_CALLBACK(&Refuse), nullptr);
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

    const std::string folder_;
    const std::string serviceType_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;  // set before the thread says it started
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;  // guarded by mutex_
    int port_ = 0;          // guarded by mutex_ until started_
};

// Writes the device's description, under a UUID of its own, and its service
// descriptions where an engine would publish them in `folder`.
void WriteDescriptions(const QuellonNetDevice& device, const std::string& folder) {
    std::string description = device.GetDescriptionXML("/device0");
    const size_t udn = description.find(device.GetUUID());
    description.replace(udn, device.GetUUID().size(), qnet::NewDeviceUuid());
    qtest::WriteFile(folder + "/device0/description.xml", description);
    const std::vector<std::shared_ptr<qnet::Service>> services = device.GetServices();
    for (size_t i = 0; i < services.size(); ++i)
        qtest::WriteFile(folder + "/device0/service" + std::to_string(i) + "/scpd.xml",
                         services[i]->GetSCPDXML());
}

// The control path of the Product service, as the description names it.
std::string ProductControlPath(const QuellonNetDevice& device) {
    const std::vector<std::shared_ptr<qnet::Service>> services = device.GetServices();
    for (size_t i = 0; i < services.size(); ++i)
        if (services[i]->GetServiceType() == PRODUCT_SERVICE_TYPE)
            return "/device0/service" + std::to_string(i) + "/control";
    throw std::runtime_error("the device has no Product service");
}

struct Server {
    int port;
    std::string request;
};

// The refusal that both must give: UPnP error 401 in a SOAP fault.
bool IsRefusal(const std::string& answer) {
    return answer.compare(0, 12, "HTTP/1.1 500") == 0 &&
           answer.find("<errorCode>401</errorCode>") != std::string::npos;
}

void Interleaved(benchmark::State& state, Server device, Server bare) {
    qtest::HttpConnection toDevice(device.port), toBare(bare.port);
    using Clock = std::chrono::steady_clock;
    Clock::duration deviceTime{}, bareTime{};
    auto batch = [&](qtest::HttpConnection& client, const std::string& request, Clock::duration& time) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!IsRefusal(client.Exchange(request))) return false;
        time += Clock::now() - start;
        return true;
    };
    // The connections are made, and each server has served once, before the clock runs.
    if (!IsRefusal(toDevice.Exchange(device.request)) || !IsRefusal(toBare.Exchange(bare.request))) {
        state.SkipWithError("an action was not refused with UPnP error 401");
        return;
    }
    bool deviceFirst = true;
    for (auto _ : state) {
        const bool answered =
            deviceFirst
                ? batch(toDevice, device.request, deviceTime) && batch(toBare, bare.request, bareTime)
                : batch(toBare, bare.request, bareTime) && batch(toDevice, device.request, deviceTime);
        if (!answered) {
            state.SkipWithError("an action was not refused with UPnP error 401");
            return;
        }
        deviceFirst = !deviceFirst;
    }
    const double roundTrips = static_cast<double>(state.iterations()) * kBatch;
    auto micros = [&](Clock::duration time) {
        return std::chrono::duration<double, std::micro>(time).count() / roundTrips;
    };
    state.counters["device_us"] = micros(deviceTime);
    state.counters["bare_us"] = micros(bareTime);
    state.counters["ratio"] = micros(bareTime) > 0 ? micros(deviceTime) / micros(bareTime) : 0.0;
    // Kept alive: one connection each for the whole run.
    state.counters["connections"] = toDevice.Connections() + toBare.Connections();
}

// Keeps each repetition's ratio for the closing median.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto ratio = run.counters.find("ratio");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && ratio != run.counters.end())
                ratios.push_back(ratio->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<double> ratios;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Repetitions unless the command line asks for another number: a later flag wins.
        std::vector<char*> args(argv, argv + argc + 1);  // with argv's closing null
        std::string repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
        args.insert(args.begin() + 1, repetitions.data());
        int count = argc + 1;
        benchmark::Initialize(&count, args.data());
        if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
        // Logged as the application logs: every line to the console, a pipe
        // that the launcher's relay copies, and to the file. The report goes to
        // standard output.
        bench::BenchLog log(argv[0], bench::BenchLog::kAsTheApplication);

        qtest::EnterPrivateNetwork();
        qtest::TempDir unitRoot, bareFolder;
        qtest::WriteFile(unitRoot / "etc/hostname", "preamp-0042\n");
        qtest::WriteFile(unitRoot / "sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
        qtest::ScopedEnv ampRoot("AMP_ROOT", unitRoot.path().c_str());
        Common::SimpleConfig mainConfig("config.txt", "");

        auto device = std::make_shared<QuellonNetDevice>("Quellon Amplifiers 8416", "", mainConfig);
        qnet::UpnpEngine engine;
        engine.AddDevice(device);
        if (!engine.Start()) throw std::runtime_error("the engine did not start");
        const int devicePort = qtest::ServerPort(engine);
        WriteDescriptions(*device, bareFolder.path());
        BareDevice bare(bareFolder.path(), PRODUCT_SERVICE_TYPE);
        const std::string path = ProductControlPath(*device);
        const std::vector<std::pair<std::string, std::string>> arguments{{"Value", "true"}};
        benchmark::RegisterBenchmark(
            "SoapKeepAlive/interleaved", Interleaved,
            Server{devicePort,
                   qtest::ActionRequest(devicePort, path, PRODUCT_SERVICE_TYPE, kAction, arguments)},
            Server{bare.Port(),
                   qtest::ActionRequest(bare.Port(), path, PRODUCT_SERVICE_TYPE, kAction, arguments)})
            ->Unit(benchmark::kMicrosecond);

        RatioReporter reporter;
        reporter.SetOutputStream(&log.Report());
        reporter.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        // A run whose actions were not all refused has no ratio, and fails.
        if (reporter.ratios.empty()) return 1;
        double load[1] = {0};
        getloadavg(load, 1);
        char line[200];
        std::snprintf(
            line, sizeof line,
            "QuellonNetDevice / bare GUPnP, one SOAP action on a kept-alive connection: median %.2fx "
            "of %zu interleaved repetitions (load average %.1f)\n",
            Median(reporter.ratios), reporter.ratios.size(), load[0]);
        log.Report() << line << std::flush;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
