/*
 * Runs small JavaScript device scripts through the LoRa formatters and compares the outcome with
 * exact expected text. Payloads written as hex become bytes, go with a port to a script's
 * decodeUplink or encodeDownlink, and come back as a result holding either data or messages. The
 * first tests drive TLoRaJSFormatter directly, covering results, load failures, isolation and the
 * time and memory limits. The fixture tests drive TLoRaFormatterSet, which chooses a script file
 * by device and reloads it when it changes. Script failures while decoding or encoding are
 * expected inside the result, whereas a script that cannot load makes the constructor throw.
 */
#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.JSFormatter.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace
{

// Copies the whole file through its stream buffer, so line breaks and blanks arrive unchanged. A
// file that does not open gives an empty text here without a failure, and the tests that use the
// demo script then fail instead.
std::string DemoSource()
{
  std::ifstream File(QVR_DEMO_FORMATTER);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Uses a non-fatal check because the function returns a value, which a fatal assertion does not
// allow. Bad hex marks the test as failed and continues with no bytes; "0835" gives 0x08, 0x35.
std::vector<std::uint8_t> Bytes(std::string_view AHex)
{
  const auto Parsed = TLoRaFormatterSet::ParseHex(AHex);
  EXPECT_TRUE(Parsed) << AHex;
  return Parsed.value_or(std::vector<std::uint8_t>{});
}

// No texts give "", which is how the tests state that there were no errors. Two texts "a" and "b"
// give "a | b", so an unexpected extra message shows up in the comparison.
std::string Joined(const std::vector<std::string>& ATexts)
{
  std::string Result;
  for (const std::string& Text : ATexts)
    Result += (Result.empty() ? "" : " | ") + Text;
  return Result;
}

// Read once during static initialisation, before the tests run, and shared by the tests that need
// the demo script.
const std::string Demo = DemoSource();

// Gives each port its own layout, to show that the port reaches the script. With "6509" on port 2,
// 0x65 is 101 and halves to 50.5, and 0x09 gives 9 sats inside a nested object.
const char* const PortDispatch = R"(
function decodeUplink(input) {
  switch (input.fPort) {
  case 1: return { data: { kind: "status", ok: input.bytes[0] === 1 } };
  case 2: return { data: { kind: "position", lat: input.bytes[0] / 2, fix: { sats: input.bytes[1] } } };
  default: return { errors: ["no layout for port " + input.fPort] };
  }
})";

struct TDecodeCase
{
  const char* Name;
  // Owns its text, because Demo is a std::string while other rows pass literals; the remaining
  // columns point at literals.
  std::string Script;
  const char* Hex;
  int FPort;
  // Compact JSON of the data; empty when none is expected.
  const char* DataJson;
  // key=value text of the fields, then the errors and warnings.
  const char* Compact;
};

} // namespace

