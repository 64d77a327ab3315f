// A throwaway certificate authority made with the openssl command at test
// time, with the server certificates the TLS tests need. All files are PEM
// and live in a private folder that goes with the object.
#pragma once

#include <string>
#include <vector>

struct TTestCertificate
{
  std::string CertFile;
  std::string KeyFile;
};

class TTestCA
{
public:
  // Raises std::runtime_error (with openssl's output) when a step fails.
  TTestCA();
  ~TTestCA();
  TTestCA(const TTestCA&) = delete;
  TTestCA& operator=(const TTestCA&) = delete;

  // One set per test program, made at first use (about a second's work).
  static const TTestCA& Shared();

  const std::string& Dir() const { return FDir; }
  // The authority to trust (TQVRMQTTTLSSettings::CAFile, Mosquitto's cafile).
  const std::string& CAFile() const { return FCA.CertFile; }
  // For "localhost", 127.0.0.1 and ::1.
  const TTestCertificate& Server() const { return FServer; }
  // Valid, but only for the host name "other.invalid".
  const TTestCertificate& OtherHost() const { return FOtherHost; }
  // Names localhost, 127.0.0.1 and ::1, valid only in January 2020.
  const TTestCertificate& Expired() const { return FExpired; }
  // A client certificate (CN "qvr-test-client") from the same authority.
  const TTestCertificate& Client() const { return FClient; }
  // A second authority that nobody trusts, and a localhost certificate from it.
  const std::string& UntrustedCAFile() const { return FUntrustedCA.CertFile; }
  const TTestCertificate& UntrustedServer() const { return FUntrustedServer; }

private:
  void Run(const std::vector<std::string>& AArgs);
  TTestCertificate MakeAuthority(const std::string& AName, const std::string& ACommonName);
  TTestCertificate Issue(const TTestCertificate& AAuthority, const std::string& AName, const std::string& ACommonName,
                         const std::string& AExtensions);

  std::string FDir;
  std::string FConfig;
  int FSerial = 1000;
  TTestCertificate FCA;
  TTestCertificate FServer;
  TTestCertificate FOtherHost;
  TTestCertificate FExpired;
  TTestCertificate FClient;
  TTestCertificate FUntrustedCA;
  TTestCertificate FUntrustedServer;
};
