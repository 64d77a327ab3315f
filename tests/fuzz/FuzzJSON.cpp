// libFuzzer target for the tool's JSON reader, which reads whatever arrives
// from the network: it must never crash, and it must agree with nlohmann-json
// on every input: the same accept or reject, and the same values, above all
// at the paths the uplink decoding reads. The decoding itself runs on every
// accepted document as well.
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.JSON.h"
#include "QVR.LoRa.Uplink.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace
{

[[noreturn]] void Differ(const std::string& APath, const char* AWhat)
{
  std::fprintf(stderr, "JSON readers differ at \"%s\": %s\n", APath.c_str(), AWhat);
  std::abort();
}

void Expect(bool ACondition, const std::string& APath, const char* AWhat)
{
  if (!ACondition)
    Differ(APath, AWhat);
}

// The last member named AName: nlohmann keeps the last of duplicates, our
// reader's lookups give the first (checked separately).
std::optional<TLoRaJSONValue> LastMember(const TLoRaJSONValue& AObject, std::string_view AName)
{
  std::optional<TLoRaJSONValue> Result;
  for (int I = 0; I < AObject.Count(); ++I)
    if (AObject.Name(I) == AName)
      Result = AObject.Item(I);
  return Result;
}

void Compare(const TLoRaJSONValue& AOurs, const nlohmann::json& ATheirs, const std::string& APath, int ADepth)
{
  switch (AOurs.Kind())
  {
  case jkNull:
    Expect(ATheirs.is_null(), APath, "null");
    return;
  case jkFalse:
  case jkTrue:
    Expect(ATheirs.is_boolean() && ATheirs.get<bool>() == (AOurs.Kind() == jkTrue), APath, "boolean");
    return;
  case jkString:
    Expect(ATheirs.is_string() && ATheirs.get_ref<const std::string&>() == AOurs.AsText(), APath, "string");
    return;
  case jkNumber:
  {
    Expect(ATheirs.is_number(), APath, "number");
    Expect(AOurs.AsFloat() == ATheirs.get<double>(), APath, "number's value");
    // Read as an integer only what is one, and then the same one.
    std::optional<std::int32_t> Integer;
    try
    {
      Integer = AOurs.AsInteger();
    }
    catch (const std::exception&)
    {
    }
    if (Integer)
      Expect(ATheirs.is_number_integer() && ATheirs.get<std::int64_t>() == *Integer, APath, "integer");
    else if (ATheirs.is_number_integer())
    {
      // nlohmann keeps a number without sign as unsigned.
      const bool Fits = ATheirs.is_number_unsigned()
                            ? ATheirs.get<std::uint64_t>() <= INT32_MAX
                            : ATheirs.get<std::int64_t>() >= INT32_MIN && ATheirs.get<std::int64_t>() <= INT32_MAX;
      Expect(!Fits, APath, "integer not read as one");
    }
    return;
  }
  case jkArray:
    Expect(ATheirs.is_array() && ATheirs.size() == static_cast<std::size_t>(AOurs.Count()), APath, "array");
    if (ADepth > 64)
      return;
    for (int I = 0; I < AOurs.Count(); ++I)
      Compare(AOurs.Item(I), ATheirs[static_cast<std::size_t>(I)], APath + "[" + std::to_string(I) + "]", ADepth + 1);
    return;
  case jkObject:
  {
    Expect(ATheirs.is_object(), APath, "object");
    std::size_t Distinct = 0;
    for (int I = 0; I < AOurs.Count(); ++I)
    {
      const std::string Name(AOurs.Name(I));
      const std::optional<TLoRaJSONValue> First = AOurs.FindMember(Name);
      Expect(First.has_value(), APath + "." + Name, "member not found by name");
      bool Earlier = false;
      for (int J = 0; J < I && !Earlier; ++J)
        Earlier = AOurs.Name(J) == Name;
      if (Earlier)
        continue;
      ++Distinct;
      // The first of duplicates, as the lookups promise.
      Expect(First->Kind() == AOurs.Item(I).Kind(), APath + "." + Name, "first member");
      const auto Theirs = ATheirs.find(Name);
      Expect(Theirs != ATheirs.end(), APath + "." + Name, "member missing");
      if (ADepth <= 64)
        Compare(*LastMember(AOurs, Name), *Theirs, APath + "." + Name, ADepth + 1);
    }
    Expect(Distinct == ATheirs.size(), APath, "member count");
    return;
  }
  }
}

struct TStep
{
  const char* Name; // a member, or nullptr for the element at Index
  int Index;
};

// The uplink decoding's own lookups: the path as the decoding writes it, the
// same walked one step at a time, and nlohmann's value there.
void ComparePaths(const TLoRaJSONValue& ARoot, const nlohmann::json& ATheirs, bool ADuplicates)
{
  struct TPath
  {
    const char* Text;
    int StepCount;
    TStep Steps[3];
  };
  static const TPath Paths[] = {
      {"gw[0].date", 3, {{"gw", 0}, {nullptr, 0}, {"date", 0}}},
      {"gw[0].rssi", 3, {{"gw", 0}, {nullptr, 0}, {"rssi", 0}}},
      {"gw[0].snr", 3, {{"gw", 0}, {nullptr, 0}, {"snr", 0}}},
      {"gw[1].gwid", 3, {{"gw", 0}, {nullptr, 1}, {"gwid", 0}}},
      {"mod.fq", 2, {{"mod", 0}, {"fq", 0}}},
      {"mod.cnt", 2, {{"mod", 0}, {"cnt", 0}}},
      {"mod.data", 2, {{"mod", 0}, {"data", 0}}},
      {"mod.devEUI", 2, {{"mod", 0}, {"devEUI", 0}}},
      {"mod.port", 2, {{"mod", 0}, {"port", 0}}},
  };
  for (const TPath& Path : Paths)
  {
    const std::optional<TLoRaJSONValue> Found = ARoot.FindValue(Path.Text);
    std::optional<TLoRaJSONValue> Walked = ARoot;
    const nlohmann::json* Theirs = &ATheirs;
    for (int I = 0; I < Path.StepCount; ++I)
    {
      const TStep& Step = Path.Steps[I];
      if (Walked)
        Walked = Step.Name ? Walked->FindMember(Step.Name) : Walked->FindElement(Step.Index);
      if (Theirs && Step.Name)
        Theirs = Theirs->is_object() && Theirs->contains(Step.Name) ? &(*Theirs)[Step.Name] : nullptr;
      else if (Theirs)
        Theirs = Theirs->is_array() && Theirs->size() > static_cast<std::size_t>(Step.Index)
                     ? &(*Theirs)[static_cast<std::size_t>(Step.Index)]
                     : nullptr;
    }
    Expect(Found.has_value() == Walked.has_value(), Path.Text, "path lookup and walk differ");
    if (Found)
    {
      // Only a scalar reads as text; a container is compared by its size here
      // and item by item against nlohmann's below.
      const bool Container = Found->Kind() == jkObject || Found->Kind() == jkArray;
      Expect(Found->Kind() == Walked->Kind() &&
                 (Container ? Found->Count() == Walked->Count() : Found->AsText() == Walked->AsText()),
             Path.Text, "path lookup and walk found different values");
    }
    if (ADuplicates)
      continue;
    Expect(Found.has_value() == (Theirs != nullptr), Path.Text, "found by one reader only");
    if (Found)
      Compare(*Found, *Theirs, Path.Text, 0);
  }
}

bool HasDuplicateNames(const TLoRaJSONValue& AValue, int ADepth)
{
  if (ADepth > 64)
    return false;
  for (int I = 0; I < AValue.Count(); ++I)
  {
    for (int J = 0; J < I && AValue.Kind() == jkObject; ++J)
      if (AValue.Name(J) == AValue.Name(I))
        return true;
    if (HasDuplicateNames(AValue.Item(I), ADepth + 1))
      return true;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  TLoRaJSONDocument Document;
  const bool Ours = Document.Parse(Text);
  // nlohmann takes a NUL byte for the end of its input and ignores what
  // follows; JSON has no place for one, inside strings or out.
  if (Text.find('\0') != std::string_view::npos)
  {
    Expect(!Ours, "", "NUL byte accepted");
    return 0;
  }
  const nlohmann::json Theirs = nlohmann::json::parse(Text.begin(), Text.end(), nullptr, false);
  Expect(Ours == !Theirs.is_discarded(), "", Ours ? "accepted by our reader only" : "accepted by nlohmann only");
  if (!Ours)
    return 0;
  Compare(Document.Root(), Theirs, "", 0);
  ComparePaths(Document.Root(), Theirs, HasDuplicateNames(Document.Root(), 0));

  TLoRaGrid Grid;
  try
  {
    rxToSg(Grid, Text);
  }
  catch (const std::exception&)
  {
    // Malformed uplinks are reported by raising; only a crash is a fault.
  }
  return 0;
}
