// A real Mosquitto broker for one test: its own loopback port, config and
// folder, stopped (and the folder removed) when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct TMosquittoUser
{
  std::string Name;
  std::string Password;
};

struct TMosquittoOptions
{
  bool AllowAnonymous = true;
  // Written into a password file with mosquitto_passwd; none when empty.
  std::vector<TMosquittoUser> Users;
  // Contents of an acl_file ("user alice\ntopic readwrite a/#\n"); none when empty.
  std::string Acl;
  // Keeps sessions and retained messages across Stop/Start (a clean Stop saves them).
  bool Persistence = false;
  // The listener speaks TLS when CertFile is set (PEM files).
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool RequireClientCertificate = false;
  // Listen on ::1 instead of 127.0.0.1.
  bool IPv6 = false;
  // Appended to the generated config, one line each.
  std::vector<std::string> ExtraConfig;
};

class TMosquittoBroker
{
public:
  // Starts the broker unless AStart is false. Raises std::runtime_error (with
  // the broker's output) when it does not come up.
  explicit TMosquittoBroker(TMosquittoOptions AOptions = {}, bool AStart = true);
  ~TMosquittoBroker();
  TMosquittoBroker(const TMosquittoBroker&) = delete;
  TMosquittoBroker& operator=(const TMosquittoBroker&) = delete;

  // The first start picks a free port; later starts reuse it, so that a
  // client can reconnect to the same address. Returns once the port accepts
  // connections.
  void Start();
  // SIGTERM and wait (persistence is written); SIGKILL after 5 s.
  void Stop();
  // SIGKILL and wait: nothing is saved.
  void Kill();
  bool Running() const { return FPid > 0; }

  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // "127.0.0.1" or "::1".
  std::string Host() const { return FOptions.IPv6 ? "::1" : "127.0.0.1"; }
  const std::string& Dir() const { return FDir; }
  const std::string& ConfigFile() const { return FConfigFile; }
  // Everything the broker wrote so far (log_type all), for failure messages.
  std::string Output() const;

private:
  void WriteConfig();
  bool TryStart();

  TMosquittoOptions FOptions;
  std::string FDir;
  std::string FConfigFile;
  std::string FOutputFile;
  int FPort = 0;
  pid_t FPid = -1;
};
