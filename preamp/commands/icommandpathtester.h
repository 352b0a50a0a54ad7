// A check run by the test command on the command queue's thread.
#pragma once

namespace amp {

class ICommandPathTester {
public:
    virtual ~ICommandPathTester() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void RunTest() = 0;
};

}  // namespace amp
