/*
 * Runs a real Mosquitto as a child process, with its configuration, passwords, access list, data
 * and log in a temporary folder. The constructor prepares that folder; each attempt to start
 * writes the configuration for the current port, spawns the process and probes it until it accepts
 * a connection. FPort is 0 until the first start and is kept after it, so a restarted broker is
 * found at the same address. FPid goes back to -1 once the process has ended. The destructor stops
 * the broker before it removes the folder.
 */
#include "MosquittoBroker.h"

#include "TestProcess.h"
#include "TestWait.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
const char* const CMosquitto = "/usr/sbin/mosquitto";
constexpr int CStartAttempts = 5;

// Binds port 0 on the loopback address, reads the port the kernel chose and
// lets it go again; the broker then binds it (a clash is retried).
int PickFreePort(bool AIPv6)
{
  const int Fd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    throw std::runtime_error("PickFreePort: socket failed");
  // Large enough for either address family, and zeroed, so that the port asked for is 0.
  sockaddr_storage Address{};
  socklen_t Size;
  if (AIPv6)
  {
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Address);
    V6->sin6_family = AF_INET6;
    V6->sin6_addr = in6addr_loopback;
    Size = sizeof *V6;
  }
  else
  {
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Address);
    V4->sin_family = AF_INET;
    V4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Size = sizeof *V4;
  }
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
  {
    ::close(Fd);
    throw std::runtime_error("PickFreePort: bind failed");
  }
  ::close(Fd);
  return ntohs(AIPv6 ? reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&Address)->sin_port);
}

// Connects once and hangs up without sending an MQTT packet. Any failure, even to create the
// socket, just means "not yet" to the caller, which tries again.
bool AcceptsConnections(bool AIPv6, int APort)
{
  const int Fd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return false;
  bool Result;
  if (AIPv6)
  {
    sockaddr_in6 Address{};
    Address.sin6_family = AF_INET6;
    Address.sin6_addr = in6addr_loopback;
    Address.sin6_port = htons(static_cast<std::uint16_t>(APort));
    Result = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  }
  else
  {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<std::uint16_t>(APort));
    Result = ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  }
  ::close(Fd);
  return Result;
}
} // namespace

TMosquittoBroker::TMosquittoBroker(TMosquittoOptions AOptions, bool AStart) : FOptions(std::move(AOptions))
{
  FDir = MakeTempDir("qvr-mosquitto");
  FConfigFile = FDir + "/mosquitto.conf";
  FOutputFile = FDir + "/mosquitto.log";
  if (!FOptions.Users.empty())
  {
    bool First = true;
    for (const TMosquittoUser& User : FOptions.Users)
    {
      std::vector<std::string> Args{"mosquitto_passwd", "-b"};
      // The -c option creates the password file anew, so it may go only with the first user;
      // repeated, it would wipe out the users before.
      if (First)
        Args.push_back("-c");
      Args.insert(Args.end(), {FDir + "/passwd", User.Name, User.Password});
      if (RunProcess(Args, FDir + "/passwd.log") != 0)
        throw std::runtime_error("mosquitto_passwd failed: " + ReadTextFile(FDir + "/passwd.log"));
      First = false;
    }
  }
  if (!FOptions.Acl.empty())
    WriteTextFile(FDir + "/acl", FOptions.Acl);
  if (FOptions.Persistence)
    std::filesystem::create_directory(FDir + "/data");
  if (AStart)
    Start();
}

TMosquittoBroker::~TMosquittoBroker()
{
  // Stopped first, since a running broker still uses the files in the folder and a persistent one
  // writes to it as it ends.
  if (Running())
    Stop();
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

void TMosquittoBroker::WriteConfig()
{
  std::string Text = "# test broker\n";
  // As root Mosquitto would drop to its own user, who cannot read this folder.
  if (::geteuid() == 0)
    Text += "user root\n";
  Text += "listener " + std::to_string(FPort) + " " + Host() + "\n";
  Text += std::string("allow_anonymous ") + (FOptions.AllowAnonymous ? "true" : "false") + "\n";
  // Everything is logged to standard error, so that it ends up in the output file tests can read.
  Text += "log_dest stderr\nlog_type all\nconnection_messages true\n";
  if (!FOptions.Users.empty())
    Text += "password_file " + FDir + "/passwd\n";
  if (!FOptions.Acl.empty())
    Text += "acl_file " + FDir + "/acl\n";
  if (FOptions.Persistence)
    Text += "persistence true\npersistence_location " + FDir + "/data/\n";
  // Without a server certificate the listener stays plain, and the CA file and the demand for a
  // client certificate are left out too.
  if (!FOptions.CertFile.empty())
  {
    if (!FOptions.CAFile.empty())
      Text += "cafile " + FOptions.CAFile + "\n";
    Text += "certfile " + FOptions.CertFile + "\nkeyfile " + FOptions.KeyFile + "\n";
    if (FOptions.RequireClientCertificate)
      Text += "require_certificate true\n";
  }
  for (const std::string& Line : FOptions.ExtraConfig)
    Text += Line + "\n";
  WriteTextFile(FConfigFile, Text);
}

// Returns false when the process exits early, which is worth another attempt. One that runs but
// accepts nothing until the deadline is killed and raises an exception, with no further attempt.
bool TMosquittoBroker::TryStart()
{
  WriteConfig();
  FPid = SpawnProcess({CMosquitto, "-c", FConfigFile}, FOutputFile);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHangTimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline)
  {
    int Status = 0;
    // A time-out of 0 only asks whether the process has ended. This comes before the probe,
    // because another program holding the port might accept the connection in its place.
    if (WaitForProcess(FPid, 0, &Status))
    {
      FPid = -1;
      return false; // exited: most likely the port was taken meanwhile
    }
    if (AcceptsConnections(FOptions.IPv6, FPort))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  throw std::runtime_error("Mosquitto did not accept connections within " + std::to_string(CHangTimeoutMs / 1000) +
                           " s:\n" + Output());
}

void TMosquittoBroker::Start()
{
  if (Running())
    return;
  // A first start takes a fresh port for each of its five attempts. A restart has to keep the port
  // clients already know, so it can only wait 200 ms and try that one again.
  const bool Restart = FPort != 0;
  for (int Attempt = 0; Attempt < CStartAttempts; ++Attempt)
  {
    if (!Restart)
      FPort = PickFreePort(FOptions.IPv6);
    if (TryStart())
      return;
    if (Restart)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("Mosquitto did not start:\n" + Output());
}

void TMosquittoBroker::Stop()
{
  if (!Running())
    return;
  ::kill(FPid, SIGTERM);
  // A persistent broker writes its database on the way out: a SIGKILL sent
  // while a slow machine is still at it would lose the messages it holds.
  if (!WaitForProcess(FPid, CHangTimeoutMs))
  {
    ::kill(FPid, SIGKILL);
    // Collects the killed process, so that it does not remain as a zombie.
    WaitForProcess(FPid, 5000);
  }
  FPid = -1;
}

// Gives the broker no chance to write its database, unlike Stop: what it had only in memory is
// lost, as in a crash.
void TMosquittoBroker::Kill()
{
  if (!Running())
    return;
  ::kill(FPid, SIGKILL);
  WaitForProcess(FPid, 5000);
  FPid = -1;
}

std::string TMosquittoBroker::Output() const
{
  // Read from the file at each call, so it also works after the broker has ended.
  return ReadTextFile(FOutputFile);
}
