/*
 * Records what a client reports so that a test can check it from another thread. Attach puts a
 * recording lambda in the client's event slots; each one takes FLock and adds a line of text to a
 * single log, which gives the order across different kinds of event, and several also store the
 * typed data. The queries take the same lock and hand out copies, counts or positions. The lambdas
 * keep a plain pointer to the probe, so it has to outlive the client's events. The free functions
 * at the end wait for a status, capture assertion messages, convert between text and bytes, and
 * move a test clock.
 */
#include "ClientTestSupport.h"

#include "TestWait.h"

#include <algorithm>

// Replaces whatever handlers the client had in these slots. A test that wants both assigns its own
// afterwards and calls the recorder from it.
void TClientProbe::Attach(TQVRMQTTClient& AClient, std::function<void(TQVRMQTTConnectionStatus)> AOnStatus)
{
  // Read later without the lock, so Attach has to run before the client can raise events.
  FOnStatus = std::move(AOnStatus);
  AClient.OnConnectedStatusChanged = [this](TQVRObject*, bool AConnected, TQVRMQTTConnectionStatus AStatus)
  {
    {
      // The inner block releases FLock before FOnStatus runs. That callback may query the probe,
      // and locking the same std::mutex twice on one thread would deadlock.
      std::lock_guard<std::mutex> Guard(FLock);
      // The thread id lets a test check which thread raised the event.
      FStatusChanges.push_back({AConnected, AStatus, std::this_thread::get_id()});
      Add("status " + ToString(AStatus));
    }
    if (FOnStatus)
      FOnStatus(AStatus);
  };
  AClient.OnPacketReceived = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FReceived.push_back(AInfo);
    // Gives lines such as "received mtPUBACK 7". Tests match these texts by prefix, so their
    // format is part of what the probe promises.
    Add("received " + ToString(AInfo.PacketType) + " " + std::to_string(AInfo.PacketId));
  };
  AClient.OnPacketSent = [this](TQVRObject*, TQVRMQTTPacketInfo AInfo)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FSent.push_back(AInfo);
    // Pushed together with FSent, so entry N in both belongs to the same packet.
    FSentThreads.push_back(std::this_thread::get_id());
    Add("sent " + ToString(AInfo.PacketType) + " " + std::to_string(AInfo.PacketId));
  };
  AClient.OnPublishReceived =
      [this](TQVRObject*, std::uint16_t AId, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FPublishes.push_back({AId, ATopic, APayload});
    // The line carries only the topic; the packet id and payload are found in FPublishes.
    Add("publish " + ATopic);
  };
  AClient.OnPublishReceivedEx =
      [this](TQVRObject*, std::uint16_t AId, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FPublishesEx.push_back({AId, ATopic, APayload});
    Add("publishex " + ATopic);
  };
  AClient.OnSubscriptionAcknowledged =
      [this](TQVRObject*, std::uint16_t AId, const TQVRMQTTSubscriptions& ASubscriptions)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FSubAcks.emplace_back(AId, ASubscriptions);
    Add("suback " + std::to_string(AId));
  };
  AClient.OnPublishCompleted = [this](TQVRObject*, std::uint16_t AId, const std::string& ATopic, TQVRMQTTQoS AQos,
                                      TQVRMQTTPacketType AAcknowledgement)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // The id has to stay first after the word: a test reads it from a fixed offset.
    Add("completed " + std::to_string(AId) + " " + ATopic + " " + ToString(AQos) + " " + ToString(AAcknowledgement));
  };
  AClient.OnPublishFailed = [this](TQVRObject*, std::uint16_t AId, TQVRMQTTPacketType AType, const std::string& ATopic)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    Add("failed " + std::to_string(AId) + " " + ToString(AType) + " " + ATopic);
  };
  AClient.OnPingRequest = [this](TQVRObject*)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    ++FPingRequests;
    Add("pingreq");
  };
  AClient.OnPingResponse = [this](TQVRObject*)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    ++FPingResponses;
    Add("pingresp");
  };
}

// Matches at the start of the text only. "publish" also finds the "publishex" lines; "publish "
// with the space does not.
std::vector<std::string> TClientProbe::EventsStartingWith(const std::string& APrefix) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  std::vector<std::string> Result;
  for (const std::string& Event : FEvents)
    if (Event.rfind(APrefix, 0) == 0)
      Result.push_back(Event);
  return Result;
}

void TClientProbe::Add(const std::string& AEvent)
{
  // Called with FLock held.
  FEvents.push_back(AEvent);
  // FEvents and FEventTimes grow in step, so that TimeOf can use a position in one as an index
  // into the other.
  FEventTimes.push_back(std::chrono::steady_clock::now());
}

// Needs the whole text and finds its first occurrence; a repeat of the same event is not seen.
std::optional<std::chrono::steady_clock::time_point> TClientProbe::TimeOf(const std::string& AEvent) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto It = std::find(FEvents.begin(), FEvents.end(), AEvent);
  if (It == FEvents.end())
    return std::nullopt;
  return FEventTimes[static_cast<std::size_t>(It - FEvents.begin())];
}

