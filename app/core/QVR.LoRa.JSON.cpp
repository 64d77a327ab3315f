#include "QVR.LoRa.JSON.h"

#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Formats.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace
{

const char* TypeNameOf(TLoRaJSONKind AKind)
{
  switch (AKind)
  {
  case jkNull:
    return "null";
  case jkFalse:
  case jkTrue:
    return "boolean";
  case jkNumber:
    return "number";
  case jkString:
    return "string";
  case jkObject:
    return "object";
  case jkArray:
    return "array";
  }
  return "value";
}

std::string AtPath(std::string_view APath)
{
  return APath.empty() ? std::string() : " at \"" + std::string(APath) + "\"";
}

[[noreturn]] void WrongKind(TLoRaJSONKind AKind, const char* AType, std::string_view APath)
{
  throw ELoRaJSONError(std::string("Cannot read a JSON ") + TypeNameOf(AKind) + AtPath(APath) + " as " + AType);
}

} // namespace

// Builds the flat value list from the parser's events. Number texts are taken
// from the input itself: the parser reports integers by value only, and a
// number's text may differ from any printing of its value ("7.50", "-0").
class TLoRaJSONDocument::TBuilder : public nlohmann::json_sax<nlohmann::json>
{
public:
  TBuilder(TLoRaJSONDocument& ADocument, std::string_view AText)
      : FDocument(ADocument), FText(AText), FLevels(ADocument.FLevels)
  {
  }

