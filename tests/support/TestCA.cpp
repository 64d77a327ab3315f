/*
 * Fills a temporary folder with PEM keys and certificates by running the openssl command step by
 * step. The constructor writes the config, database and serial files first, then makes an
 * authority whose files sign the server, other-host, client and expired certificates; a second
 * authority signs one more localhost certificate. Each openssl command goes through Run, which
 * throws on failure, so a constructed object has its full set of files.
 */
#include "TestCA.h"

#include "TestProcess.h"

#include <filesystem>
#include <stdexcept>

namespace
{
// Extension sections for the certificates, and a minimal "openssl ca" setup,
// which is the one way openssl 3.0 signs with a start date in the past.
std::string ConfigText(const std::string& ADir)
{
  // Callers pick the extension sections by name: MakeAuthority uses v3_ca, Issue takes one as
  // AExtensions. A section renamed here must be renamed there too. The dn section only satisfies
  // "openssl req", as each request passes its own -subj.
  return "[ req ]\n"
         "distinguished_name = dn\n"
         "prompt = no\n"
         "[ dn ]\n"
         "CN = unused\n"
         "[ v3_ca ]\n"
         "basicConstraints = critical, CA:TRUE\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n"
         "[ server_localhost ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n"
         "[ server_other ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:other.invalid\n"
         "[ client ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = clientAuth\n"
         "[ ca ]\n"
         "default_ca = ca_default\n"
         "[ ca_default ]\n"
         "database = " +
         ADir + "/index.txt\n" + "new_certs_dir = " + ADir + "/newcerts\n" + "serial = " + ADir +
         "/serial\n"
         "default_md = sha256\n"
         "policy = policy_any\n"
         "unique_subject = no\n"
         "email_in_dn = no\n"
         "[ policy_any ]\n"
         "commonName = supplied\n";
}

std::vector<std::string> NewKeyArgs()
{
  // -nodes leaves the private key unencrypted, so neither openssl nor the programs under test ask
  // for a passphrase.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}
} // namespace

TTestCA::TTestCA()
{
  // The folder comes first because ConfigText writes its path into the config.
  FDir = MakeTempDir("qvr-testca");
  FConfig = FDir + "/openssl.cnf";
  WriteTextFile(FConfig, ConfigText(FDir));
  // "openssl ca" wants its database file to exist, even when empty, and reads the serial file as
  // hexadecimal: 5000 is 20480 in decimal, well away from the numbers Issue hands out.
  WriteTextFile(FDir + "/index.txt", "");
  WriteTextFile(FDir + "/serial", "5000\n");
  std::filesystem::create_directory(FDir + "/newcerts");

  // Must precede the Issue calls and the "openssl ca" run, which sign with its key.
  FCA = MakeAuthority("ca", "QVR Test CA");
  FServer = Issue(FCA, "server", "localhost", "server_localhost");
  FOtherHost = Issue(FCA, "other", "other.invalid", "server_other");
  FClient = Issue(FCA, "client", "qvr-test-client", "client");

  // Expired: signed through "openssl ca" with explicit dates in the past.
  FExpired = {FDir + "/expired.crt", FDir + "/expired.key"};
  std::vector<std::string> Request{"openssl", "req", "-new", "-config", FConfig};
  for (const std::string& Arg : NewKeyArgs())
    Request.push_back(Arg);
  // Name and extensions are the same as for FServer, so a host name check passes and the dates are
  // what a client has to object to.
  Request.insert(Request.end(), {"-keyout", FExpired.KeyFile, "-out", FDir + "/expired.csr", "-subj", "/CN=localhost"});
  Run(Request);
  // clang-format off
  Run({"openssl", "ca", "-batch", "-notext", "-config", FConfig, "-cert", FCA.CertFile, "-keyfile", FCA.KeyFile,
       "-extfile", FConfig, "-extensions", "server_localhost",
       "-startdate", "20200101000000Z", "-enddate", "20200131000000Z",
       "-in", FDir + "/expired.csr", "-out", FExpired.CertFile});
  // clang-format on

  FUntrustedCA = MakeAuthority("untrusted-ca", "QVR Untrusted CA");
  // Differs from FServer in its issuer, not in its names, so a client that trusts only FCA refuses
  // it for the authority alone.
  FUntrustedServer = Issue(FUntrustedCA, "untrusted-server", "localhost", "server_localhost");
}

TTestCA::~TTestCA()
{
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

const TTestCA& TTestCA::Shared()
{
  // Built once even when several threads call at the same time, and destroyed at normal program
  // exit, which removes the folder. If the constructor throws, the next call tries again.
  static const TTestCA Instance;
  return Instance;
}

void TTestCA::Run(const std::vector<std::string>& AArgs)
{
  // Output is appended, so after a failure the exception text holds what the earlier commands
  // wrote as well, with the failing one last.
  const std::string Output = FDir + "/openssl.log";
  if (RunProcess(AArgs, Output) != 0)
  {
    std::string Command;
    for (const std::string& Arg : AArgs)
      Command += Arg + " ";
    throw std::runtime_error("TTestCA: failed: " + Command + "\n" + ReadTextFile(Output));
  }
}

TTestCertificate TTestCA::MakeAuthority(const std::string& AName, const std::string& ACommonName)
{
  // -x509 makes "openssl req" write a self-signed certificate instead of a request, so no other
  // authority is involved.
  TTestCertificate Result{FDir + "/" + AName + ".crt", FDir + "/" + AName + ".key"};
  std::vector<std::string> Args{"openssl", "req", "-x509", "-new", "-config", FConfig, "-extensions", "v3_ca"};
  for (const std::string& Arg : NewKeyArgs())
    Args.push_back(Arg);
  Args.insert(Args.end(),
              {"-keyout", Result.KeyFile, "-out", Result.CertFile, "-days", "3650", "-subj", "/CN=" + ACommonName});
  Run(Args);
  return Result;
}

TTestCertificate TTestCA::Issue(const TTestCertificate& AAuthority, const std::string& AName,
                                const std::string& ACommonName, const std::string& AExtensions)
{
  // Two steps: a new key with its request, then the signature by AAuthority. The extensions are
  // given at signing, not in the request. ++FSerial counts across both authorities: FServer gets
  // 1001, FOtherHost 1002, FClient 1003 and FUntrustedServer 1004.
  TTestCertificate Result{FDir + "/" + AName + ".crt", FDir + "/" + AName + ".key"};
  const std::string Request = FDir + "/" + AName + ".csr";
  std::vector<std::string> Args{"openssl", "req", "-new", "-config", FConfig};
  for (const std::string& Arg : NewKeyArgs())
    Args.push_back(Arg);
  Args.insert(Args.end(), {"-keyout", Result.KeyFile, "-out", Request, "-subj", "/CN=" + ACommonName});
  Run(Args);
  // clang-format off
  Run({"openssl", "x509", "-req", "-in", Request, "-CA", AAuthority.CertFile, "-CAkey", AAuthority.KeyFile,
       "-set_serial", std::to_string(++FSerial), "-days", "825", "-sha256",
       "-extfile", FConfig, "-extensions", AExtensions, "-out", Result.CertFile});
  // clang-format on
  return Result;
}
