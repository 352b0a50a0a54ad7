// The update check's fetch deadline lengthened to a fault's patience while
// an object of this class exists: the fake or real wget of a test starts
// slowly under the emulator on a loaded machine, and a fetch cut off at the
// firmware's 5 s would read as a silent server.
#pragma once

#include "preamp/update/updatecheck.h"
#include "tests/support/testsupport.h"

namespace qtest {

class PatientFetches {
public:
    PatientFetches() { amp::SetFetchDeadline(kFaultPatience); }
    ~PatientFetches() { amp::SetFetchDeadline(amp::kFetchDeadline); }
    PatientFetches(const PatientFetches&) = delete;
    PatientFetches& operator=(const PatientFetches&) = delete;
};

}  // namespace qtest