  bool null() override { return Add(jkNull, {}); }
  bool boolean(bool AValue) override { return Add(AValue ? jkTrue : jkFalse, {}); }
  bool number_integer(number_integer_t) override { return Add(jkNumber, NextNumberText()); }
  bool number_unsigned(number_unsigned_t) override { return Add(jkNumber, NextNumberText()); }
  bool number_float(number_float_t, const string_t&) override { return Add(jkNumber, NextNumberText()); }
  bool string(string_t& AValue) override { return Add(jkString, AValue); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(jkObject); }
  bool key(string_t& AName) override
  {
    FName.assign(AName);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(jkArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  bool Add(TLoRaJSONKind AKind, std::string_view AText)
  {
    // Nodes of an earlier document are reused, strings and all, so that a
    // document parsed again needs few allocations.
    const std::uint32_t Index = FDocument.FNodeCount++;
    if (Index == FDocument.FNodes.size())
      FDocument.FNodes.emplace_back();
    TNode& Node = FDocument.FNodes[Index];
    Node.Kind = AKind;
    Node.First = Node.Count = 0;
    Node.Name.assign(FName);
    Node.Text.assign(AText);
    FName.clear();
    if (FDepth > 0)
      FLevels[FDepth - 1].push_back(Index);
    return true;
  }

  bool Open(TLoRaJSONKind AKind)
  {
    Add(AKind, {});
    if (FLevels.size() <= FDepth)
      FLevels.emplace_back();
    FLevels[FDepth].clear();
    FLevels[FDepth].push_back(FDocument.FNodeCount - 1); // the container itself
    ++FDepth;
    return true;
  }

  bool Close()
  {
    std::vector<std::uint32_t>& Level = FLevels[--FDepth];
    TNode& Container = FDocument.FNodes[Level.front()];
    Container.First = static_cast<std::uint32_t>(FDocument.FChildren.size());
    Container.Count = static_cast<std::uint32_t>(Level.size() - 1);
    FDocument.FChildren.insert(FDocument.FChildren.end(), Level.begin() + 1, Level.end());
    return true;
  }

  // The parser reports tokens in order, so the n-th number event belongs to
  // the n-th number token outside strings.
  std::string_view NextNumberText()
  {
    while (FPos < FText.size())
    {
      const char Character = FText[FPos];
      if (Character == '"')
      {
        for (++FPos; FPos < FText.size() && FText[FPos] != '"'; ++FPos)
          if (FText[FPos] == '\\')
            ++FPos;
        ++FPos;
      }
      else if (Character == '-' || (Character >= '0' && Character <= '9'))
      {
        const std::size_t First = FPos;
        while (FPos < FText.size() && std::string_view("+-0123456789.eE").find(FText[FPos]) != std::string_view::npos)
          ++FPos;
        return FText.substr(First, FPos - First);
      }
      else
        ++FPos;
    }
    return {};
  }

  TLoRaJSONDocument& FDocument;
  std::string_view FText;
  std::size_t FPos = 0;
  std::string FName;
  std::vector<std::vector<std::uint32_t>>& FLevels;
  std::size_t FDepth = 0;
};

TLoRaJSONDocument::TLoRaJSONDocument() = default;

TLoRaJSONDocument::~TLoRaJSONDocument() = default;

bool TLoRaJSONDocument::Parse(std::string_view AText)
{
  // Storage is kept for the next document, unless the last one was unusually large.
  constexpr std::size_t KeptNodes = 4096;
  if (FNodes.size() > KeptNodes || FLevels.size() > KeptNodes)
  {
    FNodes = {};
    FChildren = {};
    FLevels = {};
  }
  FNodeCount = 0;
  FChildren.clear();
  TBuilder Builder(*this, AText);
  bool Parsed = false;
  try
  {
    // Strict: the value must be followed by nothing but white space.
    Parsed = nlohmann::json::sax_parse(AText.begin(), AText.end(), &Builder, nlohmann::json::input_format_t::json, true,
                                       false);
  }
  catch (const std::exception&)
  {
    Parsed = false;
  }
  if (!Parsed || FNodeCount == 0)
  {
    FNodeCount = 0;
    FChildren.clear();
    return false;
  }
  return true;
}

TLoRaJSONValue TLoRaJSONDocument::Root() const
{
  if (FNodeCount == 0)
    throw ELoRaArgumentOutOfRange("The JSON document is empty");
  return TLoRaJSONValue(this, 0);
}

TLoRaJSONKind TLoRaJSONValue::Kind() const
{
  return FDocument->FNodes[FNode].Kind;
}

const char* TLoRaJSONValue::KindName() const
{
  return TypeNameOf(Kind());
}

int TLoRaJSONValue::Count() const
{
  return static_cast<int>(FDocument->FNodes[FNode].Count);
}

TLoRaJSONValue TLoRaJSONValue::Item(int AIndex) const
{
  if (AIndex < 0 || AIndex >= Count())
    throw ELoRaArgumentOutOfRange("Index " + std::to_string(AIndex) + " is out of range for a JSON " + KindName() +
                                  " of " + std::to_string(Count()) + (Kind() == jkArray ? " elements" : " members"));
  return TLoRaJSONValue(FDocument, FDocument->FChildren[FDocument->FNodes[FNode].First + AIndex]);
}

std::string_view TLoRaJSONValue::Name(int AIndex) const
{
  return FDocument->FNodes[Item(AIndex).FNode].Name;
}

std::optional<TLoRaJSONValue> TLoRaJSONValue::FindValue(std::string_view APath) const
{
  const auto& Nodes = FDocument->FNodes;
  const auto& Children = FDocument->FChildren;
  std::uint32_t Current = FNode;
  std::size_t Pos = 0;
  bool AtStart = true;
  while (Pos < APath.size())
  {
    if (!AtStart)
    {
      if (APath[Pos] != '.')
        return std::nullopt;
      ++Pos;
    }
    AtStart = false;
    const std::size_t NameEnd = std::min(APath.find_first_of(".[", Pos), APath.size());
    if (NameEnd == Pos && (Pos > 0 || NameEnd == APath.size() || APath[Pos] != '['))
      return std::nullopt; // an empty name: only "[n]" may open a path
    if (NameEnd > Pos)
    {
      const std::string_view Name = APath.substr(Pos, NameEnd - Pos);
      const TLoRaJSONDocument::TNode& Object = Nodes[Current];
      if (Object.Kind != jkObject)
        return std::nullopt;
      bool Found = false;
      for (std::uint32_t I = 0; I < Object.Count && !Found; ++I)
      {
        const std::uint32_t Member = Children[Object.First + I];
        if (Nodes[Member].Name == Name)
        {
          Current = Member;
          Found = true;
        }
      }
      if (!Found)
        return std::nullopt;
    }
    Pos = NameEnd;
    while (Pos < APath.size() && APath[Pos] == '[')
    {
      const std::size_t Close = APath.find(']', Pos);
      if (Close == std::string_view::npos)
        return std::nullopt;
      const std::optional<std::int32_t> Index = TLoRaFormat::ReadInteger(APath.substr(Pos + 1, Close - Pos - 1));
      const TLoRaJSONDocument::TNode& Array = Nodes[Current];
      if (!Index || *Index < 0 || Array.Kind != jkArray || static_cast<std::uint32_t>(*Index) >= Array.Count)
        return std::nullopt;
      Current = Children[Array.First + static_cast<std::uint32_t>(*Index)];
      Pos = Close + 1;
    }
  }
  return TLoRaJSONValue(FDocument, Current);
}

TLoRaJSONValue TLoRaJSONValue::GetValue(std::string_view APath) const
{
  const std::optional<TLoRaJSONValue> Value = FindValue(APath);
  if (!Value)
    throw ELoRaJSONError("JSON value not found at \"" + std::string(APath) + "\"");
  return *Value;
}

std::string TLoRaJSONValue::TextAt(std::string_view APath) const
{
  switch (Kind())
  {
  case jkNull:
    return {};
  case jkFalse:
    return "false";
  case jkTrue:
    return "true";
  case jkNumber:
  case jkString:
    return FDocument->FNodes[FNode].Text;
  default:
    WrongKind(Kind(), "text", APath);
  }
}

std::int32_t TLoRaJSONValue::IntegerAt(std::string_view APath) const
{
  if (Kind() != jkNumber && Kind() != jkString)
    WrongKind(Kind(), "integer", APath);
  const std::string& Text = FDocument->FNodes[FNode].Text;
  const std::optional<std::int32_t> Value = TLoRaFormat::ReadInteger(Text);
  if (!Value)
    throw ELoRaConvertError("'" + Text + "' is not a valid integer value" + AtPath(APath));
  return *Value;
}

double TLoRaJSONValue::FloatAt(std::string_view APath) const
{
  if (Kind() != jkNumber && Kind() != jkString)
    WrongKind(Kind(), "floating point", APath);
  const std::string& Text = FDocument->FNodes[FNode].Text;
  const std::optional<double> Value = TLoRaFormat::ReadFloat(Text);
  if (!Value)
    throw ELoRaConvertError("'" + Text + "' is not a valid floating point value" + AtPath(APath));
  return *Value;
}

std::string TLoRaJSONValue::AsText() const
{
  return TextAt({});
}

std::int32_t TLoRaJSONValue::AsInteger() const
{
  return IntegerAt({});
}

double TLoRaJSONValue::AsFloat() const
{
  return FloatAt({});
}

std::string TLoRaJSONValue::GetText(std::string_view APath) const
{
  return GetValue(APath).TextAt(APath);
}

std::int32_t TLoRaJSONValue::GetInteger(std::string_view APath) const
{
  return GetValue(APath).IntegerAt(APath);
}

double TLoRaJSONValue::GetFloat(std::string_view APath) const
{
  return GetValue(APath).FloatAt(APath);
}
