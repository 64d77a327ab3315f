// How the shared connect-and-wait reads a broker that closes the connection
// before it answers: the end of a single attempt, but only a pause when the
// client reconnects by itself.
#include "FakeBroker.h"
#include "QVR.BrokerOptions.h"
#include "QVR.ConnectMessages.h"
#include "QVR.MQTT.Client.h"
#include "QVR.System.Threading.h"
#include "QVR.ToolLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace
{

// Answers every CONNECT by closing the connection, until stopped.
class TClosingBroker
{
public:
  TClosingBroker()
      : FThread(
            [this]
            {
              while (!FStop.load())
                if (FBroker.Accept(100) && FBroker.ReadPacket())
                  FBroker.Drop();
            })
  {
  }
  ~TClosingBroker()
  {
    FStop.store(true);
    FThread.join();
  }
  int Port() const { return FBroker.Port(); }

private:
  TFakeBroker FBroker;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(ConnectAndWait, ClosedBeforeTheAnswer)
{
  TQVRSynchronizer::SetMainThread();
  struct TCase
  {
    bool KeepTrying;
    QVRBrokerOptions::TConnectOutcome Expected;
  };
  for (const TCase Case : {TCase{false, QVRBrokerOptions::coFailed}, TCase{true, QVRBrokerOptions::coNoAnswer}})
  {
    SCOPED_TRACE(Case.KeepTrying ? "reconnecting" : "single attempt");
    TClosingBroker Broker;
    TQVRToolLogger Logger(false);
    auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName("127.0.0.1");
    Client->SetBrokerPort(Broker.Port());
    Client->KeepAliveSettings()->SetAutoReconnect(Case.KeepTrying);
    if (Case.KeepTrying)
      Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
    const std::string Where = QVRConnectMessages::Where("127.0.0.1", Broker.Port());
    // A single attempt ends with the close, however long the machine takes to
    // get there; reconnecting, only the caller's own limit ends the wait.
    const std::optional<std::chrono::steady_clock::time_point> GiveUpAt =
        Case.KeepTrying ? std::optional(std::chrono::steady_clock::now() + std::chrono::seconds(3)) : std::nullopt;
    const QVRBrokerOptions::TConnectResult Result =
        QVRBrokerOptions::ConnectAndWait(*Client, true, Where, Case.KeepTrying, GiveUpAt);
    EXPECT_EQ(Result.Outcome, Case.Expected) << Result.Text;
    if (!Case.KeepTrying)
    {
      EXPECT_EQ(Result.Text, QVRConnectMessages::ClosedWithoutAnswerText(Where));
    }
    QVRBrokerOptions::TearDown(Client);
  }
}

// A broker that takes the connection and never answers: the client's own
// time-out ends the attempt, and a reconnecting one tries again.
TEST(ConnectAndWait, NoAnswerWithinTheClientsTimeOut)
{
  TQVRSynchronizer::SetMainThread();
  for (const bool KeepTrying : {false, true})
  {
    SCOPED_TRACE(KeepTrying ? "reconnecting" : "single attempt");
    TFakeBroker Paused; // never accepts: the kernel does, and keeps the CONNECT
    auto Client = std::make_unique<TQVRMQTTClient>(nullptr);
    Client->SetBrokerHostName("127.0.0.1");
    Client->SetBrokerPort(Paused.Port());
    Client->SetConnAckTimeout(std::chrono::milliseconds(500));
    Client->KeepAliveSettings()->SetAutoReconnect(KeepTrying);
    Client->KeepAliveSettings()->SetAutoReconnectInterval(1);
    const std::string Where = QVRConnectMessages::Where("127.0.0.1", Paused.Port());
    // A single attempt ends with the client's own time-out, however long the
    // machine takes to get there; reconnecting, only the caller's limit ends it.
    const std::optional<std::chrono::steady_clock::time_point> GiveUpAt =
        KeepTrying ? std::optional(std::chrono::steady_clock::now() + std::chrono::seconds(4)) : std::nullopt;
    const QVRBrokerOptions::TConnectResult Result =
        QVRBrokerOptions::ConnectAndWait(*Client, true, Where, KeepTrying, GiveUpAt);
    EXPECT_EQ(Result.Outcome, QVRBrokerOptions::coNoAnswer) << Result.Text;
    if (KeepTrying)
      // Tried again meanwhile: the caller's limit ended it.
      EXPECT_EQ(Result.Text.rfind(Where + " did not answer", 0), 0u) << Result.Text;
    else
      EXPECT_EQ(Result.Text,
                QVRConnectMessages::CannotConnectText(Where, "no answer to CONNECT from " + Where + " within 0.5 s"));
    QVRBrokerOptions::TearDown(Client);
  }
}

} // namespace
