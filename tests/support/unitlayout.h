// The unit's file systems under a test's unit root: `tmp` a RAM file system
// and `writeable` a separate, small one, as on the unit (RAM and flash). A
// move between them is therefore a copy (rename gives EXDEV), and
// `writeable` fills up (ENOSPC). Both are size-limited tmpfs mounts: they
// need no loop device, which a CI sandbox may lack, and two mounts are two
// file systems whatever their type.
//
// The mounts live in a private mount namespace that the process enters at the
// first layout (the calling thread and everything it starts afterwards:
// threads, children, programs), so nothing is ever mounted on the host's
// tree and the mounts vanish with the process. Needs CAP_SYS_ADMIN (tests run
// as root in CI); throws std::runtime_error without it.
#pragma once

#include <cstdint>
#include <string>

namespace qtest {

class UnitLayout {
public:
    static constexpr std::uint64_t kDefaultWriteableBytes = 64ull << 20;

    // Mounts `root`/tmp and `root`/writeable (made when missing) over
    // whatever they held. `root` is usually a folder of a TempDir declared
    // before the layout, so the mounts go before the tree is removed.
    explicit UnitLayout(const std::string& root, std::uint64_t writeableBytes = kDefaultWriteableBytes);
    ~UnitLayout();
    UnitLayout(const UnitLayout&) = delete;
    UnitLayout& operator=(const UnitLayout&) = delete;

    const std::string& Root() const { return root_; }
    std::string Tmp() const { return root_ + "/tmp"; }
    std::string Writeable() const { return root_ + "/writeable"; }

    // Fills `writeable` with one filler file until at most `leaveBytes`
    // remain available; FreeWriteable removes the filler again.
    void FillWriteable(std::uint64_t leaveBytes = 0);
    void FreeWriteable();
    std::uint64_t WriteableAvailable() const;

private:
    std::string root_;
};

}  // namespace qtest