TEST(FormatterTest, DecodesUplinksAsTheScriptSays)
{
  // The demo rows read the payload as 16-bit words, high byte first: 0x0835 is 2101 and gives
  // 21.01, 0x0d7a is 3450 and gives 3.45. The words are signed where needed, so 0xff38 is -200 and
  // gives -2. Whole results carry no decimals, as JavaScript prints them. Later rows fix the
  // result rules: nested names are joined with a dot, functions and undefined members are dropped
  // while null stays, and data may come together with errors.
  const TDecodeCase Cases[] = {
      {"demo, four words", Demo, "0835186c0d7a0001", 5,
       R"({"temperature":21.01,"humidity":62.52,"batteryV":3.45,"counter":1})",
       "temperature=21.01 humidity=62.52 batteryV=3.45 counter=1"},
      {"demo, one word below zero", Demo, "ff38", 7, R"({"temperature":-2})", "temperature=-2"},
      {"demo, low battery warns", Demo, "0835186c0bb8", 7, R"({"temperature":21.01,"humidity":62.52,"batteryV":3})",
       "temperature=21.01 humidity=62.52 batteryV=3 warning: battery low"},
      {"demo, odd length", Demo, "083518", 5, "", "error: expected 2, 4, 6 or 8 bytes, got 3"},
      {"demo, port 0", Demo, "0835", 0, "", "error: port 0 carries MAC commands, no application data"},
      {"port 1 layout", PortDispatch, "01", 1, R"({"kind":"status","ok":true})", "kind=status ok=true"},
      {"port 2 layout, nested", PortDispatch, "6509", 2, R"({"kind":"position","lat":50.5,"fix":{"sats":9}})",
       "kind=position lat=50.5 fix.sats=9"},
      {"port without layout", PortDispatch, "01", 3, "", "error: no layout for port 3"},
      {"throws", "function decodeUplink(input) {\n throw new Error('bad frame'); }", "00", 1, "",
       "error: Error: bad frame (line 2)"},
      {"type error", "function decodeUplink(input) { return { data: { x: input.nothing.there } }; }", "00", 1, "",
       "error: TypeError: Cannot read property 'there' of undefined (line 1)"},
      {"errors beside data", "function decodeUplink(i) { return { data: { a: 1 }, errors: ['bad header'] }; }", "00", 1,
       R"({"a":1})", "a=1 error: bad header"},
      {"errors only", "function decodeUplink(i) { return { errors: ['unknown frame', 'too short'] }; }", "00", 1, "",
       "error: unknown frame error: too short"},
      {"not an object", "function decodeUplink(i) { return 42; }", "00", 1, "",
       "error: decodeUplink returned no object"},
      {"no data", "function decodeUplink(i) { return { warnings: [] }; }", "00", 1, "",
       "error: decodeUplink returned no data object"},
      {"texts, arrays, null and functions", R"(function decodeUplink(i) {
         return { data: { s: "a \"b\"\n", list: [1, "x", null], n: null, f: function () {}, u: undefined } }; })",
       "", 1, R"({"s":"a \"b\"\n","list":[1,"x",null],"n":null})", "s=a \"b\"\n list=[1,\"x\",null] n=null"},
      {"dates as ISO text",
       "function decodeUplink(i) { return { data: { at: new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)) } }; }", "", 1,
       R"({"at":"2026-01-02T03:04:05.006Z"})", "at=2026-01-02T03:04:05.006Z"},
      {"console output goes nowhere",
       "function decodeUplink(i) { console.log('x'); return { data: { n: i.bytes.length } }; }", "0102", 1,
       R"({"n":2})", "n=2"},
  };
  for (const TDecodeCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // A new formatter for each row keeps script globals and earlier failures from reaching the
    // next row.
    TLoRaJSFormatter Formatter(Case.Script, "case.js");
    const TLoRaDecoded Decoded = Formatter.DecodeUplink(Bytes(Case.Hex), Case.FPort);
    // The two forms are checked separately because a row can have messages without data: DataJson
    // is then empty while the compact text holds the errors.
    EXPECT_EQ(Decoded.DataJson, Case.DataJson);
    EXPECT_EQ(Decoded.CompactText(), Case.Compact);
  }
}

