#include "QVR.MQTT.Framing.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// What a stream frames into, in a form that compares and prints: "P 30 | 00 01 61",
// "Z" for a skipped zero byte, "E" for the framing error (which ends the stream),
// and "+N" for N bytes left over in an unfinished packet.
std::vector<std::string> FrameAll(const TQVRMQTTBytes& AStream, std::size_t AStep)
{
  std::vector<std::string> Result;
  TQVRMQTTFramer Framer;
  std::size_t Position = 0;
  std::size_t Pending = 0;
  while (Position < AStream.size())
  {
    const std::size_t Run = std::min(AStep, AStream.size() - Position);
    std::size_t Used = 0;
    const TQVRMQTTFramer::TResult Outcome = Framer.Feed(AStream.data() + Position, Run, Used);
    EXPECT_LE(Used, Run);
    Position += Used;
    Pending += Used;
    switch (Outcome)
    {
    case TQVRMQTTFramer::frNeedMore:
      EXPECT_EQ(Used, Run) << "needs more only when it took everything";
      continue;
    case TQVRMQTTFramer::frPacket:
      Result.push_back("P " + HexOf({Framer.FirstByte()}) + " | " + HexOf(Framer.TakeBody()));
      break;
    case TQVRMQTTFramer::frZeroByte:
      Result.push_back("Z");
      break;
    case TQVRMQTTFramer::frMalformed:
      Result.push_back("E");
      return Result;
    }
    Pending = 0;
  }
  if (Pending > 0)
    Result.push_back("+" + std::to_string(Pending));
  return Result;
}

struct TStreamCase
{
  const char* Name;
  const char* Hex;
  std::vector<std::string> Expected;
};

const TStreamCase StreamCases[] = {
    {"PINGRESP, no body", "D0 00", {"P D0 | "}},
    {"three packets in one run", "20 02 00 00 40 02 00 01 D0 00", {"P 20 | 00 00", "P 40 | 00 01", "P D0 | "}},
    {"zero byte between packets", "D0 00 00 D0 00", {"P D0 | ", "Z", "P D0 | "}},
    {"unfinished body", "30 05 00 01 61", {"+5"}},
    {"unfinished length", "30 80", {"+2"}},
    {"fourth length byte with continuation bit", "30 FF FF FF FF 7F", {"E"}},
    {"garbage", "A0 A1 A2 A3 A4 A5 A6 A7", {"E"}},
    {"valid packet, then a malformed length", "D0 00 30 80 80 80 80 01", {"P D0 | ", "E"}},
};

TQVRMQTTBytes Filled(std::size_t ACount, std::uint8_t AValue)
{
  return TQVRMQTTBytes(ACount, AValue);
}
} // namespace

// The reader takes what the socket gives, in runs of any size: how the bytes
// are cut must never change the packets that come out.
TEST(Framing, OneByteAtATimeFramesAsAllAtOnce)
{
  for (const TStreamCase& Case : StreamCases)
  {
    SCOPED_TRACE(Case.Name);
    const TQVRMQTTBytes Stream = Bytes(Case.Hex);
    EXPECT_EQ(FrameAll(Stream, Stream.size()), Case.Expected);
    EXPECT_EQ(FrameAll(Stream, 1), Case.Expected);
    EXPECT_EQ(FrameAll(Stream, 3), Case.Expected);
  }
}

// Every boundary where the remaining length gains a byte: the body is exactly
// as long as announced, and the byte after it starts the next packet.
TEST(Framing, BodiesAtLengthBoundaries)
{
  const struct
  {
    const char* Name;
    const char* LengthHex;
    std::size_t Length;
  } Cases[] = {
      {"127", "7F", 127},
      {"128", "80 01", 128},
      {"16383", "FF 7F", 16383},
      {"16384", "80 80 01", 16384},
      {"2097152", "80 80 80 01", 2097152},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TQVRMQTTBytes Stream = Bytes("30 " + std::string(Case.LengthHex));
    const TQVRMQTTBytes Body = Filled(Case.Length, 0x61);
    Stream.insert(Stream.end(), Body.begin(), Body.end());
    Stream.push_back(0xD0);
    Stream.push_back(0x00);
    for (const std::size_t Step : {Stream.size(), std::size_t(1), std::size_t(4093)})
    {
      SCOPED_TRACE("runs of " + std::to_string(Step));
      TQVRMQTTFramer Framer;
      std::vector<std::pair<std::uint8_t, std::size_t>> Packets;
      std::size_t Position = 0;
      while (Position < Stream.size())
      {
        std::size_t Used = 0;
        const auto Outcome = Framer.Feed(Stream.data() + Position, std::min(Step, Stream.size() - Position), Used);
        Position += Used;
        ASSERT_NE(Outcome, TQVRMQTTFramer::frMalformed);
        if (Outcome == TQVRMQTTFramer::frPacket)
        {
          const TQVRMQTTBytes Taken = Framer.TakeBody();
          if (Packets.empty())
          {
            EXPECT_EQ(Taken, Body);
          }
          Packets.emplace_back(Framer.FirstByte(), Taken.size());
        }
      }
      const std::vector<std::pair<std::uint8_t, std::size_t>> Expected{{0x30, Case.Length}, {0xD0, 0}};
      EXPECT_EQ(Packets, Expected);
    }
  }
}

