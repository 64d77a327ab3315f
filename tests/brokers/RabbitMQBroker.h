// A real RabbitMQ node with its MQTT plugin, private to the test program: its
// own node name, folder, loopback ports and port mapper, and its users, made
// when the node starts. Starting a node takes seconds: share one per test
// suite.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct TRabbitMQUser
{
  std::string Name;
  std::string Password;
  // The topics the user may publish and subscribe to, as a regular
  // expression over routing keys (a topic with dots for slashes:
  // "^allowed\\."); every topic when empty.
  std::string Topics;
};

class TRabbitMQBroker
{
public:
  // Empty when the server is installed, else why it cannot run here.
  static std::string Missing();

  // Makes the node's folder under AParentDir (the system's temporary folder
  // when empty) and starts the node unless AStart is false; AUsers may do
  // everything on the default virtual host but for their topic limits.
  // Raises std::runtime_error (with the node's output) when it does not come up.
  explicit TRabbitMQBroker(const std::string& AParentDir = {},
                           std::vector<TRabbitMQUser> AUsers = {{"qvr-tester", "qvr-secret", ""}}, bool AStart = true);
  ~TRabbitMQBroker();
  TRabbitMQBroker(const TRabbitMQBroker&) = delete;
  TRabbitMQBroker& operator=(const TRabbitMQBroker&) = delete;

  // The first start picks the ports; later starts reuse them, so that a
  // client reconnects to the same address. Returns once the MQTT port
  // accepts a login.
  void Start();
  // A clean shutdown (durable queues and retained messages are kept), then
  // SIGKILL if it takes more than 30 s.
  void Stop();
  bool Running() const { return FPid > 0; }

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FMqttPort; }
  // The first user's.
  const std::string& User() const { return FUsers.at(0).Name; }
  const std::string& Password() const { return FUsers.at(0).Password; }
  const std::string& Dir() const { return FDir; }
  const std::string& NodeName() const { return FNodeName; }

  // Everything the node logged so far, for failure messages.
  std::string Output() const;

private:
  std::vector<std::string> Environment() const;
  void WriteDefinitions() const;
  void PickPorts();
  void StartPortMapper();
  bool TryStart();
  void StopPortMapper();

  std::string FDir;
  std::string FNodeName;
  std::vector<TRabbitMQUser> FUsers;
  int FAmqpPort = 0;
  int FMqttPort = 0;
  int FDistPort = 0;
  int FEpmdPort = 0;
  pid_t FPid = -1;
  pid_t FEpmdPid = -1;
};
