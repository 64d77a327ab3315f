/*
 * Runs an aedes broker as a child process for as long as the object lives. The constructor starts
 * the script with its output going to a log in a temporary directory and polls that log for the
 * port; the destructor ends the process and removes the directory.
 */
#include "AedesBroker.h"

#include "TestProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace
{
const std::string CNode = "/usr/bin/node";
} // namespace

std::string TAedesBroker::Missing(const std::string& AModulesDir)
{
  if (!std::filesystem::exists(CNode))
    return CNode + " is missing: install the nodejs package (scripts/install-deps.sh)";
  if (!std::filesystem::exists(AModulesDir + "/node_modules/aedes/package.json"))
    return "the aedes package is missing from " + AModulesDir + " (scripts/install-deps.sh installs it)";
  // parseInt stops at the first dot, so a version like 20.1.0 counts as 20.
  if (RunProcess({CNode, "-e", "process.exit(parseInt(process.versions.node) >= 20 ? 0 : 1)"}, "/dev/null", 10000) != 0)
    return "aedes needs Node.js 20 or later";
  return {};
}

TAedesBroker::TAedesBroker(const std::string& AModulesDir) : FDir(MakeTempDir("qvr-aedes"))
{
  FPid = SpawnProcess({CNode, QVR_AEDES_SCRIPT, AModulesDir}, FDir + "/aedes.log");
  const std::regex Listening("listening (\\d+)");
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool Ended = false;
  // Ended notes a process that exits early, which saves the rest of the 30 seconds and the kill
  // below.
  while (std::chrono::steady_clock::now() < Deadline && !(Ended = WaitForProcess(FPid, 0)))
  {
    std::smatch Match;
    const std::string Text = Output();
    if (std::regex_search(Text, Match, Listening))
    {
      FPort = std::stoi(Match[1]);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Ended)
  {
    ::kill(FPid, SIGKILL);
    WaitForProcess(FPid, 5000);
  }
  // Read before the directory goes. A throwing constructor gets no destructor call, so the cleanup
  // happens here.
  const std::string Text = Output();
  std::filesystem::remove_all(FDir);
  throw std::runtime_error("aedes did not start:\n" + Text);
}

TAedesBroker::~TAedesBroker()
{
  ::kill(FPid, SIGTERM);
  if (!WaitForProcess(FPid, 5000))
  {
    ::kill(FPid, SIGKILL);
    WaitForProcess(FPid, 5000);
  }
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

std::string TAedesBroker::Output() const
{
  return ReadTextFile(FDir + "/aedes.log");
}
