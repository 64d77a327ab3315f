// An independent reading of our bytes: the packets a client sends are written
// as a TCP capture on port 1883 and decoded by tshark's MQTT dissector.
#include "QVR.MQTT.Packets.CONNECT.h"
#include "QVR.MQTT.Packets.DISCONNECT.h"
#include "QVR.MQTT.Packets.PINGREQ.h"
#include "QVR.MQTT.Packets.PUBACK.h"
#include "QVR.MQTT.Packets.PUBCOMP.h"
#include "QVR.MQTT.Packets.PUBLISH.h"
#include "QVR.MQTT.Packets.PUBREC.h"
#include "QVR.MQTT.Packets.PUBREL.h"
#include "QVR.MQTT.Packets.SUBSCRIBE.h"
#include "QVR.MQTT.Packets.UNSUBSCRIBE.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
// A classic pcap file (Ethernet link type) of one TCP connection from
// 10.0.0.1:50000 to 10.0.0.2:1883, with checksums, so the capture looks real.
class TPcapWriter
{
public:
  // Writes the 24-byte file header at once, so that records can follow directly. A file that
  // cannot be opened raises nothing here; it shows in Good.
  explicit TPcapWriter(const std::string& APath) : FOut(APath, std::ios::binary)
  {
    Put32(0xA1B2C3D4); // magic, microsecond stamps
    Put16(2);
    Put16(4);
    Put32(0);      // time zone
    Put32(0);      // accuracy
    Put32(262144); // snapshot length
    Put32(1);      // Ethernet
  }

  // The three-way handshake, so the dissector sees the whole stream.
  void Handshake()
  {
    // A SYN takes up one sequence number although it carries no data. Both counters must move on
    // by one, to 1001 and 5001, or the data that follows would not join up with the handshake.
    Segment(true, 0x02, {}); // SYN
    ++FClientSeq;
    Segment(false, 0x12, {}); // SYN, ACK
    ++FServerSeq;
    Segment(true, 0x10, {}); // ACK
  }

  // Needs Handshake first. Each call puts one MQTT packet into one segment, which lets the test
  // expect one decoded row per call.
  void ClientData(const TQVRMQTTBytes& APayload)
  {
    Segment(true, 0x18, APayload); // PSH, ACK
    // Advanced only after the segment is written, because a segment carries the number of its
    // first byte. The next one then continues without a gap.
    FClientSeq += static_cast<std::uint32_t>(APayload.size());
  }

