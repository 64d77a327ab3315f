/*
 * Runs a private RabbitMQ node as a child process and tells when it can serve MQTT clients. The
 * constructor makes the folder, the node name and the files that do not depend on ports. Start
 * picks ports, runs a port mapper, spawns the node and waits, first for the open port and then for
 * an accepted login. Stop ends only the node; ports, folder and mapper stay, so the next Start
 * finds the same address and data. The destructor stops the node, then the mapper, and removes the
 * folder. A positive FPid or FEpmdPid marks a child as running.
 */
#include "RabbitMQBroker.h"

#include "TestPorts.h"
#include "TestProcess.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace
{
// The unwrapped scripts: the ones in /usr/sbin switch to the service's user,
// who cannot read a private folder.
const std::string CServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const std::string CEpmd = "/usr/bin/epmd";
// Measured: about 10 s on a fresh node, longer on a loaded machine.
constexpr int CStartTimeoutMs = 90000;
constexpr int CStopTimeoutMs = 30000;
// Ports are picked but not reserved, so another program can take one before the node binds it; a
// first start then tries again with new ones.
constexpr int CStartAttempts = 3;
// Without this the distribution port listens on every address.
const std::string CLoopbackDistribution = "-kernel inet_dist_use_interface {127,0,0,1}";

std::string MakeNodeDir(const std::string& AParentDir)
{
  if (AParentDir.empty())
    return MakeTempDir("qvr-rabbitmq");
  std::filesystem::create_directories(AParentDir);
  std::string Template = AParentDir + "/rabbitmq-XXXXXX";
  if (!::mkdtemp(Template.data()))
    throw std::runtime_error("Could not make a folder from " + Template);
  return Template;
}

// Escapes only quotes and backslashes, so the text must be free of control characters. The topic
// pattern ^allowed\. is written as "^allowed\\.".
std::string JsonString(const std::string& AText)
{
  std::string Result = "\"";
  for (const char C : AText)
  {
    if (C == '"' || C == '\\')
      Result += '\\';
    Result += C;
  }
  return Result + "\"";
}

// What the node stores for a password: a random 4-byte salt, then the
// SHA-256 of salt and password, in base 64.
std::string PasswordHash(const std::string& APassword)
{
  std::vector<unsigned char> Data(4);
  if (RAND_bytes(Data.data(), 4) != 1)
    throw std::runtime_error("PasswordHash: no random bytes");
  Data.insert(Data.end(), APassword.begin(), APassword.end());
  unsigned char Digest[SHA256_DIGEST_LENGTH];
  SHA256(Data.data(), Data.size(), Digest);
  Data.resize(4);
  Data.insert(Data.end(), Digest, Digest + SHA256_DIGEST_LENGTH);
  // For the 36 bytes of salt and digest this is 4 * 12 + 1 = 49: EVP_EncodeBlock also writes a
  // closing zero byte, which its result of 48 does not count and the resize below cuts off.
  std::string Encoded(4 * ((Data.size() + 2) / 3) + 1, '\0');
  const int Length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Encoded.data()), Data.data(), static_cast<int>(Data.size()));
  Encoded.resize(static_cast<std::size_t>(Length));
  return Encoded;
}

// MQTT puts a two-byte length before each string, high byte first: the 19 characters of
// "qvr-readiness-probe" follow the bytes 0 and 19.
void AppendString(std::string& APacket, const std::string& AText)
{
  APacket += static_cast<char>(AText.size() >> 8);
  APacket += static_cast<char>(AText.size() & 0xFF);
  APacket += AText;
}

// The MQTT port opens before the node authenticates anyone: a connection
// that early is closed unanswered. True once a CONNECT as AUser is accepted.
bool LoginAccepted(int APort, const std::string& AUser, const std::string& APassword)
{
  std::string Body("\0\4MQTT\4\xC2\0\x3C", 10);
  AppendString(Body, "qvr-readiness-probe");
  AppendString(Body, AUser);
  AppendString(Body, APassword);
  // Up to 127, the length fits the single byte written below; more would need MQTT's longer form.
  // With "qvr-tester" and "qvr-secret" it is 10 + 21 + 12 + 12 = 55.
  if (Body.size() > 127)
    throw std::invalid_argument("LoginAccepted: user name or password too long");
  const std::string Connect = std::string("\x10") + static_cast<char>(Body.size()) + Body;

  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return false;
  // Without a limit on recv, a node that takes the connection but stays silent would block the
  // start past its deadline.
  const timeval Timeout{5, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(static_cast<std::uint16_t>(APort));
  unsigned char ConnAck[4] = {};
  std::size_t Got = 0;
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0 &&
      ::send(Fd, Connect.data(), Connect.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Connect.size()))
  {
    // TCP may deliver the four bytes in pieces. A close, an error or the time-out ends the loop
    // early, and Got then shows that the answer is incomplete.
    while (Got < sizeof ConnAck)
    {
      const ssize_t Read = ::recv(Fd, ConnAck + Got, sizeof ConnAck - Got, 0);
      if (Read <= 0)
        break;
      Got += static_cast<std::size_t>(Read);
    }
  }
  // The fourth byte is the return code of the CONNACK; zero means accepted.
  const bool Accepted = Got == sizeof ConnAck && ConnAck[0] == 0x20 && ConnAck[3] == 0;
  if (Accepted)
    ::send(Fd, "\xE0\0", 2, MSG_NOSIGNAL);
  ::close(Fd);
  return Accepted;
}

