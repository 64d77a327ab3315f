/*
 * Runs a user's JavaScript payload formatter in a Qt script engine and turns what it returns into
 * C++ results. The constructor evaluates the source once and looks up its functions; DecodeUplink,
 * DecodeDownlink and EncodeDownlink then build an input object, call the function and read errors,
 * warnings and data from the returned object. Script code runs between Arm and Disarm of a
 * TWatchdog, whose thread interrupts the engine when the time or memory limit is passed. A script
 * that fails to load makes the constructor throw, while a failed call is reported in the result's
 * Errors. Engine, watchdog and function values live together in TState.
 */
#include "QVR.LoRa.JSFormatter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJSEngine>
#include <QJSValue>
#include <QJSValueIterator>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace
{

// The engine refuses to start without an application object. Never
// destroyed: Qt's own globals may outlive any static of ours.
void EnsureApplication()
{
  if (QCoreApplication::instance() != nullptr)
    return;
  // Static because QCoreApplication keeps a reference to the count and the pointer to the
  // arguments for its whole life.
  static int Argc = 1;
  static char Name[] = "lora-formatter";
  static char* Argv[] = {Name, nullptr};
  new QCoreApplication(Argc, Argv);
}

// The resident memory of the whole process: the second field of statm is a page count, hence the
// page size. Gives 0 when it cannot be read, which the watchdog takes as "unknown" and not as a
// limit passed.
std::size_t ResidentBytes()
{
  std::FILE* File = std::fopen("/proc/self/statm", "r");
  if (File == nullptr)
    return 0;
  unsigned long long Total = 0, Resident = 0;
  const int Read = std::fscanf(File, "%llu %llu", &Total, &Resident);
  std::fclose(File);
  return Read == 2 ? static_cast<std::size_t>(Resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

enum TStopReason
{
  srNone,
  srTime,
  srMemory
};

// One thread per engine that interrupts a call past its limits. Arming and
// disarming take a lock but wake the thread only when it sleeps idle, so a
// stream of short calls costs no system call each.
class TWatchdog
{
public:
  TWatchdog(QJSEngine& AEngine, TLoRaScriptLimits ALimits)
      : FEngine(AEngine), FLimits(ALimits), FThread([this] { Run(); })
  {
  }

  ~TWatchdog()
  {
    {
      // Set under the lock, so that the thread cannot miss it between its test of FStop and its
      // wait.
      std::lock_guard Lock(FLock);
      FStop = true;
    }
    FWake.notify_one();
    FThread.join();
  }

  void Arm()
  {
    bool Wake;
    {
      std::lock_guard Lock(FLock);
      FActive = true;
      // The number tells the thread that a new call has begun even when one call ended and the
      // next started within a single wait of its own.
      ++FCall;
      FDeadline = std::chrono::steady_clock::now() + FLimits.TimeLimit;
      FReason = srNone;
      // FIdle is true just while the thread sleeps without a timeout. Otherwise it wakes by itself
      // within about 2 ms and sees the new call then.
      Wake = FIdle;
    }
    if (Wake)
      FWake.notify_one();
  }

  // Why the call was interrupted, if it was. Clears the engine's interrupt.
  TStopReason Disarm()
  {
    TStopReason Reason;
    {
      std::lock_guard Lock(FLock);
      FActive = false;
      Reason = FReason;
    }
    // Needs no lock: with FActive false the thread does not interrupt again before the next Arm.
    // Left set, the interrupt would stop the next call at once.
    if (Reason != srNone)
      FEngine.setInterrupted(false);
    return Reason;
  }

  const TLoRaScriptLimits& Limits() const { return FLimits; }

private:
  // Holds FLock except while waiting, so Arm and Disarm get in only during a wait. It sleeps
  // without timeout while no call runs or the current one has already been stopped, and otherwise
  // looks at the call every 2 ms.
  void Run()
  {
    std::unique_lock Lock(FLock);
    std::uint64_t Seen = 0;
    std::size_t Baseline = 0;
    while (!FStop)
    {
      if (!FActive || FReason != srNone)
      {
        FIdle = true;
        FWake.wait(Lock);
        FIdle = false;
        continue;
      }
      FWake.wait_for(Lock, std::chrono::milliseconds(2));
      // The call may have ended while the lock was released, so the state is tested again before
      // anything is measured.
      if (FStop || !FActive || FReason != srNone)
        continue;
      if (Seen != FCall)
      {
        // The first look at a call: its memory is measured from here.
        Seen = FCall;
        Baseline = ResidentBytes();
      }
      // Time is tested first, which spares reading the memory once the deadline has passed. A
      // Baseline of 0 means the memory could not be read, and the memory limit is then not applied
      // to this call.
      if (std::chrono::steady_clock::now() >= FDeadline)
        FReason = srTime;
      else if (const std::size_t Now = ResidentBytes(); Baseline != 0 && Now > Baseline + FLimits.MemoryLimit)
        FReason = srMemory;
      // Done under the same lock as setting FReason: Disarm sees either both the reason and the
      // interrupt or neither, so a late interrupt cannot hit the following call.
      if (FReason != srNone)
        FEngine.setInterrupted(true);
    }
  }

  QJSEngine& FEngine;
  TLoRaScriptLimits FLimits;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  bool FActive = false;
  bool FIdle = false;
  std::uint64_t FCall = 0;
  std::chrono::steady_clock::time_point FDeadline;
  TStopReason FReason = srNone;
  // Declared last so that the lock, the condition and the flags exist before the thread starts
  // using them.
  std::thread FThread;
};

// Appends the text as a JSON string. Bytes from 0x80 up pass through unchanged, as JSON may hold
// UTF-8 directly.
void AppendQuoted(std::string& AOut, const QString& AText)
{
  const QByteArray Utf8 = AText.toUtf8();
  AOut += '"';
  for (const char C : Utf8)
  {
    switch (C)
    {
    case '"':
      AOut += "\\\"";
      break;
    case '\\':
      AOut += "\\\\";
      break;
    case '\n':
      AOut += "\\n";
      break;
    case '\r':
      AOut += "\\r";
      break;
    case '\t':
      AOut += "\\t";
      break;
    default:
      // The cast matters where char is signed: the bytes of "é" would be negative there and be
      // taken for control characters.
      if (static_cast<unsigned char>(C) < 0x20)
      {
        char Escape[8];
        std::snprintf(Escape, sizeof Escape, "\\u%04x", static_cast<unsigned>(C));
        AOut += Escape;
      }
      else
        AOut += C;
    }
  }
  AOut += '"';
}

// JavaScript's own text of a number (what String(x) gives), "null" for the
// values JSON cannot hold.
std::string NumberText(const QJSValue& AValue)
{
  const double Number = AValue.toNumber();
  if (!std::isfinite(Number))
    return "null";
  // Whole numbers of this size are exact in a double and fit long long, so 21.0 gives "21" without
  // asking the engine; 21.5 goes on to the engine's own text.
  if (Number == std::trunc(Number) && std::fabs(Number) < 1e15)
    return std::to_string(static_cast<long long>(Number));
  return AValue.toString().toStdString();
}

bool IsPlainObject(const QJSValue& AValue)
{
  return AValue.isObject() && !AValue.isArray() && !AValue.isCallable() && !AValue.isNull() && !AValue.isDate();
}

// As Date.prototype.toJSON: ISO 8601 in UTC with milliseconds.
QString DateText(const QJSValue& AValue)
{
  return AValue.toDateTime().toUTC().toString(Qt::ISODateWithMs);
}

// As JSON.stringify: functions and undefined members are left out. Deep or
// cyclic structures stop at a depth limit instead of overflowing the stack.
void AppendJson(std::string& AOut, const QJSValue& AValue, int ADepth)
{
  // Callers start at depth 0 and add one per level, so an object that contains itself ends in
  // "null" at depth 33.
  if (ADepth > 32)
  {
    AOut += "null";
    return;
  }
  if (AValue.isBool())
    AOut += AValue.toBool() ? "true" : "false";
  else if (AValue.isNumber())
    AOut += NumberText(AValue);
  else if (AValue.isString())
    AppendQuoted(AOut, AValue.toString());
  else if (AValue.isDate())
    AppendQuoted(AOut, DateText(AValue));
  else if (AValue.isArray())
  {
    AOut += '[';
    const int Length = AValue.property(QStringLiteral("length")).toInt();
    for (int I = 0; I < Length; ++I)
    {
      if (I > 0)
        AOut += ',';
      const QJSValue Item = AValue.property(static_cast<quint32>(I));
      // An array keeps its positions, so what an object would leave out becomes null here: [1,
      // undefined, 2] gives [1,null,2].
      if (Item.isUndefined() || Item.isCallable())
        AOut += "null";
      else
        AppendJson(AOut, Item, ADepth + 1);
    }
    AOut += ']';
  }
  else if (IsPlainObject(AValue))
  {
    AOut += '{';
    bool First = true;
    QJSValueIterator Member(AValue);
    while (Member.hasNext())
    {
      Member.next();
      const QJSValue Item = Member.value();
      if (Item.isUndefined() || Item.isCallable())
        continue;
      if (!First)
        AOut += ',';
      // Cleared only after a member has passed the test above, so a left-out first member leaves
      // no leading comma.
      First = false;
      AppendQuoted(AOut, Member.name());
      AOut += ':';
      AppendJson(AOut, Item, ADepth + 1);
    }
    AOut += '}';
  }
  else
    AOut += "null";
}

// Lists the data as name and text pairs, with nested objects joined by dots: {a: {b: 1}, c: [1,
// 2]} gives "a.b" = "1" and "c" = "[1,2]". Texts are taken bare, without JSON quotes. An empty
// nested object yields no field.
void Flatten(std::vector<std::pair<std::string, std::string>>& AFields, const std::string& APrefix,
             const QJSValue& AObject, int ADepth)
{
  QJSValueIterator Member(AObject);
  while (Member.hasNext())
  {
    Member.next();
    const QJSValue Item = Member.value();
    if (Item.isUndefined() || Item.isCallable())
      continue;
    std::string Name = APrefix + Member.name().toStdString();
    // From depth 8 on, a nested object becomes one field of JSON text instead of further names,
    // which also bounds the recursion for cyclic data.
    if (IsPlainObject(Item) && ADepth < 8)
      Flatten(AFields, Name + ".", Item, ADepth + 1);
    else if (Item.isString())
      AFields.emplace_back(std::move(Name), Item.toString().toStdString());
    else if (Item.isNumber())
      AFields.emplace_back(std::move(Name), NumberText(Item));
    else if (Item.isDate())
      AFields.emplace_back(std::move(Name), DateText(Item).toStdString());
    else
    {
      std::string Json;
      AppendJson(Json, Item, ADepth + 1);
      AFields.emplace_back(std::move(Name), std::move(Json));
    }
  }
}

// An array of texts, or one text, as the script's warnings or errors.
void ReadMessages(const QJSValue& AValue, std::vector<std::string>& AInto)
{
  if (AValue.isArray())
  {
    const int Length = AValue.property(QStringLiteral("length")).toInt();
    for (int I = 0; I < Length; ++I)
      AInto.push_back(AValue.property(static_cast<quint32>(I)).toString().toStdString());
  }
  else if (AValue.isString())
    AInto.push_back(AValue.toString().toStdString());
}

std::string ErrorText(const QJSValue& AError)
{
  std::string Text = AError.toString().toStdString();
  const QJSValue Line = AError.property(QStringLiteral("lineNumber"));
  if (Line.isNumber() && Line.toInt() > 0)
    Text += " (line " + std::to_string(Line.toInt()) + ")";
  return Text;
}

// What a script finds besides the language's own objects: a console whose
// output goes nowhere, so that a formatter written with logging still runs.
constexpr const char* Prelude = "var console = { log: function () {}, info: function () {}, warn: function () {}, "
                                "error: function () {}, debug: function () {} };";

} // namespace

// The order of the members matters: they are destroyed in reverse, so the script values go first,
// then the watchdog joins its thread, and the engine that thread refers to goes last.
struct TLoRaJSFormatter::TState
{
  std::string Name;
  QJSEngine Engine;
  std::unique_ptr<TWatchdog> Watchdog;
  QJSValue DecodeUplink, DecodeDownlink, EncodeDownlink, JsonParse;
  const QString Bytes = QStringLiteral("bytes");
  const QString FPort = QStringLiteral("fPort");
  const QString Data = QStringLiteral("data");
  const QString Errors = QStringLiteral("errors");
  const QString Warnings = QStringLiteral("warnings");

  // Runs AFunction under the watchdog; an error value when it threw or was
  // interrupted, with the reason in AWhy.
  QJSValue Call(QJSValue& AFunction, const QJSValueList& AArguments, const char* AWhat, std::string& AWhy)
  {
    // Arm and Disarm must enclose the call closely; time spent between them counts against the
    // script's limit.
    Watchdog->Arm();
    QJSValue Result = AFunction.call(AArguments);
    const TStopReason Reason = Watchdog->Disarm();
    // A call that finished without an error counts as good even if a limit was passed just as it
    // ended. AWhy then stays untouched, and callers test it for emptiness to tell success from
    // failure.
    if (!Result.isError())
      return Result;
    if (Reason == srTime)
      AWhy = std::string(AWhat) + " did not finish within " + std::to_string(Watchdog->Limits().TimeLimit.count()) +
             " ms and was stopped";
    else if (Reason == srMemory)
    {
      // Shifting by 20 turns bytes into units of 1048576: a limit of 67108864 is reported as 64
      // MB.
      AWhy = std::string(AWhat) + " used more than " + std::to_string(Watchdog->Limits().MemoryLimit >> 20) +
             " MB of memory and was stopped";
      // Frees what the stopped script no longer reaches, since the engine stays in use for later
      // calls.
      Engine.collectGarbage();
    }
    else
      AWhy = ErrorText(Result);
    return Result;
  }

  // The argument the decode functions receive: {bytes: [...], fPort: n}, with the bytes as an
  // ordinary array of numbers from 0 to 255.
  QJSValue Input(std::span<const std::uint8_t> ABytes, int AFPort)
  {
    QJSValue Array = Engine.newArray(static_cast<uint>(ABytes.size()));
    for (std::size_t I = 0; I < ABytes.size(); ++I)
      Array.setProperty(static_cast<quint32>(I), static_cast<int>(ABytes[I]));
    QJSValue Result = Engine.newObject();
    Result.setProperty(Bytes, Array);
    Result.setProperty(FPort, AFPort);
    return Result;
  }

  TLoRaDecoded Decode(QJSValue& AFunction, const char* AWhat, std::span<const std::uint8_t> ABytes, int AFPort)
  {
    TLoRaDecoded Decoded;
    // Reached for decodeDownlink, which a formatter may lack; the constructor has already insisted
    // on decodeUplink.
    if (!AFunction.isCallable())
    {
      Decoded.Errors.push_back(Name + " has no " + AWhat + " function");
      return Decoded;
    }
    std::string Why;
    const QJSValue Result = Call(AFunction, {Input(ABytes, AFPort)}, AWhat, Why);
    if (!Why.empty())
    {
      Decoded.Errors.push_back(std::move(Why));
      return Decoded;
    }
    if (!IsPlainObject(Result))
    {
      Decoded.Errors.push_back(std::string(AWhat) + " returned no object");
      return Decoded;
    }
    // Read before the data, because a missing data object is reported below only when the script
    // gave no error of its own. Errors and data can both be present in the result.
    ReadMessages(Result.property(Errors), Decoded.Errors);
    ReadMessages(Result.property(Warnings), Decoded.Warnings);
    // this-> is needed: the plain name would mean the local variable being declared.
    const QJSValue Data = Result.property(this->Data);
    if (IsPlainObject(Data))
    {
      AppendJson(Decoded.DataJson, Data, 0);
      Flatten(Decoded.Fields, {}, Data, 0);
    }
    else if (Decoded.Errors.empty())
      Decoded.Errors.push_back(std::string(AWhat) + " returned no data object");
    return Decoded;
  }
};

TLoRaJSFormatter::TLoRaJSFormatter(const std::string& ASource, const std::string& AName, TLoRaScriptLimits ALimits)
{
  // Must come before TState, whose engine is built with it.
  EnsureApplication();
  FState = std::make_unique<TState>();
  FState->Name = AName;
  // No installExtensions: the Qt object, console and gc() stay out.
  FState->Watchdog = std::make_unique<TWatchdog>(FState->Engine, ALimits);
  QJSValue Global = FState->Engine.globalObject();
  FState->Engine.evaluate(QString::fromUtf8(Prelude));
  // Taken before the formatter's source runs, so a script that replaces JSON does not change how
  // EncodeDownlink parses its data.
  FState->JsonParse = Global.property(QStringLiteral("JSON")).property(QStringLiteral("parse"));

  // The top level is script code too, and an endless loop there would hang the constructor, so it
  // runs under the same limits as a call.
  FState->Watchdog->Arm();
  const QJSValue Loaded = FState->Engine.evaluate(QString::fromStdString(ASource), QString::fromStdString(AName));
  const TStopReason Reason = FState->Watchdog->Disarm();
  if (Loaded.isError())
  {
    if (Reason == srTime)
      throw std::runtime_error("formatter " + AName + ": its top level did not finish within " +
                               std::to_string(ALimits.TimeLimit.count()) + " ms");
    if (Reason == srMemory)
      throw std::runtime_error("formatter " + AName + ": its top level used too much memory");
    throw std::runtime_error("formatter " + AName + ": " + ErrorText(Loaded));
  }
  // Looked up once, after loading; a script that later assigns a new function to one of these
  // names keeps being called through the old one.
  FState->DecodeUplink = Global.property(QStringLiteral("decodeUplink"));
  FState->DecodeDownlink = Global.property(QStringLiteral("decodeDownlink"));
  FState->EncodeDownlink = Global.property(QStringLiteral("encodeDownlink"));
  if (!FState->DecodeUplink.isCallable())
    throw std::runtime_error("formatter " + AName + ": defines no decodeUplink function");
}

// Defaulted here, where TState is a complete type and can be destroyed.
TLoRaJSFormatter::~TLoRaJSFormatter() = default;

TLoRaDecoded TLoRaJSFormatter::DecodeUplink(std::span<const std::uint8_t> ABytes, int AFPort)
{
  return FState->Decode(FState->DecodeUplink, "decodeUplink", ABytes, AFPort);
}

TLoRaDecoded TLoRaJSFormatter::DecodeDownlink(std::span<const std::uint8_t> ABytes, int AFPort)
{
  return FState->Decode(FState->DecodeDownlink, "decodeDownlink", ABytes, AFPort);
}

bool TLoRaJSFormatter::HasEncodeDownlink() const
{
  return FState->EncodeDownlink.isCallable();
}

// Two guarded calls in a row: JSON.parse turns the text into a script value, then the script's
// function gets {data: ..., fPort: ...}, with fPort left out when none is given. Each call has the
// full time limit to itself.
TLoRaEncoded TLoRaJSFormatter::EncodeDownlink(std::string_view ADataJson, std::optional<int> AFPort)
{
  TLoRaEncoded Encoded;
  if (!HasEncodeDownlink())
  {
    Encoded.Errors.push_back(FState->Name + " has no encodeDownlink function");
    return Encoded;
  }
  std::string Why;
  const QJSValue Data = FState->Call(
      FState->JsonParse, {QJSValue(QString::fromUtf8(ADataJson.data(), static_cast<qsizetype>(ADataJson.size())))},
      "JSON.parse", Why);
  if (!Why.empty())
  {
    Encoded.Errors.push_back("the data is not JSON: " + Why);
    return Encoded;
  }
  QJSValue Input = FState->Engine.newObject();
  Input.setProperty(FState->Data, Data);
  if (AFPort)
    Input.setProperty(FState->FPort, *AFPort);
  // Why is still empty here, because a parse failure has returned above.
  const QJSValue Result = FState->Call(FState->EncodeDownlink, {Input}, "encodeDownlink", Why);
  if (!Why.empty())
  {
    Encoded.Errors.push_back(std::move(Why));
    return Encoded;
  }
  if (!IsPlainObject(Result))
  {
    Encoded.Errors.push_back("encodeDownlink returned no object");
    return Encoded;
  }
  ReadMessages(Result.property(FState->Errors), Encoded.Errors);
  ReadMessages(Result.property(FState->Warnings), Encoded.Warnings);
  const QJSValue Port = Result.property(FState->FPort);
  // A port that is missing or not a number leaves FPort as the result was created.
  if (Port.isNumber())
    Encoded.FPort = Port.toInt();
  const QJSValue Bytes = Result.property(FState->Bytes);
  if (!Bytes.isArray())
  {
    if (Encoded.Errors.empty())
      Encoded.Errors.push_back("encodeDownlink returned no bytes array");
    return Encoded;
  }
  const int Length = Bytes.property(QStringLiteral("length")).toInt();
  for (int I = 0; I < Length; ++I)
  {
    const QJSValue Byte = Bytes.property(static_cast<quint32>(I));
    const double Value = Byte.toNumber();
    // The type is tested as well as the value, since toNumber would turn the text "12" into 12. So
    // "12", 1.5, -1, 256 and NaN are all refused.
    if (!Byte.isNumber() || Value != std::trunc(Value) || Value < 0 || Value > 255)
    {
      Encoded.Errors.push_back("encodeDownlink returned " + Byte.toString().toStdString() + " at index " +
                               std::to_string(I) + ", not a byte");
      // One bad item drops the bytes gathered before it, so the caller does not get a cut-off
      // payload; warnings and port remain.
      Encoded.Bytes.clear();
      return Encoded;
    }
    Encoded.Bytes.push_back(static_cast<std::uint8_t>(Value));
  }
  return Encoded;
}

TLoRaFormatterFactory TLoRaJSFormatter::Factory(TLoRaScriptLimits ALimits)
{
  // The limits are captured by value because the returned function outlives this call. Errors in a
  // script's source come out of it as the constructor's exceptions.
  return [ALimits](const std::string& ASource, const std::string& AName) -> std::unique_ptr<TLoRaPayloadFormatter>
  { return std::make_unique<TLoRaJSFormatter>(ASource, AName, ALimits); };
}