  bool Good() const { return FOut.good(); }

private:
  // Builds the frame from the inside out, since each outer layer needs the size or content of the
  // inner one: TCP with its checksum, the IP header with its own, then Ethernet and the capture
  // record.
  void Segment(bool AFromClient, std::uint8_t AFlags, const TQVRMQTTBytes& APayload)
  {
    const std::array<std::uint8_t, 4> ClientIp{10, 0, 0, 1};
    const std::array<std::uint8_t, 4> ServerIp{10, 0, 0, 2};
    const auto& Source = AFromClient ? ClientIp : ServerIp;
    const auto& Destination = AFromClient ? ServerIp : ClientIp;
    const std::uint16_t SourcePort = AFromClient ? 50000 : 1883;
    const std::uint16_t DestinationPort = AFromClient ? 1883 : 50000;

    TQVRMQTTBytes Tcp;
    Append16(Tcp, SourcePort);
    Append16(Tcp, DestinationPort);
    Append32(Tcp, AFromClient ? FClientSeq : FServerSeq);
    // The acknowledgement is the next number expected from the other side. It is filled in only
    // when the ACK bit 0x10 is set, so the first SYN carries 0.
    Append32(Tcp, (AFlags & 0x10) ? (AFromClient ? FServerSeq : FClientSeq) : 0);
    Tcp.push_back(0x50); // 20-byte header
    Tcp.push_back(AFlags);
    Append16(Tcp, 65535); // window
    Append16(Tcp, 0);     // checksum, filled below
    Append16(Tcp, 0);     // urgent pointer
    Tcp.insert(Tcp.end(), APayload.begin(), APayload.end());
    // The TCP checksum also covers the addresses, the protocol number 6 and the segment length.
    // They are put in front for the sum only and are not written to the file.
    TQVRMQTTBytes Pseudo(Source.begin(), Source.end());
    Pseudo.insert(Pseudo.end(), Destination.begin(), Destination.end());
    Pseudo.push_back(0);
    Pseudo.push_back(6);
    Append16(Pseudo, static_cast<std::uint16_t>(Tcp.size()));
    Pseudo.insert(Pseudo.end(), Tcp.begin(), Tcp.end());
    const std::uint16_t TcpSum = Checksum(Pseudo);
    // The field lies at offset 16, after ports (4), sequence (4), acknowledgement (4), header size
    // and flags (2) and window (2). It had to be zero while the sum was taken.
    Tcp[16] = static_cast<std::uint8_t>(TcpSum >> 8);
    Tcp[17] = static_cast<std::uint8_t>(TcpSum);

    // 0x45 is version 4 with a header of five 32-bit words, the 20 bytes added below. The total
    // length has 16 bits, so APayload may hold at most 65535 - 40 = 65495 bytes; the largest
    // packet in this test takes 20011.
    TQVRMQTTBytes Ip{0x45, 0x00};
    Append16(Ip, static_cast<std::uint16_t>(20 + Tcp.size()));
    Append16(Ip, FIpId++);
    Append16(Ip, 0x4000); // don't fragment
    Ip.push_back(64);     // TTL
    Ip.push_back(6);      // TCP
    Append16(Ip, 0);
    Ip.insert(Ip.end(), Source.begin(), Source.end());
    Ip.insert(Ip.end(), Destination.begin(), Destination.end());
    // Ip holds only its header at this point, which is all that the IP checksum covers.
    const std::uint16_t IpSum = Checksum(Ip);
    Ip[10] = static_cast<std::uint8_t>(IpSum >> 8);
    Ip[11] = static_cast<std::uint8_t>(IpSum);

    // The destination address comes first, then the source. This order suits a frame from the
    // client; the swap below turns it round for the server.
    TQVRMQTTBytes Frame{0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    if (!AFromClient)
      std::swap_ranges(Frame.begin(), Frame.begin() + 6, Frame.begin() + 6);
    Append16(Frame, 0x0800);
    Frame.insert(Frame.end(), Ip.begin(), Ip.end());
    Frame.insert(Frame.end(), Tcp.begin(), Tcp.end());

    Put32(1700000000);
    // Each frame is stamped 1 ms after the one before. The field must stay below one million,
    // which the 15 frames of this test are far from reaching.
    Put32(FMicroseconds += 1000);
    // The captured length and the original length are equal, as no frame is cut short.
    Put32(static_cast<std::uint32_t>(Frame.size()));
    Put32(static_cast<std::uint32_t>(Frame.size()));
    FOut.write(reinterpret_cast<const char*>(Frame.data()), static_cast<std::streamsize>(Frame.size()));
  }

  // The Internet checksum: the complement of the sum of 16-bit words, with an odd last byte padded
  // by zero. For 01 02 03 the sum is 0x0102 + 0x0300 = 0x0402 and the result 0xFBFD.
  static std::uint16_t Checksum(const TQVRMQTTBytes& ABytes)
  {
    std::uint32_t Sum = 0;
    for (std::size_t I = 0; I < ABytes.size(); I += 2)
      Sum += static_cast<std::uint32_t>(ABytes[I] << 8) | (I + 1 < ABytes.size() ? ABytes[I + 1] : 0);
    // One fold may not be enough: 0x1FFFF becomes 0x10000 and only then 1.
    while (Sum >> 16)
      Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return static_cast<std::uint16_t>(~Sum);
  }
  // Network order, high byte first, for everything inside the frame, in contrast to Put16 and
  // Put32.
  static void Append16(TQVRMQTTBytes& ABytes, std::uint16_t AValue)
  {
    ABytes.push_back(static_cast<std::uint8_t>(AValue >> 8));
    ABytes.push_back(static_cast<std::uint8_t>(AValue));
  }
  static void Append32(TQVRMQTTBytes& ABytes, std::uint32_t AValue)
  {
    Append16(ABytes, static_cast<std::uint16_t>(AValue >> 16));
    Append16(ABytes, static_cast<std::uint16_t>(AValue));
  }
  // The file header and record headers are in host order (little-endian here).
  void Put16(std::uint16_t AValue) { FOut.write(reinterpret_cast<const char*>(&AValue), 2); }
  // The magic number is written this way too, and from it a reader recognises the byte order of
  // the other header fields.
  void Put32(std::uint32_t AValue) { FOut.write(reinterpret_cast<const char*>(&AValue), 4); }

  std::ofstream FOut;
  // The next sequence number of each side; the starting values are arbitrary.
  std::uint32_t FClientSeq = 1000;
  std::uint32_t FServerSeq = 5000;
  std::uint16_t FIpId = 1;
  std::uint32_t FMicroseconds = 0;
};

bool HaveTshark()
{
  // The shell's status is 0 only if it finds the program.
  return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// Standard output of a shell command; tshark's warning about running as root
// goes to standard error and is dropped.
std::string OutputOf(const std::string& ACommand)
{
  std::string Output;
  FILE* Pipe = ::popen((ACommand + " 2>/dev/null").c_str(), "r");
  // A command that cannot be started gives the same empty text as one that prints nothing, so
  // callers have to check what they get.
  if (!Pipe)
    return Output;
  std::array<char, 4096> Buffer;
  std::size_t Count;
  while ((Count = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0)
    Output.append(Buffer.data(), Count);
  ::pclose(Pipe);
  return Output;
}

// A final line break adds no empty line: "a\nb\n" gives two entries, so the result can be counted
// as rows.
std::vector<std::string> Lines(const std::string& AText)
{
  std::vector<std::string> Result;
  std::istringstream In(AText);
  std::string Line;
  while (std::getline(In, Line))
    Result.push_back(Line);
  return Result;
}

// The fields asked of the dissector, one column each.
const char* const Fields[] = {
    "mqtt.msgtype",
    "mqtt.hdrflags",
    "mqtt.len",
    "mqtt.protoname",
    "mqtt.ver",
    "mqtt.conflags",
    "mqtt.conflag.uname",
    "mqtt.conflag.passwd",
    "mqtt.conflag.retain",
    "mqtt.conflag.qos",
    "mqtt.conflag.willflag",
    "mqtt.conflag.cleansess",
    "mqtt.kalive",
    "mqtt.clientid",
    "mqtt.willtopic",
    "mqtt.willmsg",
    "mqtt.username",
    "mqtt.passwd",
    "mqtt.qos",
    "mqtt.dupflag",
    "mqtt.retain",
    "mqtt.topic",
    "mqtt.msgid",
    "mqtt.sub.qos",
    "mqtt.msg",
};

struct TSent
{
  // Shown in the trace, so that a failing column can be tied to its packet.
  std::string Name;
  TQVRMQTTBytes Bytes;
  // Expected dissector values by field; every other field must be absent.
  std::vector<std::pair<std::string, std::string>> Expected;
};

TEST(PeerDecode, TsharkReadsEveryPacketAClientSends)
{
  if (!HaveTshark())
    GTEST_SKIP() << "tshark is not installed";

  TQVRMQTTConnectPacket Connect("wire-client");
  Connect.SetCleanSession(true);
  Connect.SetUserName("user1");
  Connect.SetPassword("s3cret");
  Connect.SetWillTopic("will/topic");
  Connect.SetWillMessage("gone \xE6\x97\xA5");
  Connect.SetWillRetain(true);
  Connect.SetWillQoS(qosAtLeastOnce);
  Connect.SetKeepAlive(60);

  const std::string Topic = "lora/user1/0011223344556677/tx";
  const std::string Payload = "{\"port\":1}";
  const TQVRMQTTBytes PayloadBytes(Payload.begin(), Payload.end());
  // The dissector's payload column is compared as hex digits, so 20000 bytes of 0x41 become 40000
  // characters.
  std::string LongPayloadHex;
  for (int K = 0; K < 20000; ++K)
    LongPayloadHex += "41";

  // The lengths are worked out by hand. CONNECT has 10 header bytes, then 13 for the client
  // identifier, 12 and 10 for the will, 7 for the user name and 8 for the password: 60. Its flags
  // have every bit set except the upper QoS bit and the reserved bit 0, giving 0xee.
  const std::vector<TSent> Sent = {
      {"CONNECT",
       Connect.GetBytes(),
       {{"mqtt.msgtype", "1"},
        {"mqtt.hdrflags", "0x10"},
        {"mqtt.len", "60"},
        {"mqtt.protoname", "MQTT"},
        {"mqtt.ver", "4"},
        {"mqtt.conflags", "0xee"},
        {"mqtt.conflag.uname", "1"},
        {"mqtt.conflag.passwd", "1"},
        {"mqtt.conflag.retain", "1"},
        {"mqtt.conflag.qos", "1"},
        {"mqtt.conflag.willflag", "1"},
        {"mqtt.conflag.cleansess", "1"},
        {"mqtt.kalive", "60"},
        {"mqtt.clientid", "wire-client"},
        {"mqtt.willtopic", "will/topic"},
        {"mqtt.willmsg", "676f6e6520e697a5"},
        {"mqtt.username", "user1"},
        {"mqtt.passwd", "s3cret"}}},
      {"SUBSCRIBE",
       TQVRMQTTSubscribePacket(1, {"lora/user1/+/#", "a/\xC3\xA9"}, {qosAtLeastOnce, qosExactlyOnce}).GetBytes(),
       {{"mqtt.msgtype", "8"},
        {"mqtt.hdrflags", "0x82"},
        {"mqtt.len", "26"},
        {"mqtt.msgid", "1"},
        {"mqtt.topic", "lora/user1/+/#,a/\xC3\xA9"},
        {"mqtt.sub.qos", "1,2"}}},
      {"PUBLISH QoS 0",
       TQVRMQTTPublishPacket(0, Topic, PayloadBytes, qosAtMostOnce, false).GetBytes(),
       {{"mqtt.msgtype", "3"},
        {"mqtt.hdrflags", "0x30"},
        {"mqtt.len", "42"},
        {"mqtt.qos", "0"},
        {"mqtt.dupflag", "0"},
        {"mqtt.retain", "0"},
        {"mqtt.topic", Topic},
        {"mqtt.msg", "7b22706f7274223a317d"}}},
      {"PUBLISH QoS 1 retained",
       TQVRMQTTPublishPacket(2, Topic, PayloadBytes, qosAtLeastOnce, true).GetBytes(),
       {{"mqtt.msgtype", "3"},
        {"mqtt.hdrflags", "0x33"},
        {"mqtt.len", "44"},
        {"mqtt.qos", "1"},
        {"mqtt.dupflag", "0"},
        {"mqtt.retain", "1"},
        {"mqtt.topic", Topic},
        {"mqtt.msgid", "2"},
        {"mqtt.msg", "7b22706f7274223a317d"}}},
      {"PUBLISH QoS 2 with a long payload",
       TQVRMQTTPublishPacket(3, "t/2", TQVRMQTTBytes(20000, 0x41), qosExactlyOnce, false).GetBytes(),
       {{"mqtt.msgtype", "3"},
        {"mqtt.hdrflags", "0x34"},
        {"mqtt.len", "20007"},
        {"mqtt.qos", "2"},
        {"mqtt.dupflag", "0"},
        {"mqtt.retain", "0"},
        {"mqtt.topic", "t/2"},
        {"mqtt.msgid", "3"},
        {"mqtt.msg", LongPayloadHex}}},
      {"PUBACK",
       TQVRMQTTPubAckPacket(0x1234).GetBytes(),
       {{"mqtt.msgtype", "4"}, {"mqtt.hdrflags", "0x40"}, {"mqtt.len", "2"}, {"mqtt.msgid", "4660"}}},
      {"PUBREC",
       TQVRMQTTPubRecPacket(5).GetBytes(),
       {{"mqtt.msgtype", "5"}, {"mqtt.hdrflags", "0x50"}, {"mqtt.len", "2"}, {"mqtt.msgid", "5"}}},
      {"PUBREL",
       TQVRMQTTPubRelPacket(3).GetBytes(),
       {{"mqtt.msgtype", "6"}, {"mqtt.hdrflags", "0x62"}, {"mqtt.len", "2"}, {"mqtt.msgid", "3"}}},
      {"PUBCOMP",
       TQVRMQTTPubCompPacket(65535).GetBytes(),
       {{"mqtt.msgtype", "7"}, {"mqtt.hdrflags", "0x70"}, {"mqtt.len", "2"}, {"mqtt.msgid", "65535"}}},
      {"UNSUBSCRIBE",
       TQVRMQTTUnSubscribePacket(4, {"lora/user1/+/#"}).GetBytes(),
       {{"mqtt.msgtype", "10"},
        {"mqtt.hdrflags", "0xa2"},
        {"mqtt.len", "18"},
        {"mqtt.msgid", "4"},
        {"mqtt.topic", "lora/user1/+/#"}}},
      {"PINGREQ",
       TQVRMQTTPingRequestPacket().GetBytes(),
       {{"mqtt.msgtype", "12"}, {"mqtt.hdrflags", "0xc0"}, {"mqtt.len", "0"}}},
      {"DISCONNECT",
       TQVRMQTTDisconnectPacket().GetBytes(),
       {{"mqtt.msgtype", "14"}, {"mqtt.hdrflags", "0xe0"}, {"mqtt.len", "0"}}},
  };

  const std::string Path = ::testing::TempDir() + "qvr_client_packets.pcap";
  {
    // The inner scope matters: the writer's destructor flushes and closes the file before tshark
    // opens it.
    TPcapWriter Writer(Path);
    Writer.Handshake();
    for (const TSent& Packet : Sent)
      Writer.ClientData(Packet.Bytes);
    ASSERT_TRUE(Writer.Good()) << "could not write " << Path;
  }

  // The mqtt filter drops the handshake frames, so they produce no rows. A field that occurs
  // several times is joined with commas, as in "1,2" for the two subscription levels.
  std::string Command = "tshark -n -r '" + Path + "' -Y mqtt -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const char* Field : Fields)
    Command += std::string(" -e ") + Field;
  const std::vector<std::string> Rows = Lines(OutputOf(Command));
  // The loop below indexes Rows by the position in Sent, so a different count has to end the test
  // here.
  ASSERT_EQ(Rows.size(), Sent.size()) << "one MQTT frame per packet expected; capture kept at " << Path;

  for (std::size_t I = 0; I < Sent.size(); ++I)
  {
    SCOPED_TRACE(Sent[I].Name);
    std::vector<std::string> Columns;
    std::istringstream Row(Rows[I]);
    std::string Column;
    while (std::getline(Row, Column, '\t'))
      Columns.push_back(Column);
    // getline yields nothing after a final tab, so a row whose last field is absent comes out one
    // column short. Padding with empty strings keeps Columns[F] in range.
    Columns.resize(std::size(Fields));
    for (std::size_t F = 0; F < std::size(Fields); ++F)
    {
      // Stays empty unless the packet lists this field, so a value the dissector reports
      // unexpectedly fails as well.
      std::string Expected;
      for (const auto& [Name, Value] : Sent[I].Expected)
        if (Name == Fields[F])
          Expected = Value;
      EXPECT_EQ(Columns[F], Expected) << "field " << Fields[F];
    }
  }

  // Nothing the dissector found odd: no malformed packet, no warning or error.
  const std::string Complaints =
      OutputOf("tshark -n -r '" + Path +
               "' -Y '_ws.malformed || _ws.expert.severity >= 0x00600000' -T fields -e frame.number "
               "-e _ws.expert.message");
  EXPECT_EQ(Complaints, "") << "capture kept at " << Path;
  // The capture is deleted only after a clean run. The ASSERT checks above return before this
  // point, so their capture is kept too.
  if (!HasFailure())
    std::remove(Path.c_str());
}
} // namespace
