// Puts a room of three devices into standby, none of which answers, and
// prints the log on the console:
//
//   roomstandby_driver <log folder>
//
// The test runs it on a fast clock (libfaketime), so the wait's time-out
// passes without waiting it out. Then a late answer comes, and a second
// round without valid devices shows that nothing is left waiting.
#include <chrono>
#include <memory>
#include <thread>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/fakectrlpoint.h"

QLOG_SOURCE("roomstandby_driver.cpp");

int main(int argc, char** argv) {
    using qx::logger::Logger;
    if (argc < 2) return 2;
    Logger::setup("roomstandby", argv[1], 1000000, Logger::eDebug, Logger::eNone, Logger::eNone, false, "");

    auto ctrlPoint = std::make_shared<qtest::FakeCtrlPoint>();
    auto controller = std::make_unique<QuellonNetController>(ctrlPoint);
    controller->SetRoom("Kitchen");
    const char* names[] = {"Amp A", "Amp B", "Amp C"};
    for (int i = 0; i < 3; ++i) {
        const std::string uuid = std::string("uuid-") + static_cast<char>('a' + i);
        // Amp C's description lacks SetStandby.
        qnet::DeviceReference device =
            qtest::MakeMakersUnit(uuid, std::string("Friendly ") + names[i], i != 2);
        ctrlPoint->NotifyDeviceAdded(device);
        qtest::Announce(*ctrlPoint, device, names[i], "Kitchen", "00:11:22:33:44:0" + std::to_string(i));
    }

    std::thread turnOff([&] { controller->TurnOffRoom(); });
    qnet::ActionReference first;
    for (;;) {
        {
            Common::ScopedLock lock(ctrlPoint->GetLock());
            if (ctrlPoint->invoked.size() == 2) {
                first = ctrlPoint->invoked[0].first;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The answer to another action of Amp A does not end its wait.
    qnet::ActionReference other;
    ctrlPoint->CreateAction(first->GetDevice(), PRODUCT_SERVICE_TYPE, "Standby", other);
    ctrlPoint->NotifyActionResponse(qnet::kSuccess, other, nullptr);
    turnOff.join();

    QLOG_INFO << "late answer";
    ctrlPoint->NotifyActionResponse(qnet::kSuccess, first, nullptr);

    QLOG_INFO << "second round";
    controller->SetRoom("Elsewhere");
    controller->TurnOffRoom();
    controller.reset();
    return 0;
}
