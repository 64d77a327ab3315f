// The broker options every command-line program takes: the same letters and
// long names everywhere, old long names kept, values checked; and the log
// that never shows the password.
#include "QVR.BrokerOptions.h"
#include "QVR.ToolLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// getopt_long over AArgs as a program does, its own option -x beside the shared ones.
std::optional<std::string> Parse(std::vector<std::string> AArgs, TQVRBrokerOptions& AOptions, int* AOwn = nullptr)
{
  // getopt_long starts at the second entry, because the first is the program's name. The insertion
  // must come before the pointers are taken below, since it may move the strings.
  AArgs.insert(AArgs.begin(), "program");
  std::vector<char*> Argv;
  for (std::string& Arg : AArgs)
    Argv.push_back(Arg.data());
  // An argument vector ends with a null pointer; it is not counted in the size passed below.
  Argv.push_back(nullptr);
  const std::vector<option> LongOptions =
      QVRBrokerOptions::LongOptions({{"own", no_argument, nullptr, QVRBrokerOptions::LastOption}});
  // With the leading colon, an option lacking its value comes back as ':' instead of '?', so the
  // two mistakes can be told apart.
  const std::string Letters = std::string(":") + QVRBrokerOptions::ShortOptions + "x";
  // getopt_long keeps its position in globals. Zero makes glibc start its scan afresh, which is
  // needed because the tests call Parse many times in one process.
  optind = 0;
  opterr = 0;
  int Option;
  while ((Option = getopt_long(static_cast<int>(AArgs.size()), Argv.data(), Letters.c_str(), LongOptions.data(),
                               nullptr)) != -1)
  {
    // Handled before Take, so the program's own options never reach the shared code: -x arrives as
    // the letter, --own as LastOption.
    if (Option == 'x' || Option == QVRBrokerOptions::LastOption)
    {
      if (AOwn)
        ++*AOwn;
      continue;
    }
    // Three answers: no value means the option is not a shared one, an empty string means it was
    // taken, and other text is the fault to show.
    const std::optional<std::string> Fault = QVRBrokerOptions::Take(Option, optarg, AOptions);
    if (!Fault)
      return "not taken: " + std::to_string(Option);
    if (!Fault->empty())
      return Fault;
  }
  return std::nullopt;
}

} // namespace

// The first two spellings give --cafile without --tls and still expect UseTls, so naming a CA file
// is enough to turn TLS on.
TEST(BrokerOptions, LettersAndLongNamesGiveTheSameOptions)
{
  const std::vector<std::vector<std::string>> Spellings = {
      {"-h", "broker.example", "-p", "8883", "-u", "alice", "-P", "pw", "-i", "me", "-k", "30", "--cafile", "ca.pem"},
      {"--host", "broker.example", "--port", "8883", "--user", "alice", "--password", "pw", "--client-id", "me",
       "--keepalive", "30", "--cafile", "ca.pem"},
      {"--host=broker.example", "--port=8883", "--username=alice", "--password=pw", "--id=me", "--keepalive=30",
       "--tls", "--cafile=ca.pem"},
  };
  for (const std::vector<std::string>& Args : Spellings)
  {
    SCOPED_TRACE(Args.front());
    TQVRBrokerOptions Options;
    int Own = 0;
    std::vector<std::string> WithOwn = Args;
    WithOwn.push_back("-x");
    WithOwn.push_back("--own");
    ASSERT_EQ(Parse(WithOwn, Options, &Own), std::nullopt);
    // One count from -x and one from --own: the shared options around them neither swallow nor
    // stop the program's own.
    EXPECT_EQ(Own, 2);
    EXPECT_EQ(Options.Host, "broker.example");
    EXPECT_EQ(Options.Port, 8883);
    EXPECT_EQ(Options.UserName, "alice");
    EXPECT_EQ(Options.Password, "pw");
    EXPECT_EQ(Options.ClientId, "me");
    EXPECT_EQ(Options.KeepAlive, 30);
    EXPECT_TRUE(Options.UseTls);
    EXPECT_EQ(Options.CAFile, "ca.pem");
  }

  // What is not given stays unset, so that a program's defaults or settings file decide.
  TQVRBrokerOptions Options;
  ASSERT_EQ(Parse({"-h", "localhost"}, Options), std::nullopt);
  EXPECT_FALSE(Options.Port || Options.UserName || Options.Password || Options.ClientId || Options.KeepAlive);
  EXPECT_FALSE(Options.UseTls);
}

// The ports 0 and 65536 lie just outside the range 1 to 65535, and 80x shows that trailing
// characters are not ignored. Keep-alive differs in that 0 is allowed. The message gives the long
// name even when the letter was typed.
TEST(BrokerOptions, BadValuesAreRefusedNamingTheOption)
{
  const struct
  {
    std::vector<std::string> Args;
    const char* Fault;
  } Cases[] = {
      {{"-p", "0"}, "--port: expected a whole number from 1 to 65535, got '0'"},
      {{"--port", "65536"}, "--port: expected a whole number from 1 to 65535, got '65536'"},
      {{"-p", "80x"}, "--port: expected a whole number from 1 to 65535, got '80x'"},
      {{"-k", "-1"}, "--keepalive: expected a whole number from 0 to 65535, got '-1'"},
      {{"-h", ""}, "--host: empty host name"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Fault);
    TQVRBrokerOptions Options;
    EXPECT_EQ(Parse(Case.Args, Options), std::string(Case.Fault));
  }
  // Another program's option is left to it.
  TQVRBrokerOptions Options;
  // No value here, not an empty string: the latter would claim that the option had been taken.
  EXPECT_EQ(QVRBrokerOptions::Take('t', "topic", Options), std::nullopt);
}

TEST(BrokerOptions, HelpNamesEveryOptionWithTheProgramsDefaults)
{
  const std::string Help = QVRBrokerOptions::HelpText("127.0.0.1", "1883", "60");
  for (const char* Name : {"-h, --host HOST", "-p, --port PORT", "-u, --user NAME", "-P, --password TEXT",
                           "-i, --client-id ID", "-k, --keepalive SECONDS", "--tls", "--cafile FILE", "--help",
                           "(default 127.0.0.1)", "(default 1883)", "(default 60)"})
    EXPECT_NE(Help.find(Name), std::string::npos) << Name;
}

TEST(ToolLogger, MasksThePasswordAndTheConnectBytes)
{
  const TQVRToolLogger Logger(false, "s3cret");
  EXPECT_EQ(Logger.Masked("user demo password s3cret; again s3cret"), "user demo password ***; again ***");
  // In a hex dump the password does not appear as text, so replacing the word would miss it; the
  // whole dump gives way to a notice.
  EXPECT_EQ(Logger.Masked("sent CONNECT --- 00010000 10 2a 00 04 4d 51 54 54"),
            "sent CONNECT --- (CONNECT bytes not shown: they hold the password)");
  // A password too short to mask without mangling the log is left alone.
  EXPECT_EQ(TQVRToolLogger(false, "ab").Masked("tab ab"), "tab ab");
}
