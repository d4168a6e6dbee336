#pragma once
// A print job handed to the operating system's print system (CUPS, or the Windows spooler) and followed
// until that system says it printed. A spooler takes a job even when the printer behind the queue is off,
// unplugged or out of paper, so taking it proves nothing.
#include <chrono>
#include <string>
#include <string_view>

namespace mb {

// Hands `data` to the named queue as one raw job and waits until it is completed. Throws when the job is
// refused, aborted or cancelled, or is not completed within `limit`: the job is then cancelled first, so
// it cannot come out later as a second copy, and the message says so. A stop of the calling thread's
// work (set_stop_check) ends the wait the same way.
void print_os_job(const std::string& queue, std::string_view data, std::chrono::milliseconds limit);

}  // namespace mb
