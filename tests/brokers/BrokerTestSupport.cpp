/*
 * Keeps at most one broker of each kind for the whole test program and offers the steps that tests
 * run against it. SharedBroker fills a slot in a map on the first request; later requests get the
 * same broker or the same failure. Two wrapper classes put both brokers behind one interface, and
 * a gtest environment empties the map when the tests are over. MakeClient builds a client with a
 * probe attached but does not connect it, and the waiting helpers read that probe to learn what
 * the broker answered.
 */
#include "BrokerTestSupport.h"

#include "MosquittoBroker.h"
#include "RabbitMQBroker.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <map>

const char* const CLimitedUser = "qvr-limited";
const char* const CLimitedPassword = "limited-secret";

namespace
{
const char* const CUser = "qvr-tester";
const char* const CPassword = "qvr-secret";

class TSharedMosquitto : public TSharedBroker
{
public:
  TSharedMosquitto() : FBroker(Options()) {}
  std::string Host() const override { return FBroker.Host(); }
  int Port() const override { return FBroker.Port(); }
  std::string User() const override { return CUser; }
  std::string Password() const override { return CPassword; }
  void Restart() override
  {
    FBroker.Stop();
    FBroker.Start();
  }
  std::string Output() const override { return FBroker.Output(); }

private:
  static TMosquittoOptions Options()
  {
    TMosquittoOptions Options;
    Options.AllowAnonymous = false;
    Options.Users = {{CUser, CPassword}};
    // Restart has to bring sessions and retained messages back, and Mosquitto holds them only in
    // memory unless persistence is on.
    Options.Persistence = true;
    return Options;
  }
  TMosquittoBroker FBroker;
};

class TSharedRabbitMQ : public TSharedBroker
{
public:
  // The order matters: TRabbitMQBroker logs in as its first user, so the unlimited one must come
  // before the limited one.
  TSharedRabbitMQ()
      : FBroker(QVR_BROKERS_WORK_DIR, {{CUser, CPassword, ""}, {CLimitedUser, CLimitedPassword, "^allowed\\."}})
  {
  }
  std::string Host() const override { return FBroker.Host(); }
  int Port() const override { return FBroker.Port(); }
  std::string User() const override { return FBroker.User(); }
  std::string Password() const override { return FBroker.Password(); }
  void Restart() override
  {
    FBroker.Stop();
    FBroker.Start();
  }
  std::string Output() const override { return FBroker.Output(); }

private:
  TRabbitMQBroker FBroker;
};

// Both members empty means not tried yet; once either is set, SharedBroker does not start this
// kind again.
struct TBrokerSlot
{
  std::unique_ptr<TSharedBroker> Broker;
  // Why it did not start: later tests fail at once instead of waiting again.
  std::string Failure;
};

std::map<TBrokerKind, TBrokerSlot>& Slots()
{
  static std::map<TBrokerKind, TBrokerSlot> Instance;
  return Instance;
}

// Stops the brokers when the tests are over, before static destruction.
class TBrokersEnvironment : public ::testing::Environment
{
public:
  void TearDown() override { Slots().clear(); }
};
// Registered during static initialisation, before the tests run. gtest owns the object and deletes
// it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const CEnvironment =
    ::testing::AddGlobalTestEnvironment(new TBrokersEnvironment);
} // namespace

std::string NameOf(TBrokerKind AKind)
{
  return AKind == TBrokerKind::Mosquitto ? "Mosquitto" : "RabbitMQ";
}

TSharedBroker* SharedBroker(TBrokerKind AKind, std::string& AWhyNot)
{
  if (AKind == TBrokerKind::RabbitMQ)
  {
    // Checked before the slot is touched, so a missing package is reported through AWhyNot and a
    // null result, not kept as a start failure.
    AWhyNot = TRabbitMQBroker::Missing();
    if (!AWhyNot.empty())
      return nullptr;
  }
  TBrokerSlot& Slot = Slots()[AKind];
  if (!Slot.Broker && Slot.Failure.empty())
  {
    try
    {
      if (AKind == TBrokerKind::Mosquitto)
        Slot.Broker = std::make_unique<TSharedMosquitto>();
      else
        Slot.Broker = std::make_unique<TSharedRabbitMQ>();
    }
    catch (const std::exception& E)
    {
      Slot.Failure = E.what();
    }
  }
  if (!Slot.Failure.empty())
    throw std::runtime_error(NameOf(AKind) + " did not start: " + Slot.Failure);
  return Slot.Broker.get();
}

std::unique_ptr<TQVRMQTTClient> MakeClient(const std::string& AHost, int APort, const std::string& AClientId,
                                           TClientProbe& AProbe)
{
  auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
  Client->SetBrokerHostName(AHost);
  Client->SetBrokerPort(APort);
  Client->SetClientID(AClientId);
  AProbe.Attach(*Client);
  return Client;
}

std::unique_ptr<TQVRMQTTClient> MakeClient(const TSharedBroker& ABroker, const std::string& AClientId,
                                           TClientProbe& AProbe)
{
  auto Client = MakeClient(ABroker.Host(), ABroker.Port(), AClientId, AProbe);
  Client->Credentials()->SetUsername(ABroker.User());
  Client->Credentials()->SetPassword(ABroker.Password());
  return Client;
}

void ConnectAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, bool ACleanSession)
{
  AClient.Connect(ACleanSession);
  ASSERT_TRUE(WaitForStatus(AProbe, csConnected, 10000)) << AProbe.Dump();
}

void SubscribeAndWait(TQVRMQTTClient& AClient, const TClientProbe& AProbe, const std::string& AFilter, TQVRMQTTQoS AQoS,
                      TQVRMQTTSubscription& AGranted)
{
  // Answers to earlier subscriptions may already be in the probe: with two there, the wait ends at
  // the third.
  const std::size_t Before = AProbe.SubAcks().size();
  const std::uint16_t Id = AClient.Subscribe(AFilter, AQoS);
  ASSERT_TRUE(WaitUntil([&] { return AProbe.SubAcks().size() > Before; }, 10000)) << AProbe.Dump();
  const auto [AckId, Subscriptions] = AProbe.SubAcks().back();
  // A failed ASSERT returns from here at once, which leaves AGranted as the caller passed it.
  ASSERT_EQ(AckId, Id);
  ASSERT_EQ(Subscriptions.size(), 1u);
  AGranted = Subscriptions[0];
}

std::string WaitForCompletion(const TClientProbe& AProbe, std::uint16_t AId, int ATimeoutMs)
{
  // The trailing space ends the number: without it, identifier 3 would also match "completed 30 ".
  const std::string Prefix = "completed " + std::to_string(AId) + " ";
  std::string Found;
  // The result of the wait is not needed: after a time-out Found is still empty, which is what the
  // caller gets.
  WaitUntil(
      [&]
      {
        const std::vector<std::string> Events = AProbe.EventsStartingWith(Prefix);
        if (!Events.empty())
          Found = Events.front();
        return !Found.empty();
      },
      ATimeoutMs);
  return Found;
}

std::vector<TQVRMQTTPacketInfo> ReceivedOfType(const TClientProbe& AProbe, TQVRMQTTPacketType AType)
{
  std::vector<TQVRMQTTPacketInfo> Result;
  for (const TQVRMQTTPacketInfo& Info : AProbe.Received())
    if (Info.PacketType == AType)
      Result.push_back(Info);
  return Result;
}

int InFlightCount(TQVRMQTTClient& AClient)
{
  return AClient.Session()->InFlightPackets().GetLock().Count();
}
