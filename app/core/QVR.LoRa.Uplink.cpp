#include "QVR.LoRa.Uplink.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.JSON.h"
#include "QVR.LoRa.Text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace
{

int HexDigit(char32_t ACharacter)
{
  if (ACharacter >= U'0' && ACharacter <= U'9')
    return static_cast<int>(ACharacter - U'0');
  if (ACharacter >= U'a' && ACharacter <= U'f')
    return static_cast<int>(ACharacter - U'a' + 10);
  if (ACharacter >= U'A' && ACharacter <= U'F')
    return static_cast<int>(ACharacter - U'A' + 10);
  return -1;
}

int HexWord(std::u32string_view AGroup, std::string_view AText)
{
  int Value = 0;
  for (char32_t Character : AGroup)
  {
    const int Digit = HexDigit(Character);
    if (Digit < 0 || AGroup.size() != 4)
      throw ELoRaConvertError("'" + std::string(AText) + "' is not a valid hexadecimal word");
    Value = Value * 16 + Digit;
  }
  if (AGroup.size() != 4)
    throw ELoRaConvertError("'" + std::string(AText) + "' is not a valid hexadecimal word");
  return Value;
}

// One document per thread keeps its storage from one uplink to the next. A
// call made from inside a grid event, while that document is in use, gets a
// document of its own.
class TUplinkDocument
{
public:
  TUplinkDocument() : FShared(!SharedInUse)
  {
    if (FShared)
      SharedInUse = true;
    else
      FOwn.emplace();
  }
  ~TUplinkDocument()
  {
    if (FShared)
      SharedInUse = false;
  }
  TUplinkDocument(const TUplinkDocument&) = delete;
  TUplinkDocument& operator=(const TUplinkDocument&) = delete;

  TLoRaJSONDocument& Document() { return FShared ? SharedDocument : *FOwn; }

private:
  static thread_local TLoRaJSONDocument SharedDocument;
  static thread_local bool SharedInUse;
  bool FShared;
  std::optional<TLoRaJSONDocument> FOwn;
};

thread_local TLoRaJSONDocument TUplinkDocument::SharedDocument;
thread_local bool TUplinkDocument::SharedInUse = false;

} // namespace

std::string TLoRaUplink::PayloadText(std::span<const std::uint8_t> APayload)
{
  return TLoRaText::FromBytes(APayload);
}

std::vector<std::string> TLoRaUplink::PaneLines(TLoRaLocalDateTime AReceived, std::string_view ATopic,
                                                std::string_view APayloadText)
{
  std::vector<std::string> Lines;
  Lines.reserve(4);
  Lines.emplace_back();
  Lines.push_back(TLoRaFormat::Time(AReceived));
  Lines.push_back("Topic = " + std::string(ATopic));
  Lines.push_back("Payload = " + std::string(APayloadText));
  return Lines;
}

bool TLoRaUplink::IsUplink(std::string_view ATopic, std::string_view APayloadText)
{
  return TLoRaText::Contains(ATopic, "/rx") && TLoRaText::Contains(APayloadText, "gw") &&
         TLoRaText::Contains(APayloadText, "mod");
}

std::string TLoRaUplink::HexWordText(std::string_view AGroup)
{
  return std::to_string(HexWord(TLoRaText::CodePoints(AGroup), AGroup));
}

void TLoRaUplink::WriteDataWords(TLoRaGrid& AGrid, int ARow, std::string_view AData)
{
  // Groups count characters, so a multi-byte character is one (bad) digit;
  // in ASCII text characters are bytes.
  const bool Ascii = std::all_of(AData.begin(), AData.end(),
                                 [](char ACharacter) { return static_cast<unsigned char>(ACharacter) < 0x80; });
  const std::u32string Characters = Ascii ? std::u32string() : TLoRaText::CodePoints(AData);
  const std::size_t CharacterCount = Ascii ? AData.size() : Characters.size();
  for (std::size_t K = 0; K < 4; ++K)
  {
    const int Col = 12 + static_cast<int>(K);
    if (CharacterCount < 4 * (K + 1))
    {
      AGrid.SetCell(ARow, Col, {});
      continue;
    }
    int Word;
    if (Ascii)
    {
      const std::string_view GroupText = AData.substr(4 * K, 4);
      const char32_t Group[4] = {static_cast<unsigned char>(GroupText[0]), static_cast<unsigned char>(GroupText[1]),
                                 static_cast<unsigned char>(GroupText[2]), static_cast<unsigned char>(GroupText[3])};
      Word = HexWord(std::u32string_view(Group, 4), GroupText);
    }
    else
    {
      const std::u32string_view Group = std::u32string_view(Characters).substr(4 * K, 4);
      const std::size_t Start = TLoRaText::Left(AData, 4 * K).size();
      const std::string_view GroupText = TLoRaText::Left(AData.substr(Start), 4);
      Word = HexWord(Group, GroupText);
    }
    AGrid.SetCell(ARow, Col, TLoRaFormat::IntegerText(Word));
  }
}