// The copy is made while the lock is held, so the caller can walk through it while the client goes
// on adding events.
std::vector<std::string> TClientProbe::Events() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FEvents;
}

std::vector<TStatusChange> TClientProbe::StatusChanges() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FStatusChanges;
}

// Keeps the order and the repeats, so two reports of the same status in a row give two entries.
std::vector<TQVRMQTTConnectionStatus> TClientProbe::Statuses() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  std::vector<TQVRMQTTConnectionStatus> Result;
  for (const TStatusChange& Change : FStatusChanges)
    Result.push_back(Change.Status);
  return Result;
}

std::vector<TQVRMQTTPacketInfo> TClientProbe::Received() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FReceived;
}

std::vector<TQVRMQTTPacketInfo> TClientProbe::Sent() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FSent;
}

std::vector<std::thread::id> TClientProbe::SentThreads() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FSentThreads;
}

std::vector<TReceivedPublish> TClientProbe::Publishes() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FPublishes;
}

std::vector<TReceivedPublish> TClientProbe::PublishesEx() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FPublishesEx;
}

std::vector<std::pair<std::uint16_t, TQVRMQTTSubscriptions>> TClientProbe::SubAcks() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FSubAcks;
}

int TClientProbe::PingRequests() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FPingRequests;
}

int TClientProbe::PingResponses() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FPingResponses;
}

int TClientProbe::CountReceived(TQVRMQTTPacketType AType) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return static_cast<int>(std::count_if(FReceived.begin(), FReceived.end(),
                                        [AType](const TQVRMQTTPacketInfo& I) { return I.PacketType == AType; }));
}

int TClientProbe::CountSent(TQVRMQTTPacketType AType) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return static_cast<int>(std::count_if(FSent.begin(), FSent.end(),
                                        [AType](const TQVRMQTTPacketInfo& I) { return I.PacketType == AType; }));
}

// Looks at the whole history since the last Clear, not at the current state: after a reconnect it
// is still true for the first csConnected.
bool TClientProbe::HasStatus(TQVRMQTTConnectionStatus AStatus) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return std::any_of(FStatusChanges.begin(), FStatusChanges.end(),
                     [AStatus](const TStatusChange& C) { return C.Status == AStatus; });
}

// Gives -1 when the text is not there. Entries are only appended, so a position stays valid until
// Clear and two of them can be compared for order.
int TClientProbe::IndexOf(const std::string& AEvent) const
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto It = std::find(FEvents.begin(), FEvents.end(), AEvent);
  return It == FEvents.end() ? -1 : static_cast<int>(It - FEvents.begin());
}

std::string TClientProbe::Dump() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Result;
  for (const std::string& Event : FEvents)
    Result += Event + "\n";
  return Result;
}

// Empties everything under one lock, so the paired lists never differ in length. The handlers and
// FOnStatus stay in place, and recording goes on.
void TClientProbe::Clear()
{
  std::lock_guard<std::mutex> Guard(FLock);
  FEvents.clear();
  FEventTimes.clear();
  FStatusChanges.clear();
  FReceived.clear();
  FSent.clear();
  FSentThreads.clear();
  FPublishes.clear();
  FPublishesEx.clear();
  FSubAcks.clear();
  FPingRequests = 0;
  FPingResponses = 0;
}

// Returns at once if the status was reported earlier, so clear the probe before waiting for a
// second occurrence.
bool WaitForStatus(const TClientProbe& AProbe, TQVRMQTTConnectionStatus AStatus, int ATimeoutMs)
{
  return WaitUntil([&] { return AProbe.HasStatus(AStatus); }, ATimeoutMs);
}

// Turns each outcome into text, so a test can compare it with the expected message: a different
// exception or none at all gives a string that shows what happened instead. An exception not
// derived from std::exception passes through.
std::string AssertionFailureOf(const std::function<void()>& ACall)
{
  try
  {
    ACall();
  }
  catch (const EQVRAssertionFailure& E)
  {
    return E.Message();
  }
  catch (const std::exception& E)
  {
    return std::string("not an assertion failure: ") + E.what();
  }
  return "no exception";
}

// Copies byte for byte with no terminator, so an empty text gives an empty payload.
TQVRMQTTBytes BytesOf(const std::string& AText)
{
  return TQVRMQTTBytes(AText.begin(), AText.end());
}

std::string TextOf(const TQVRMQTTBytes& ABytes)
{
  return std::string(ABytes.begin(), ABytes.end());
}

void TTestClock::Advance(TQVRMQTTClient& AClient, std::chrono::nanoseconds ADelta)
{
  // Load and store are two steps, so only one thread at a time may advance the clock.
  FNow.store(FNow.load() + ADelta);
  // Notified after the new time is stored, so that a thread woken by either signal already reads
  // it. Without the wake-up, a thread waiting in real time would not notice that the test's time
  // has moved.
  AClient.Session()->StateSignal().Notify();
  AClient.Session()->OutgoingSignal().Notify();
}