TEST(FormatterTest, ScriptsThatDoNotLoadAreRefusedWithTheReason)
{
  // Each reason is a fragment, not the full message, so the wording that the script engine adds
  // around it may differ.
  const struct
  {
    const char* Name;
    const char* Script;
    const char* Reason;
  } Cases[] = {
      {"syntax error", "function decodeUplink(input) { return {", "SyntaxError"},
      {"no decodeUplink", "function decode(input) { return {}; }", "defines no decodeUplink function"},
      {"throws at load", "throw new Error('no');", "Error: no"},
      {"module import", "import fs from 'fs'; function decodeUplink(i) {}", "SyntaxError"},
      {"endless top level", "for (;;) {} function decodeUplink(i) {}", "did not finish within"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    try
    {
      // Loading happens in the constructor, so the time limit must cover top-level code too.
      // Without it the endless loop row would hang here before decodeUplink is ever called.
      TLoRaJSFormatter Formatter(Case.Script, "broken.js", {std::chrono::milliseconds(200)});
      // Reached only when the constructor returns, which means that a broken script was accepted.
      ADD_FAILURE() << "loaded";
    }
    catch (const std::runtime_error& E)
    {
      // The message has to name the script as well as the reason, since a user with several script
      // files must know which one failed.
      EXPECT_NE(std::string(E.what()).find("broken.js"), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(Case.Reason), std::string::npos) << E.what();
    }
  }
}

// The script sees the language's own objects and the silent console: nothing
// that reads a file, opens a connection, starts a process or loads code.
TEST(FormatterTest, ScriptsCannotReachOutside)
{
  // Each body becomes an inner function whose return value is stored as data.got. An attempt that
  // succeeds therefore shows up as data instead of passing unnoticed.
  const struct
  {
    const char* Name;
    const char* Body;
  } Attempts[] = {
      {"XMLHttpRequest", "var r = new XMLHttpRequest(); r.open('GET', 'file:///etc/hostname', false); r.send();"
                         "return r.responseText;"},
      {"Qt.include", "Qt.include('/etc/hostname'); return 'included';"},
      {"require", "return require('fs').readFileSync('/etc/hostname');"},
      {"fetch", "return fetch('http://127.0.0.1:1/');"},
      {"dynamic import", "return eval(\"import('file:///etc/hostname')\");"},
      {"process", "return process.env.HOME;"},
      {"Qt.createQmlObject", "return Qt.createQmlObject('import QtQuick 2.0; Item {}', null);"},
      {"WebSocket", "return new WebSocket('ws://127.0.0.1:1/');"},
      {"print", "print('x'); return 'printed';"},
  };
  for (const auto& Attempt : Attempts)
  {
    SCOPED_TRACE(Attempt.Name);
    TLoRaJSFormatter Formatter(std::string("function decodeUplink(input) { return { data: { got: (function () {") +
                                   Attempt.Body + "})() } }; }",
                               "outside.js");
    const TLoRaDecoded Decoded = Formatter.DecodeUplink({}, 1);
    EXPECT_FALSE(Decoded.HasData()) << Decoded.DataJson;
    // Fatal, because the next check reads the first error. It ends the whole test, so the
    // remaining attempts and the check of global names do not run after it.
    ASSERT_EQ(Decoded.Errors.size(), 1u);
    // A name that does not exist raises a ReferenceError; import inside eval may fail as a
    // SyntaxError while being parsed. Another kind of error, such as a failed connection, would
    // mean that the name was there.
    EXPECT_TRUE(Decoded.Errors[0].starts_with("ReferenceError") || Decoded.Errors[0].starts_with("SyntaxError"))
        << Decoded.Errors[0];
  }

  // A plain function call outside strict mode has the global object as this, and
  // getOwnPropertyNames also lists members that loops skip. Joining the names with blanks makes
  // them a single text field, which is split again below.
  TLoRaJSFormatter Globals("function decodeUplink(input) { return { data: { names: "
                           "Object.getOwnPropertyNames((function () { return this; })()).sort().join(' ') } }; }",
                           "globals.js");
  const TLoRaDecoded Decoded = Globals.DecodeUplink({}, 1);
  ASSERT_EQ(Decoded.Fields.size(), 1u) << Decoded.CompactText();
  std::istringstream Names(Decoded.Fields[0].second);
  // An allow list: a name the engine lacks is no failure, but a name outside the list is.
  // decodeUplink belongs here because the script's own top-level function becomes a global. After
  // an engine update, check what a new global can reach before adding it.
  const std::set<std::string> Language = {"Array",
                                          "ArrayBuffer",
                                          "Atomics",
                                          "Boolean",
                                          "DataView",
                                          "Date",
                                          "Error",
                                          "EvalError",
                                          "Float32Array",
                                          "Float64Array",
                                          "Function",
                                          "Infinity",
                                          "Int16Array",
                                          "Int32Array",
                                          "Int8Array",
                                          "JSON",
                                          "Map",
                                          "Math",
                                          "NaN",
                                          "Number",
                                          "Object",
                                          "Promise",
                                          "Proxy",
                                          "RangeError",
                                          "ReferenceError",
                                          "Reflect",
                                          "RegExp",
                                          "Set",
                                          "SharedArrayBuffer",
                                          "String",
                                          "Symbol",
                                          "SyntaxError",
                                          "TypeError",
                                          "URIError",
                                          "URL",
                                          "URLSearchParams",
                                          "Uint16Array",
                                          "Uint32Array",
                                          "Uint8Array",
                                          "Uint8ClampedArray",
                                          "WeakMap",
                                          "WeakSet",
                                          "console",
                                          "decodeURI",
                                          "decodeURIComponent",
                                          "decodeUplink",
                                          "encodeURI",
                                          "encodeURIComponent",
                                          "escape",
                                          "eval",
                                          "isFinite",
                                          "isNaN",
                                          "parseFloat",
                                          "parseInt",
                                          "undefined",
                                          "unescape"};
  std::string Name;
  while (Names >> Name)
    EXPECT_TRUE(Language.contains(Name)) << "the script can see " << Name;
}

TEST(FormatterTest, RunawayScriptIsStoppedAndTheFormatterGoesOn)
{
  // Loops only for port 1, so one formatter can be stopped and then asked for a normal result by
  // changing the port.
  TLoRaJSFormatter Formatter("function decodeUplink(input) {\n"
                             "  if (input.fPort === 1) for (;;) {}\n"
                             "  return { data: { port: input.fPort } }; }",
                             "loop.js", {std::chrono::milliseconds(100)});
  const auto Start = std::chrono::steady_clock::now();
  const TLoRaDecoded Stopped = Formatter.DecodeUplink({}, 1);
  // A bound against hanging, far above the limit: not a speed check.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
  EXPECT_EQ(Stopped.CompactText(), "error: decodeUplink did not finish within 100 ms and was stopped");

  // A stop must not leave the script engine interrupted. Stopping it a second time and decoding
  // again shows that recovery works repeatedly, not just once.
  EXPECT_EQ(Formatter.DecodeUplink({}, 2).CompactText(), "port=2");
  EXPECT_EQ(Formatter.DecodeUplink({}, 1).CompactText(),
            "error: decodeUplink did not finish within 100 ms and was stopped");
  EXPECT_EQ(Formatter.DecodeUplink({}, 3).CompactText(), "port=3");
}

// The arrays hang on a top-level variable, so garbage collection cannot free them and memory
// really grows. The limit of 32 << 20 is 33554432 bytes, reported as 32 MB.
TEST(FormatterTest, ScriptThatEatsMemoryIsStopped)
{
  // A long time limit, so that the memory bound is what stops it.
  TLoRaJSFormatter Formatter("var kept = [];\n"
                             "function decodeUplink(input) {\n"
                             "  if (input.fPort === 1) for (;;) kept.push(new Array(100000).fill(1.5));\n"
                             "  kept = []; return { data: { port: input.fPort } }; }",
                             "hog.js", {std::chrono::milliseconds(60000), std::size_t{32} << 20});
  const auto Start = std::chrono::steady_clock::now();
  const TLoRaDecoded Stopped = Formatter.DecodeUplink({}, 1);
  // Half of the 60 second time limit, so a run that was ended by the clock instead of the memory
  // bound fails here too.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30));
  EXPECT_EQ(Stopped.CompactText(), "error: decodeUplink used more than 32 MB of memory and was stopped");
  EXPECT_EQ(Formatter.DecodeUplink({}, 2).CompactText(), "port=2");
}

TEST(FormatterTest, DemoDownlinkRoundTrip)
{
  TLoRaJSFormatter Formatter(Demo, "demo-formatter.js");
  ASSERT_TRUE(Formatter.HasEncodeDownlink());
  // No port is given, so the one checked below comes from the script. 600 is 0x0258 and true
  // becomes 01, which makes 025801.
  const TLoRaEncoded Encoded = Formatter.EncodeDownlink(R"({"interval": 600, "led": true})", std::nullopt);
  EXPECT_EQ(Joined(Encoded.Errors), "");
  EXPECT_EQ(Encoded.Hex(), "025801");
  // Fatal, since the port is dereferenced on the following lines.
  ASSERT_TRUE(Encoded.FPort);
  EXPECT_EQ(*Encoded.FPort, 10);
  const TLoRaDecoded Back = Formatter.DecodeDownlink(Encoded.Bytes, *Encoded.FPort);
  EXPECT_EQ(Back.DataJson, R"({"interval":600,"led":true})");

  // Zero lies just below the accepted range; the script's own message has to arrive unchanged.
  EXPECT_EQ(Joined(Formatter.EncodeDownlink(R"({"interval": 0})", std::nullopt).Errors),
            "interval: expected whole seconds from 1 to 65535");
  // The unquoted key is valid in a JavaScript object but not in JSON. Only the start of the
  // message is compared, as the rest is the engine's wording.
  const TLoRaEncoded NotJson = Formatter.EncodeDownlink("{interval: 5", std::nullopt);
  EXPECT_TRUE(NotJson.Bytes.empty());
  ASSERT_EQ(NotJson.Errors.size(), 1u);
  EXPECT_TRUE(NotJson.Errors[0].starts_with("the data is not JSON: SyntaxError")) << NotJson.Errors[0];
}

TEST(FormatterTest, EncodedBytesMustBeBytes)
{
  // Values are refused, not converted: 256 does not wrap to 0, 1.5 is not rounded and the text
  // '01' is not read as a number. The first row turns port 4 and v 7 into 0407.
  const struct
  {
    const char* Name;
    const char* Script;
    const char* Hex;
    const char* Errors;
  } Cases[] = {
      {"port passed through", "function encodeDownlink(i) { return { bytes: [i.fPort, i.data.v] }; }", "0407", ""},
      {"above 255", "function encodeDownlink(i) { return { bytes: [1, 256] }; }", "",
       "encodeDownlink returned 256 at index 1, not a byte"},
      {"fraction", "function encodeDownlink(i) { return { bytes: [1.5] }; }", "",
       "encodeDownlink returned 1.5 at index 0, not a byte"},
      {"text", "function encodeDownlink(i) { return { bytes: ['01'] }; }", "",
       "encodeDownlink returned 01 at index 0, not a byte"},
      {"no bytes", "function encodeDownlink(i) { return {}; }", "", "encodeDownlink returned no bytes array"},
      {"missing", "", "", "enc.js has no encodeDownlink function"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // decodeUplink is put in front because a script without it does not load. encodeDownlink is
    // optional, so the last row loads and reports the lack only when called.
    TLoRaJSFormatter Formatter(std::string("function decodeUplink(i) { return {}; }\n") + Case.Script, "enc.js");
    const TLoRaEncoded Encoded = Formatter.EncodeDownlink(R"({"v": 7})", 4);
    // On an error no bytes may remain: [1, 256] must give an empty text, not the 01 that was valid
    // before the bad element.
    EXPECT_EQ(Encoded.Hex(), Case.Hex);
    EXPECT_EQ(Joined(Encoded.Errors), Case.Errors);
  }
}

// The framework builds a new fixture object for each test, so each one starts with a set that has
// no files assigned and with its own folder.
class FormatterSetTest : public ::testing::Test
{
protected:
  void SetUp() override { FFolder = MakeTempDir("formatter-set"); }
  // Runs after a fatal assertion in the test body as well, so a failed test does not leave its
  // folder behind.
  void TearDown() override { std::filesystem::remove_all(FFolder); }
  std::string File(const std::string& AName) const { return FFolder + "/" + AName; }
  // The text is pasted into a single-quoted JavaScript literal, so it must not contain a single
  // quote, a backslash or a line break.
  static std::string Returning(const std::string& AWhat)
  {
    return "function decodeUplink(i) { return { data: { from: '" + AWhat + "' } }; }";
  }

  std::string FFolder;
  TLoRaFormatterSet FSet{TLoRaJSFormatter::Factory()};
};

TEST_F(FormatterSetTest, DeviceFileBeforeDefault)
{
  WriteTextFile(File("default.js"), Returning("default"));
  WriteTextFile(File("one.js"), Returning("one"));
  EXPECT_FALSE(FSet.DecodeUplink("00aa11bb22cc3301", {}, 1)) << "no file serves any device yet";
  FSet.SetDefaultFile(File("default.js"));
  // The identifier is given in capitals and looked up below in small letters, so matching must
  // ignore case.
  ASSERT_TRUE(FSet.AddDeviceAssignment("00AA11BB22CC3301=" + File("one.js")));
  // An assignment needs an equals sign with a device before it. Being refused, this one leaves its
  // device on the default file, as the last check shows.
  EXPECT_FALSE(FSet.AddDeviceAssignment("00aa11bb22cc3302"));
  EXPECT_FALSE(FSet.AddDeviceAssignment("=x.js"));

  EXPECT_EQ(FSet.DecodeUplink("00aa11bb22cc3301", {}, 1)->CompactText(), "from=one");
  EXPECT_EQ(FSet.DecodeUplink("00aa11bb22cc3302", {}, 1)->CompactText(), "from=default");
}

TEST_F(FormatterSetTest, FileIsReadAgainWhenItChanges)
{
  // Zero makes each decode look at the file, so the steps below need no waiting.
  FSet.SetCheckInterval(std::chrono::milliseconds(0));
  // The file does not exist yet. Naming it is accepted, and the problem appears as an error in the
  // decoded result.
  FSet.SetDefaultFile(File("f.js"));
  // Dereferences the result without a check: with a default file set, even a failed load gives a
  // result that holds the error.
  const auto Decode = [this] { return FSet.DecodeUplink("00aa11bb22cc3301", {}, 1)->CompactText(); };

  const std::string Missing = Decode();
  EXPECT_TRUE(Missing.starts_with("error: formatter " + File("f.js") + ": ")) << Missing;

  WriteTextFile(File("f.js"), Returning("first"));
  EXPECT_EQ(Decode(), "from=first");

  // A different size, so that the change shows even within the file
  // system's time resolution.
  WriteTextFile(File("f.js"), "function decodeUplink(i) { return {");
  // A changed file that does not load replaces the working script with its error, so the old one
  // does not go on hiding the mistake. This differs from a file that has vanished, checked at the
  // end.
  const std::string Broken = Decode();
  EXPECT_TRUE(Broken.starts_with("error: formatter " + File("f.js") + ": SyntaxError")) << Broken;

  WriteTextFile(File("f.js"), Returning("second, fixed"));
  EXPECT_EQ(Decode(), "from=second, fixed");

  // Away for a moment (an editor saving): the loaded script stays in use.
  std::filesystem::remove(File("f.js"));
  EXPECT_EQ(Decode(), "from=second, fixed");
}

TEST_F(FormatterSetTest, ChangesAreLookedForAtMostOncePerInterval)
{
  FSet.SetCheckInterval(std::chrono::hours(1));
  FSet.SetDefaultFile(File("f.js"));
  WriteTextFile(File("f.js"), Returning("first"));
  // The first decode loads the file and starts the interval; "x" has no assignment, so the default
  // file serves it.
  EXPECT_EQ(FSet.DecodeUplink("x", {}, 1)->CompactText(), "from=first");
  WriteTextFile(File("f.js"), Returning("second one"));
  // The rewritten file is not noticed, because the hour since the last look has not passed.
  EXPECT_EQ(FSet.DecodeUplink("x", {}, 1)->CompactText(), "from=first");
  // Shortening the interval must also affect a file that is already loaded, without waiting for
  // the old hour to end.
  FSet.SetCheckInterval(std::chrono::milliseconds(0));
  EXPECT_EQ(FSet.DecodeUplink("x", {}, 1)->CompactText(), "from=second one");
}

TEST(FormatterHexTest, ParsesEvenHexDigitsOnly)
{
  EXPECT_EQ(TLoRaFormatterSet::ParseHex("00aAfF10"), (std::vector<std::uint8_t>{0x00, 0xaa, 0xff, 0x10}));
  // Empty text is valid and means no bytes, which differs from the missing value that bad text
  // gives.
  EXPECT_EQ(TLoRaFormatterSet::ParseHex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(TLoRaFormatterSet::ParseHex("abc"));
  EXPECT_FALSE(TLoRaFormatterSet::ParseHex("0g"));
  // Number parsers often accept a leading sign, so this pair shows that both characters must be
  // hex digits.
  EXPECT_FALSE(TLoRaFormatterSet::ParseHex("+1"));
}
