#pragma once
// SIGINT and SIGTERM, while one of these lives, only note that a stop was asked for: the agent then
// finishes the order in hand and ends by itself instead of dying mid-print.
namespace mb {

class StopSignals {
public:
    StopSignals();   // forgets any earlier stop and takes both signals
    ~StopSignals();  // gives them back to their default
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a stop signal came since the (last) one was made.
    static bool seen();
};

}  // namespace mb
