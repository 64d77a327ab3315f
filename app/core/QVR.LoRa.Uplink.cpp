#include "QVR.LoRa.Uplink.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.JSON.h"
#include "QVR.LoRa.Text.h"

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
  // Groups count characters, so a multi-byte character is one (bad) digit.
  const std::u32string Characters = TLoRaText::CodePoints(AData);
  for (std::size_t K = 0; K < 4; ++K)
  {
    const int Col = 12 + static_cast<int>(K);
    if (Characters.size() < 4 * (K + 1))
    {
      AGrid.SetCell(ARow, Col, {});
      continue;
    }
    const std::u32string_view Group = std::u32string_view(Characters).substr(4 * K, 4);
    const std::size_t Start = TLoRaText::Left(AData, 4 * K).size();
    const std::string_view GroupText = TLoRaText::Left(AData.substr(Start), 4);
    AGrid.SetCell(ARow, Col, std::to_string(HexWord(Group, GroupText)));
  }
}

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

  // Every gateway writes the same cells: the last one's values stay.
  for (int I = 0; I < GatewayCount; ++I)
  {
    const std::string Gateway = "gw[" + std::to_string(I) + "]";
    AGrid.SetCell(Row, 1, Root.GetText(Gateway + ".date"));
    AGrid.SetCell(Row, 0, TLoRaFormat::Time(TLoRaFormat::ToJST(ParseGatewayDate(AGrid.Cell(Row, 1)))));
    AGrid.SetCell(Row, 2, TLoRaFormat::Integer(Root.GetInteger(Gateway + ".rssi")));
    AGrid.SetCell(Row, 3, TLoRaFormat::Number(Root.GetFloat(Gateway + ".snr")));
    AGrid.SetCell(Row, 4, Root.GetText(Gateway + ".gwid"));
  }

  AGrid.SetCell(Row, 5, TLoRaFormat::Number(Root.GetFloat("mod.fq")));
  AGrid.SetCell(Row, 6, TLoRaFormat::Integer(Root.GetInteger("mod.cnt")));
  AGrid.SetCell(Row, 7, Root.GetText("mod.data"));
  AGrid.SetCell(Row, 8, Root.GetText("mod.mt"));
  AGrid.SetCell(Row, 9, Root.GetText("mod.devEUI"));
  AGrid.SetCell(Row, 10, Root.GetText("mod.dr"));
  AGrid.SetCell(Row, 11, TLoRaFormat::Integer(Root.GetInteger("mod.port")));
  TLoRaUplink::WriteDataWords(AGrid, Row, std::string(AGrid.Cell(Row, 7)));
}