bool WaitForPort(int APort, pid_t APid, int ATimeoutMs)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline)
  {
    // Looks at the process before the port, so a child that died ends the wait at once and another
    // program on that port is not taken for it.
    if (APid > 0 && WaitForProcess(APid, 0))
      return false;
    if (LoopbackAcceptsConnections(APort))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
} // namespace

std::string TRabbitMQBroker::Missing()
{
  if (::access(CServer.c_str(), X_OK) != 0)
    return CServer + " is missing: install the rabbitmq-server package (scripts/install-deps.sh)";
  if (::access(CEpmd.c_str(), X_OK) != 0)
    return CEpmd + " is missing: install the erlang-base package (scripts/install-deps.sh)";
  return {};
}

TRabbitMQBroker::TRabbitMQBroker(const std::string& AParentDir, std::vector<TRabbitMQUser> AUsers, bool AStart)
    : FDir(MakeNodeDir(AParentDir)), FUsers(std::move(AUsers))
{
  if (FUsers.empty())
    throw std::invalid_argument("TRabbitMQBroker: no user");
  // The process id separates test programs that run at the same time, the counter separates
  // brokers within one.
  static std::atomic<int> Count{0};
  FNodeName = "qvr-test-" + std::to_string(::getpid()) + "-" + std::to_string(Count++) + "@localhost";
  WriteTextFile(FDir + "/enabled_plugins", "[rabbitmq_mqtt].\n");
  WriteDefinitions();
  if (AStart)
    Start();
}

