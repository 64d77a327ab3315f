// Small pieces that every command-line program of the project needs the same
// way: reading a whole-number option and ending cleanly on SIGINT or SIGTERM.
#pragma once

#include <optional>

namespace QVRCommandLine
{
// AText as a decimal whole number from AMin to AMax; nothing when it is not
// one (empty, trailing characters, out of range).
std::optional<long long> ParseWholeNumber(const char* AText, long long AMin, long long AMax);

// From now on SIGINT and SIGTERM only record themselves (StopSignal), so that
// the program's main loop can end its work and close what it wrote.
void InstallStopSignals();
// The last stop signal received, 0 before any.
int StopSignal();
} // namespace QVRCommandLine