// A length whose fourth byte still has its continuation bit is malformed, at
// that byte: waiting for more would take the next packet for a body. The
// largest four-byte length is valid and simply wants its body.
TEST(Framing, MalformedLengthsFailAtOnce)
{
  const struct
  {
    const char* Name;
    const char* Hex;
    std::size_t UsedBeforeError;
  } Malformed[] = {
      {"FF FF FF FF", "30 FF FF FF FF 7F 30 05 00 01 61 62 63", 5},
      {"80 80 80 80", "30 80 80 80 80 01", 5},
      {"garbage", "A0 A1 A2 A3 A4 A5", 5},
  };
  for (const auto& Case : Malformed)
  {
    SCOPED_TRACE(Case.Name);
    const TQVRMQTTBytes Stream = Bytes(Case.Hex);
    TQVRMQTTFramer Framer;
    std::size_t Used = 0;
    EXPECT_EQ(Framer.Feed(Stream, Used), TQVRMQTTFramer::frMalformed);
    EXPECT_EQ(Used, Case.UsedBeforeError);
    EXPECT_NE(Framer.ErrorText().find("continuation bit"), std::string::npos) << Framer.ErrorText();
    EXPECT_EQ(Framer.BytesWanted(), 0u);
    // The stream cannot be resynchronised: the error stays until Reset.
    EXPECT_EQ(Framer.Feed(Bytes("D0 00"), Used), TQVRMQTTFramer::frMalformed);
    EXPECT_EQ(Used, 0u);
    Framer.Reset();
    EXPECT_EQ(Framer.Feed(Bytes("D0 00"), Used), TQVRMQTTFramer::frPacket);
  }

  TQVRMQTTFramer Largest;
  std::size_t Used = 0;
  EXPECT_EQ(Largest.Feed(Bytes("30 FF FF FF 7F 00"), Used), TQVRMQTTFramer::frNeedMore);
  EXPECT_EQ(Largest.RemainingLength(), 268435455);
  EXPECT_EQ(Largest.BytesWanted(), 268435455u - 1);
  // Nothing near the announced size is set aside before the bytes come.
  EXPECT_LT(Largest.Body().capacity(), 1024u * 1024u);
}

// A reader that asks for exactly BytesWanted never reads into the next packet.
TEST(Framing, BytesWantedStopsAtThePacketEnd)
{
  TQVRMQTTFramer Framer;
  std::size_t Used = 0;
  EXPECT_EQ(Framer.BytesWanted(), 1u);
  EXPECT_EQ(Framer.Feed(Bytes("30"), Used), TQVRMQTTFramer::frNeedMore);
  EXPECT_EQ(Framer.Stage(), TQVRMQTTFramer::fsLength);
  EXPECT_EQ(Framer.BytesWanted(), 1u);
  EXPECT_EQ(Framer.Feed(Bytes("81 01"), Used), TQVRMQTTFramer::frNeedMore);
  EXPECT_EQ(Framer.Stage(), TQVRMQTTFramer::fsBody);
  EXPECT_EQ(Framer.LengthBytes(), Bytes("81 01"));
  EXPECT_EQ(Framer.BytesWanted(), 129u);
  EXPECT_EQ(Framer.Feed(Filled(100, 1), Used), TQVRMQTTFramer::frNeedMore);
  EXPECT_EQ(Framer.BytesWanted(), 29u);
  TQVRMQTTBytes Rest = Filled(29, 2);
  Rest.push_back(0xD0);
  EXPECT_EQ(Framer.Feed(Rest, Used), TQVRMQTTFramer::frPacket);
  EXPECT_EQ(Used, 29u);
  EXPECT_EQ(Framer.TakeBody().size(), 129u);
  EXPECT_EQ(Framer.BytesWanted(), 1u);
}
