// TLS and reconnection as the recorder resolves them from the window's
// settings file and its own flags, with where each choice came from.
#include "RecorderTestSupport.h"

#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Recorder.Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

// Runs one table of cases through the resolver. A flag wins over the file, the file wins over the
// default, and the text naming the source must agree with the value chosen.
TEST(RecorderConnectionTest, TheSettingsFileDecidesWhereNoFlagDoes)
{
  const std::string Dir = MakeTempDir("qvr-recorder-connection");
  const std::string File = Dir + "/lora-mqtt-tool.ini";
  // The key file lies in the temporary directory too, so the test does not depend on a key of the
  // user who runs it.
  TLoRaPasswordProtector Protector(Dir + "/password.key");
  const std::string Host = "[Host]\nHostName=broker\n";
  const std::string TlsWithCA = Host + "[TLS]\nEnabled=true\nCAFile=/etc/ca.pem\n";
  const std::string Reconnect7 = Host + "[Reconnect]\nEnabled=true\nInterval=7\n";
  // The expected texts contain the full path of the settings file, so they are built at run time
  // from the temporary directory.
  const std::string OfFile = " of " + File;
  const std::string NoTlsKey = "the default: no [TLS] Enabled in " + File;
  const std::string NoReconnectKey = "the default: no [Reconnect] Enabled in " + File;

  struct TCase
  {
    const char* Name;
    std::optional<std::string> Text; // none: no file
    // An empty initialiser stands for a command line without any of these flags. nullopt means
    // that a flag was not given, which keeps "--reconnect 0" apart from no --reconnect at all.
    TLoRaRecorderConnectionFlags Flags;
    bool UseTls;
    std::string CAFile;
    // Seconds between attempts, where 0 means that the recorder does not reconnect.
    int Reconnect;
    std::string TlsFrom;
    std::string ReconnectFrom;
  };
  // An Interval or CAFile without Enabled switches nothing on: "Interval=7" alone yields 0 and the
  // default as its source. A CA file stored beside "Enabled=false" is dropped from the result, yet
  // --tls brings it back. With --cafile, /mine.pem replaces the file's /etc/ca.pem and the source
  // reads "--cafile", although TLS was on in the file already. "Enabled=yes" without an Interval
  // gives 10.
  const TCase Cases[] = {
      // The window's defaults for a missing file would reconnect; the recorder's do not.
      {"no file", std::nullopt, {}, false, "", 0, NoTlsKey, NoReconnectKey},
      {"neither section", Host, {}, false, "", 0, NoTlsKey, NoReconnectKey},
      {"TLS with a CA file", TlsWithCA, {}, true, "/etc/ca.pem", 0, "[TLS] Enabled" + OfFile, NoReconnectKey},
      {"TLS with the system's store",
       Host + "[TLS]\nEnabled=true\n",
       {},
       true,
       "",
       0,
       "[TLS] Enabled" + OfFile,
       NoReconnectKey},
      {"names in any case",
       Host + "[tls]\nenabled= ON \ncafile=/etc/ca.pem\n",
       {},
       true,
       "/etc/ca.pem",
       0,
       "[TLS] Enabled" + OfFile,
       NoReconnectKey},
      // The window keeps a chosen CA file while its TLS box is off.
      {"TLS off, a CA file kept",
       Host + "[TLS]\nEnabled=false\nCAFile=/etc/ca.pem\n",
       {},
       false,
       "",
       0,
       "[TLS] Enabled" + OfFile,
       NoReconnectKey},
      {"a CA file without Enabled", Host + "[TLS]\nCAFile=/etc/ca.pem\n", {}, false, "", 0, NoTlsKey, NoReconnectKey},
      {"--no-tls over the file", TlsWithCA, {false, "", std::nullopt}, false, "", 0, "--no-tls", NoReconnectKey},
      {"--tls keeps the file's CA file",
       TlsWithCA,
       {true, "", std::nullopt},
       true,
       "/etc/ca.pem",
       0,
       "--tls",
       NoReconnectKey},
      {"--tls where the file has it off",
       Host + "[TLS]\nEnabled=false\nCAFile=/etc/ca.pem\n",
       {true, "", std::nullopt},
       true,
       "/etc/ca.pem",
       0,
       "--tls",
       NoReconnectKey},
      {"--cafile over the file's",
       TlsWithCA,
       {true, "/mine.pem", std::nullopt},
       true,
       "/mine.pem",
       0,
       "--cafile",
       NoReconnectKey},
      {"--tls without a file", std::nullopt, {true, "", std::nullopt}, true, "", 0, "--tls", NoReconnectKey},
      {"reconnect every 7 s", Reconnect7, {}, false, "", 7, NoTlsKey, "[Reconnect]" + OfFile},
      {"reconnect at the window's interval",
       Host + "[Reconnect]\nEnabled=yes\n",
       {},
       false,
       "",
       10,
       NoTlsKey,
       "[Reconnect]" + OfFile},
      {"reconnect off",
       Host + "[Reconnect]\nEnabled=false\nInterval=7\n",
       {},
       false,
       "",
       0,
       NoTlsKey,
       "[Reconnect]" + OfFile},
      {"an interval without Enabled", Host + "[Reconnect]\nInterval=7\n", {}, false, "", 0, NoTlsKey, NoReconnectKey},
      {"--reconnect 0 over the file", Reconnect7, {std::nullopt, "", 0}, false, "", 0, NoTlsKey, "--reconnect 0"},
      {"--reconnect 3 over the file", Reconnect7, {std::nullopt, "", 3}, false, "", 3, NoTlsKey, "--reconnect 3"},
      {"--reconnect without the section", Host, {std::nullopt, "", 3}, false, "", 3, NoTlsKey, "--reconnect 3"},
  };
  // The checks in this loop are EXPECTs, so one failing case does not hide the later ones and the
  // directory is still removed at the end.
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // The cases share one path. Without this removal a case that has no file would read the
    // settings left by the case before it. Removing a file that does not exist is not an error
    // here.
    std::filesystem::remove(File);
    if (Case.Text)
      WriteTextFile(File, *Case.Text);
    const TLoRaRecorderConnection Connection = TLoRaRecorderSettings::Connection(File, Protector, Case.Flags);
    EXPECT_EQ(Connection.UseTls, Case.UseTls);
    EXPECT_EQ(Connection.CAFile, Case.CAFile);
    EXPECT_EQ(Connection.ReconnectInterval, Case.Reconnect);
    EXPECT_EQ(Connection.TlsFrom, Case.TlsFrom);
    EXPECT_EQ(Connection.ReconnectFrom, Case.ReconnectFrom);
    // The start-up lines say the same, with where each came from.
    const std::string Tls = Connection.TlsText();
    // Only the start of the text is compared, which leaves room for details such as the CA file
    // behind the source. For the case with both sections missing it must begin with "TLS off ("
    // followed by NoTlsKey and a closing parenthesis.
    EXPECT_TRUE(Tls.starts_with(Case.UseTls ? "TLS on (" + Case.TlsFrom + ")" : "TLS off (" + Case.TlsFrom + ")"))
        << Tls;
    // The authorities part must be absent when no CA file applies, also when TLS is on with the
    // system's store.
    EXPECT_TRUE(Case.CAFile.empty() ? !Contains(Tls, "authorities in") : Contains(Tls, "authorities in " + Case.CAFile))
        << Tls;
    const std::string Reconnect = Connection.ReconnectText();
    // An interval of 0 must read as no reconnection and not as "every 0 s"; 7 from the file reads
    // "reconnecting every 7 s ([Reconnect] of ...".
    EXPECT_TRUE(Reconnect.starts_with(Case.Reconnect == 0 ? "no reconnection (" + Case.ReconnectFrom + ")"
                                                          : "reconnecting every " + std::to_string(Case.Reconnect) +
                                                                " s (" + Case.ReconnectFrom + ")"))
        << Reconnect;
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}
