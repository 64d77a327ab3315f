// Child processes and private folders for the test fixtures.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Starts AArgs[0] (searched in PATH) with the rest as arguments, standard
// output and error appended to AOutputFile, no other descriptor inherited.
// The child is killed when the thread that started it ends, so that a test
// that crashes or is killed leaves nothing running: start children from the
// test's own thread. Raises std::runtime_error when it cannot be started.
pid_t SpawnProcess(const std::vector<std::string>& AArgs, const std::string& AOutputFile);

// Runs a command to its end (at most ATimeoutMs, then it is killed) and
// returns its exit status, or -1 when it did not exit normally.
int RunProcess(const std::vector<std::string>& AArgs, const std::string& AOutputFile, int ATimeoutMs = 30000);

// Waits up to ATimeoutMs for APid to end; true when it ended (and was reaped).
bool WaitForProcess(pid_t APid, int ATimeoutMs, int* AStatus = nullptr);

// A new folder of mode 700 under the system's temporary folder.
std::string MakeTempDir(const std::string& APrefix);

std::string ReadTextFile(const std::string& APath);
void WriteTextFile(const std::string& APath, const std::string& AText);