TRabbitMQBroker::~TRabbitMQBroker()
{
  Stop();
  StopPortMapper();
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

std::vector<std::string> TRabbitMQBroker::Environment() const
{
  // HOME holds the node's Erlang cookie.
  return {"HOME=" + FDir, "RABBITMQ_NODENAME=" + FNodeName, "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
          "RABBITMQ_NODE_PORT=" + std::to_string(FAmqpPort), "RABBITMQ_DIST_PORT=" + std::to_string(FDistPort),
          "ERL_EPMD_ADDRESS=127.0.0.1", "ERL_EPMD_PORT=" + std::to_string(FEpmdPort),
          "RABBITMQ_CONFIG_FILE=" + FDir + "/rabbitmq.conf",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + FDir + "/enabled_plugins", "RABBITMQ_MNESIA_BASE=" + FDir + "/mnesia",
          "RABBITMQ_LOG_BASE=" + FDir + "/log", "RABBITMQ_PID_FILE=" + FDir + "/node.pid", "RABBITMQ_LOGS=-",
          "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=" + CLoopbackDistribution,
          // Makes the script exec the VM instead of waiting on it, so that the
          // node is our child and dies with the test program.
          "RUNNING_UNDER_SYSTEMD=true"};
}

// The users, loaded as definitions when the node boots: a rabbitmqctl call
// per user and permission would cost seconds each.
void TRabbitMQBroker::WriteDefinitions() const
{
  std::string Users, Permissions, TopicPermissions;
  for (const TRabbitMQUser& User : FUsers)
  {
    const std::string Name = JsonString(User.Name);
    // Users and Permissions get an entry for each user, so they share one comma. Topic limits are
    // optional: if only the second user has one, Comma is "," but the topic list is still empty
    // and must not start with it.
    const std::string Comma = Users.empty() ? "" : ",";
    Users += Comma + "{\"name\":" + Name + ",\"password_hash\":" + JsonString(PasswordHash(User.Password)) +
             ",\"hashing_algorithm\":\"rabbit_password_hashing_sha256\",\"tags\":[]}";
    Permissions += Comma + "{\"user\":" + Name + R"(,"vhost":"/","configure":".*","write":".*","read":".*"})";
    if (!User.Topics.empty())
      TopicPermissions += std::string(TopicPermissions.empty() ? "" : ",") + "{\"user\":" + Name +
                          R"(,"vhost":"/","exchange":"amq.topic","write":)" + JsonString(User.Topics) +
                          ",\"read\":" + JsonString(User.Topics) + "}";
  }
  WriteTextFile(FDir + "/definitions.json", R"({"vhosts":[{"name":"/"}],"users":[)" + Users + R"(],"permissions":[)" +
                                                Permissions + R"(],"topic_permissions":[)" + TopicPermissions + "]}\n");
}

// The configuration file names the AMQP and MQTT ports, so it has to be rewritten with each new
// set; the other two reach the node through Environment.
void TRabbitMQBroker::PickPorts()
{
  FAmqpPort = PickFreeLoopbackPort();
  FMqttPort = PickFreeLoopbackPort();
  FDistPort = PickFreeLoopbackPort();
  FEpmdPort = PickFreeLoopbackPort();
  WriteTextFile(FDir + "/rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(FAmqpPort) +
                                             "\n"
                                             "mqtt.listeners.tcp.default = 127.0.0.1:" +
                                             std::to_string(FMqttPort) +
                                             "\n"
                                             "mqtt.allow_anonymous = false\n"
                                             "load_definitions = " +
                                             FDir + "/definitions.json\n");
}

// Our own port mapper, in the foreground: the node would otherwise start one
// as a daemon that outlives the test program.
void TRabbitMQBroker::StartPortMapper()
{
  FEpmdPid = SpawnProcess({CEpmd, "-address", "127.0.0.1", "-port", std::to_string(FEpmdPort)}, FDir + "/epmd.log");
  if (!WaitForPort(FEpmdPort, FEpmdPid, 10000))
  {
    StopPortMapper();
    throw std::runtime_error("epmd did not start:\n" + ReadTextFile(FDir + "/epmd.log"));
  }
}

void TRabbitMQBroker::StopPortMapper()
{
  if (FEpmdPid <= 0)
    return;
  ::kill(FEpmdPid, SIGTERM);
  if (!WaitForProcess(FEpmdPid, 5000))
  {
    ::kill(FEpmdPid, SIGKILL);
    WaitForProcess(FEpmdPid, 5000);
  }
  FEpmdPid = -1;
}

// Returns false only if the process ended, which Start may retry. A node that is alive but accepts
// no login in time is stopped and reported by an exception, which ends Start at once.
bool TRabbitMQBroker::TryStart()
{
  // env sets the variables and then replaces itself with the server script, so FPid stays the id
  // of the process that was spawned.
  std::vector<std::string> Args{"/usr/bin/env"};
  const std::vector<std::string> Env = Environment();
  Args.insert(Args.end(), Env.begin(), Env.end());
  Args.push_back(CServer);
  FPid = SpawnProcess(Args, FDir + "/node.log");
  // Port and login share this limit: if the port opens after 10 s, about 80 s remain for the
  // login.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CStartTimeoutMs);
  if (WaitForPort(FMqttPort, FPid, CStartTimeoutMs))
  {
    while (std::chrono::steady_clock::now() < Deadline && !WaitForProcess(FPid, 0))
    {
      if (LoginAccepted(FMqttPort, User(), Password()))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (WaitForProcess(FPid, 0))
  {
    FPid = -1;
    return false; // ended: most likely a port was taken meanwhile
  }
  Stop();
  throw std::runtime_error("RabbitMQ did not accept an MQTT login within 90 s:\n" + Output());
}

void TRabbitMQBroker::Start()
{
  if (Running())
    return;
  // Read once, before the loop: PickPorts sets FMqttPort, so a check inside would take the second
  // attempt of a first start for a restart and keep the ports that failed.
  const bool Restart = FMqttPort != 0;
  for (int Attempt = 0; Attempt < CStartAttempts; ++Attempt)
  {
    if (!Restart)
    {
      // The mapper listens on the old FEpmdPort, so it must go before a new port is picked.
      StopPortMapper();
      PickPorts();
    }
    // On a restart the mapper may still be running, since Stop leaves it alone.
    if (FEpmdPid <= 0)
      StartPortMapper();
    if (TryStart())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  throw std::runtime_error("RabbitMQ did not start:\n" + Output());
}

void TRabbitMQBroker::Stop()
{
  if (!Running())
    return;
  // The VM shuts the node down cleanly on SIGTERM.
  ::kill(FPid, SIGTERM);
  if (!WaitForProcess(FPid, CStopTimeoutMs))
  {
    ::kill(FPid, SIGKILL);
    WaitForProcess(FPid, 5000);
  }
  FPid = -1;
}

// The log lies in the node's folder, so it must be read before the destructor removes that.
std::string TRabbitMQBroker::Output() const
{
  return ReadTextFile(FDir + "/node.log");
}
