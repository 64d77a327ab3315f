/*
 * Checks numeric option values and turns stop signals into a flag that the main loop has to poll.
 */
#include "QVR.CommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace
{
volatile std::sig_atomic_t GStopSignal = 0;

extern "C" void RecordStopSignal(int ASignal)
{
  GStopSignal = ASignal;
}
} // namespace

std::optional<long long> QVRCommandLine::ParseWholeNumber(const char* AText, long long AMin, long long AMax)
{
  // strtoll reports overflow only through errno and never clears it, so an old error would reject
  // a good number.
  errno = 0;
  char* End = nullptr;
  const long long Value = std::strtoll(AText, &End, 10);
  if (errno != 0 || End == AText || *End != '\0' || Value < AMin || Value > AMax)
    return std::nullopt;
  return Value;
}

void QVRCommandLine::InstallStopSignals()
{
  struct sigaction Action
  {
  };
  Action.sa_handler = RecordStopSignal;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

int QVRCommandLine::StopSignal()
{
  return GStopSignal;
}