namespace
{

// "gw[i]" and a member's name after it, without a heap allocation.
class TGatewayPath
{
public:
  explicit TGatewayPath(int AIndex)
  {
    std::memcpy(FText, "gw[", 3);
    const auto Result = std::to_chars(FText + 3, FText + sizeof(FText), AIndex);
    *Result.ptr = ']';
    FPrefix = static_cast<std::size_t>(Result.ptr + 1 - FText);
  }
  // The path of the member AName: valid until the next call.
  std::string_view With(std::string_view AName)
  {
    FText[FPrefix] = '.';
    std::memcpy(FText + FPrefix + 1, AName.data(), AName.size());
    return std::string_view(FText, FPrefix + 1 + AName.size());
  }

private:
  char FText[40];
  std::size_t FPrefix;
};

// The member AName of AParent (found on the way to APath), or the root's
// lookup of APath raising its not-found error when there is none.
TLoRaJSONValue Member(const TLoRaJSONValue& ARoot, const std::optional<TLoRaJSONValue>& AParent, std::string_view AName,
                      std::string_view APath)
{
  if (AParent)
    if (const std::optional<TLoRaJSONValue> Value = AParent->FindMember(AName))
      return *Value;
  return ARoot.GetValue(APath);
}

} // namespace

void rxToSg(TLoRaGrid& AGrid, std::string_view src)
{
  TUplinkDocument Scratch;
  TLoRaJSONDocument& Document = Scratch.Document();
  if (!Document.Parse(src) || Document.Root().Kind() != jkObject)
    return;
  const TLoRaJSONValue Root = Document.Root();
  if (Root.Count() == 0)
    throw ELoRaArgumentOutOfRange("The uplink document has no members");
  const TLoRaJSONValue First = Root.Item(0);
  const int GatewayCount = First.Kind() == jkArray ? First.Count() : 0;

  TLoRaGridUpdate Update(AGrid);
  int Row = AGrid.TargetRow();
  if (Row == AGrid.RowCount())
    Row = AGrid.AppendRow();
  AGrid.SetSelectedRow(Row);

  // The paths "gw[i].date" … and "mod.fq" … are walked one step at a time,
  // "gw" and "mod" once. Texts are read from the document, where they are
  // what the cells were just set to.
  const std::optional<TLoRaJSONValue> Gateways = Root.FindMember("gw");
  // Every gateway writes the same cells: the last one's values stay.
  for (int I = 0; I < GatewayCount; ++I)
  {
    TGatewayPath Path(I);
    const std::optional<TLoRaJSONValue> Gateway = Gateways ? Gateways->FindElement(I) : std::nullopt;
    const auto Read = [&](std::string_view AName) { return Member(Root, Gateway, AName, Path.With(AName)); };
    const std::string_view Date = Read("date").ReadText(Path.With("date"));
    AGrid.SetCell(Row, 1, Date);
    AGrid.SetCell(Row, 0, TLoRaFormat::TimeText(TLoRaFormat::ToJST(ParseGatewayDate(Date))));
    AGrid.SetCell(Row, 2, Read("rssi").ReadIntegerText(Path.With("rssi")));
    AGrid.SetCell(Row, 3, Read("snr").ReadFloatText(Path.With("snr")));
    AGrid.SetCell(Row, 4, Read("gwid").ReadText(Path.With("gwid")));
  }

  const std::optional<TLoRaJSONValue> Mod = Root.FindMember("mod");
  const auto Read = [&](std::string_view AName, std::string_view APath) { return Member(Root, Mod, AName, APath); };
  AGrid.SetCell(Row, 5, Read("fq", "mod.fq").ReadFloatText("mod.fq"));
  AGrid.SetCell(Row, 6, Read("cnt", "mod.cnt").ReadIntegerText("mod.cnt"));
  const std::string_view Data = Read("data", "mod.data").ReadText("mod.data");
  AGrid.SetCell(Row, 7, Data);
  AGrid.SetCell(Row, 8, Read("mt", "mod.mt").ReadText("mod.mt"));
  AGrid.SetCell(Row, 9, Read("devEUI", "mod.devEUI").ReadText("mod.devEUI"));
  AGrid.SetCell(Row, 10, Read("dr", "mod.dr").ReadText("mod.dr"));
  AGrid.SetCell(Row, 11, Read("port", "mod.port").ReadIntegerText("mod.port"));
  TLoRaUplink::WriteDataWords(AGrid, Row, Data);
}
