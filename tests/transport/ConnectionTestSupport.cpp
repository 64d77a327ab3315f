/*
 * Helpers that let connection tests wait for network events without fixed sleeps. The waits turn a
 * time-out into a deadline and check the connection again after each wake-up, since a wait can end
 * without data. Packets are read piece by piece as the framer asks for more, while the recorder
 * notes which thread reported each connect and disconnect. Tests that need another thread to be
 * blocked first can ask the kernel which system call it sleeps in.
 */
#include "ConnectionTestSupport.h"

#include "QVR.MQTT.Framing.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>

namespace
{
using TClock = std::chrono::steady_clock;

// Never negative, because WaitForData takes -1 as a wait without limit. Less than a millisecond
// left also gives 0.
int RemainingMs(TClock::time_point ADeadline)
{
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
  return Left > 0 ? static_cast<int>(Left) : 0;
}
} // namespace

// The handlers hold a pointer to this recorder, so it must not be destroyed while the connection
// can still raise events. They run on the thread that raises the event, hence the lock.
TEventRecorder::TEventRecorder(TQVRMQTTNetworkConnection& AConnection)
{
  AConnection.OnConnected = [this](TQVRObject*)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FConnectedThreads.push_back(std::this_thread::get_id());
    ++FConnected;
  };
  AConnection.OnDisconnected = [this](TQVRObject*)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FDisconnectedThreads.push_back(std::this_thread::get_id());
    ++FDisconnected;
  };
}

std::vector<std::thread::id> TEventRecorder::ConnectedThreads() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FConnectedThreads;
}

std::vector<std::thread::id> TEventRecorder::DisconnectedThreads() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FDisconnectedThreads;
}

void TConnectionTest::Target(const std::string& AHost, int APort, TQVRIPVersion AVersion, bool AUseSSL)
{
  Connection.SetHostName(AHost);
  Connection.SetPort(APort);
  Connection.SetIPVersion(AVersion);
  Connection.SetUseSSL(AUseSSL);
}

void TConnectionTest::ExpectConnAck()
{
  Connection.Write(CConnect);
  EXPECT_EQ(HexOf(ReadWholePacket(Connection)), HexOf(CConnAckAccepted)) << Log.Dump();
}

// The time-out covers only the wait for the first byte; the reads after it follow the connection's
// own read time-outs. Failures are thrown, so a returned packet is complete.
TQVRMQTTBytes ReadWholePacket(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!AConnection.HasData())
  {
    if (!AConnection.IsReady())
      throw std::runtime_error("ReadWholePacket: the connection closed");
    if (TClock::now() >= Deadline)
      throw std::runtime_error("ReadWholePacket: nothing arrived within " + std::to_string(ATimeoutMs) + " ms");
    AConnection.WaitForData(RemainingMs(Deadline));
  }
  std::uint8_t First = 0;
  AConnection.Read(First);
  TQVRMQTTBytes Packet{First};
  TQVRMQTTFramer Framer;
  std::size_t Used = 0;
  TQVRMQTTFramer::TResult Outcome = Framer.Feed(Packet, Used);
  while (Outcome == TQVRMQTTFramer::frNeedMore)
  {
    TQVRMQTTBytes Run;
    const std::size_t Wanted = Framer.BytesWanted();
    AConnection.Read(Run, static_cast<int>(Wanted), false);
    // A read on a closed connection returns without error and leaves Run empty, so the size is
    // what reveals the close.
    if (Run.size() != Wanted)
      throw std::runtime_error("ReadWholePacket: the connection closed inside a packet");
    Packet.insert(Packet.end(), Run.begin(), Run.end());
    Outcome = Framer.Feed(Run, Used);
  }
  if (Outcome != TQVRMQTTFramer::frPacket)
    throw std::runtime_error("ReadWholePacket: not a packet: " + HexOf(Packet));
  return Packet;
}

bool WaitForBytes(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  // A WakeUp also ends the wait with false, so false counts as failure only once the deadline has
  // passed.
  while (!AConnection.WaitForData(RemainingMs(Deadline)))
    if (TClock::now() >= Deadline)
      return false;
  return true;
}

bool ReadUntilClosed(TQVRMQTTNetworkConnection& AConnection, int ATimeoutMs)
{
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (AConnection.IsReady() && TClock::now() < Deadline)
  {
    // Waits at most 100 ms at a time, so that a close made by another thread is noticed soon.
    // Bytes that arrive are read and dropped; left unread, they would hide the close behind them.
    if (AConnection.WaitForData(std::min(RemainingMs(Deadline), 100)))
    {
      // A read that meets the close raises; the state is what counts here.
      try
      {
        std::uint8_t Ignored;
        AConnection.Read(Ignored);
      }
      catch (const EQVRError&)
      {
      }
    }
  }
  return !AConnection.IsReady();
}

bool SleepsInPoll(pid_t ATid)
{
  // The number of the system call the thread sleeps in, or "running".
  std::ifstream File("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  std::string Call;
  // A thread that has already ended has no such file; the read fails and the answer is false.
  if (!(File >> Call) || Call == "running")
    return false;
  try
  {
    const long Number = std::stol(Call);
    return Number == SYS_poll || Number == SYS_ppoll;
  }
  catch (const std::exception&)
  {
    return false;
  }
}
