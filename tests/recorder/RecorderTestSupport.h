// Running the recorder and the uplink simulator as child processes, with
// bounded waits on what they write.
#pragma once

#include "TestProcess.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

inline const std::string RecorderPath = QVR_LORA_RECORDER_PATH;
inline const std::string UplinkSimPath = QVR_UPLINK_SIM_PATH;

// The deadline of a wait that covers a child's start-up (and its connection):
// well under a second here, many times that in a sanitizer build on a busy
// machine. It only ends a hang.
inline constexpr int StartUpTimeoutMs = 60000;

// A child whose standard output and error go to one file; killed at the end
// of the scope if it still runs.
class TChildProcess
{
public:
  TChildProcess(const std::vector<std::string>& AArgs, std::string AOutputFile)
      : FOutputFile(std::move(AOutputFile)), FPid(SpawnProcess(AArgs, FOutputFile))
  {
  }
  ~TChildProcess()
  {
    if (FPid > 0)
    {
      ::kill(FPid, SIGKILL);
      WaitForProcess(FPid, 5000);
    }
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  void Signal(int ASignal) const
  {
    if (FPid > 0)
      ::kill(FPid, ASignal);
  }
  // The exit status, 128 + the signal for a process a signal ended, or -1
  // when it is still running after ATimeoutMs.
  int Wait(int ATimeoutMs)
  {
    int Status = 0;
    if (FPid <= 0)
      return FStatus;
    if (!WaitForProcess(FPid, ATimeoutMs, &Status))
      return -1;
    FPid = -1;
    FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return FStatus;
  }
  bool Running() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }
  std::string Output() const { return ReadTextFile(FOutputFile); }

private:
  std::string FOutputFile;
  pid_t FPid;
  int FStatus = -1;
};

// Polls ARead until APredicate holds for its text or ATimeoutMs passes.
template <typename TRead, typename TPredicate> bool WaitForText(TRead ARead, TPredicate APredicate, int ATimeoutMs)
{
  for (int Waited = 0;; Waited += 20)
  {
    if (APredicate(ARead()))
      return true;
    if (Waited >= ATimeoutMs)
      return false;
    ::usleep(20 * 1000);
  }
}

inline bool Contains(const std::string& AText, const std::string& APart)
{
  return AText.find(APart) != std::string::npos;
}

// The lines of a text, without their line ends (LF or CR LF).
std::vector<std::string> SplitLines(const std::string& AText);
// The fields of a CSV line without quoted fields.
std::vector<std::string> SplitFields(const std::string& ALine);
