// The error book's file on flash, "/writeable/amplifier_errors.csv", and the
// thread that writes it.
//
// A new book is written and synced beside the old one, on the same flash
// file system, as "/writeable/amplifier_errors.csv.tmp", then moved over it
// with `mv`, which there is one rename: a reader, a kill or a power cut finds
// the former book or the new one, whole, and a full flash fails the write
// before the book is touched. (Written in RAM and moved onto flash, the move
// would be a copy that removes the old book first.)
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/thread.h"
#include "preamp/upnp/connectedamplifier.h"

namespace amp {

// The book's text: the lines of each amplifier in turn.
std::string ErrorBookText(const AmplifierSnapshot& amplifiers);

// Writes `text` as the book. A failure logs "Error moving temp error file!"
// with its reason; the book then keeps its former content and the temporary
// file is gone.
void WriteErrorBook(const std::string& text);
// Writes the book of these amplifiers.
void SaveErrorBook(const AmplifierSnapshot& amplifiers);

// Writes the books handed to it on a thread of its own, so that no event or
// reader waits for the book's text or for flash with the control point's lock
// held. A book handed in while another is written replaces the one that
// waits: only the newest is written. The destructor writes the book still
// waiting, then joins.
class ErrorBookWriter {
public:
    using Save = std::function<void(const AmplifierSnapshot& amplifiers)>;

    explicit ErrorBookWriter(Save save = SaveErrorBook);
    ~ErrorBookWriter();
    ErrorBookWriter(const ErrorBookWriter&) = delete;
    ErrorBookWriter& operator=(const ErrorBookWriter&) = delete;

    void Submit(AmplifierSnapshot amplifiers);

private:
    void Run();

    const Save save_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<AmplifierSnapshot> waiting_;  // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    Common::StartedThread thread_;              // last: started once the members above exist
};

}  // namespace amp
