#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TlsCertificates_win32.h"

namespace platform {
namespace {

// Made once with openssl for these tests, valid for a hundred years from
// December 2026: two CAs, and a server certificate from the first for
// syslog.test, *.wild.test and 127.0.0.1, with its key.
const char kCa1[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDKzCCAhOgAwIBAgIUXAZIWkP9O3+T112DoKY4w1gHFJIwDQYJKoZIhvcNAQEL\n"
    "BQAwHDEaMBgGA1UEAwwRVGVzc2FsaW4gdGVzdCBjYTEwIBcNMjYxMjExMDE1ODM1\n"
    "WhgPMjEyNjExMTcwMTU4MzVaMBwxGjAYBgNVBAMMEVRlc3NhbGluIHRlc3QgY2Ex\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAr6DESzPRK8beM9rjEwTZ\n"
    "5nvT/cl160yjyl/rJlMUEzo8as0OZJcmdSKjwgfju3ha7FN6jJaE+zCNDrCHJLVA\n"
    "qbstW/VLfWFFLFT9IE3SQdUMHjlzS5hhf9tgaWNTNAUou3ujGSBiCxB3/L+F93LR\n"
    "ervwFW30Tzsunl7qKq2+aoZvo9gjmQYmvCAaro4xxNA/MN2SwUC6iB9JPdKqUEb8\n"
    "6FUnZj2V8EYLY1YnRzi0jyDCJwICkLgD49NeuuLzAWhqp3/LiODqjuqd77OaHIzb\n"
    "xYEUp74kI1kOrDWWJqiNMN2lLvLhUiC14rkkr6IlrU9tXHumTK3vL9zmpxxWw8q1\n"
    "mwIDAQABo2MwYTAdBgNVHQ4EFgQU47kcQimHMn7hGQPVMOO+9QITUNEwHwYDVR0j\n"
    "BBgwFoAU47kcQimHMn7hGQPVMOO+9QITUNEwDwYDVR0TAQH/BAUwAwEB/zAOBgNV\n"
    "HQ8BAf8EBAMCAQYwDQYJKoZIhvcNAQELBQADggEBAJiDBFuCnTR2jVKEp/wt7dgv\n"
    "R/ASt2lDV0Nt7F3DXpBPIJcxhVq8OPoxbl8ysR4eTI4zxg0lMyGcJut2552w2sa3\n"
    "IK4ckzs8zM0Q7qPumd3SXYUUOI+Do0qQohyzXxlLAqlpm32Hqj12+yE7OVp/u8ig\n"
    "z5oX0W85XZqo4OCZkRKictHpLHSBbleK7aDi9vy9Mddzi73KSZDZ+jU06io4Niuq\n"
    "+m3FueqmfU089qq+jO3MNu/3aYa3KUSzH/ZFaIj2kjf5jhpypdC1n53mFV+kLH0V\n"
    "MBY8n0sQmoix89STiAhXaZQKbJcdhoN15rQcEOrXVda4cCQgg4PJ7iKa4xWFP4w=\n"
    "-----END CERTIFICATE-----\n";
const char kCa2[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDKzCCAhOgAwIBAgIUOodAcD9ooEjDOnS+IvrdhZ2oxhUwDQYJKoZIhvcNAQEL\n"
    "BQAwHDEaMBgGA1UEAwwRVGVzc2FsaW4gdGVzdCBjYTIwIBcNMjYxMjExMDE1ODM2\n"
    "WhgPMjEyNjExMTcwMTU4MzZaMBwxGjAYBgNVBAMMEVRlc3NhbGluIHRlc3QgY2Ey\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA2DAxRROUUzqrcIZw0RTP\n"
    "qadI4C9q8TMBuwdyhSeHqh48Cdh0RmEWWzFDcglYH0Rt/F023lgPTcT6YZjWRmtS\n"
    "Wbt1odxqVDatF1Xqe1oRqLa9R5qvE4Pdp1bQJsXtLke4xJL8iEUNHz7XBBEkSkqv\n"
    "6hxhQ33RXGojAvokgyrzhcaRCv1SJaPOS1uYD6ztzgkyZMRHQkjsK7YYT2UUoeeW\n"
    "TG+2e3Qf1AmsOAGUjDI/g9nVXjmWHacM5teu1Rrx5cRpFCEg5gAJ7T+hBgCh8Y9a\n"
    "PZn/8mROLqwtShyFjaO5k9jYPs3iBCr6PLBMBRDt27edK7AaFBfpGJbxwwkAlyJl\n"
    "PQIDAQABo2MwYTAdBgNVHQ4EFgQUTiWx+rcCLCxTfgitq0eRe1AqF5YwHwYDVR0j\n"
    "BBgwFoAUTiWx+rcCLCxTfgitq0eRe1AqF5YwDwYDVR0TAQH/BAUwAwEB/zAOBgNV\n"
    "HQ8BAf8EBAMCAQYwDQYJKoZIhvcNAQELBQADggEBAF627Q6hFbLKicyHN94laNYR\n"
    "hPnL2ZLKmMI5K6uxn7RF4uwxrLefNd5A1rVXmQCwkWgAUX0gmxVY+YP6UwrHyb4k\n"
    "Dg6YEy9ga42TpjJvfG8M+lhPghRaVR9ZuVKt8Q4Gmdnt2Ui9vU8TiHyHS2lBghAA\n"
    "AFBVz+4roAqMb6gN2mi7jEaYMTLendblEosy87yI8Ek0VQMnN6JgP755SZCZKLeG\n"
    "GCg1x7J9o8wGBQ5xi4u5S5HNR9w4I0r8ZH1YD5gBXftIgV1HWaI1Nb7p81AGIaNz\n"
    "6K2mOjB2zhgscdTgk8rZqr+TAiWF1Wa3cSIv6BQ+J1xwxQtFgddoMYhGIfVGUpY=\n"
    "-----END CERTIFICATE-----\n";
const char kServer[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDXjCCAkagAwIBAgIUNkJsbwIktLr0y3lQZ3X0IGP6V/0wDQYJKoZIhvcNAQEL\n"
    "BQAwHDEaMBgGA1UEAwwRVGVzc2FsaW4gdGVzdCBjYTEwIBcNMjYxMjExMDE1ODM2\n"
    "WhgPMjEyNjExMTcwMTU4MzZaMBYxFDASBgNVBAMMC3N5c2xvZy50ZXN0MIIBIjAN\n"
    "BgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA0kqDTD/UNMGOWlOupltt548DGzqX\n"
    "Hi3qnRtN71euxeO9SCDhLJwGlUqPDdS/RRyJarOHcGLscWT1O/Q36wkl+6hRaI3P\n"
    "u4bf/EzJ+XXN3/ffH7d8sgZ/umlCWYy6ay1fqFlXEi/ofbBwQZipPuS+MzkEBSK9\n"
    "tHu5+xYzbt18rMn1XjWXEA9ZjnpKoWjWQk8tJSHC74ShiXFMvHRvG+9odneIZgwM\n"
    "dBU/wPB7fQ1UPoZt6IsuGzP6iIBE5XhY3DOsV/6Vyt16GV0ytcaUtVMT2B3kWPnl\n"
    "cMmawpEcY7jMXvFSWc9n3NQe+YwRIvLuwzdwiVCfgRZ/i07e+CWS/XNnAwIDAQAB\n"
    "o4GbMIGYMAkGA1UdEwQCMAAwCwYDVR0PBAQDAgWgMBMGA1UdJQQMMAoGCCsGAQUF\n"
    "BwMBMCkGA1UdEQQiMCCCC3N5c2xvZy50ZXN0ggsqLndpbGQudGVzdIcEfwAAATAd\n"
    "BgNVHQ4EFgQUuDRg3m+Nwg2MvBoZqrQBArcUpOIwHwYDVR0jBBgwFoAU47kcQimH\n"
    "Mn7hGQPVMOO+9QITUNEwDQYJKoZIhvcNAQELBQADggEBAHjdHy28d8vSnU1kpkhN\n"
    "gQLUKyApJcQ20SDgA7G7vxTh6M4J+KhK+dlGWAgeThJi5kR7qu0lVXyKivLuhe+y\n"
    "DR7F+ZUW5XYuugu8N2ZdgnfCNsbhiFDyoUdDsp8LrOS5QwJIXcJQn4qJDEvkBMhJ\n"
    "hvkradL1lTI4JPhPP+vXadTrNUvi9dcesoEMOxbThpB/6X4aQnoPl3+eicvMDMPY\n"
    "ZNjdJ+10JwVQ2iZ7t2ABTp8hKS9W2LsW9iNxOyWmMP6o0+tUt/YZuejOBYUa2Dum\n"
    "kFOozftbZ5lrvOkpcMS9WYM0nzVY2AO53aHZ/YKnEC05IzkhIa/qJrYk3E5jX5u9\n"
    "tPo=\n"
    "-----END CERTIFICATE-----\n";

const char kServerKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQDSSoNMP9Q0wY5a\n"
    "U66mW23njwMbOpceLeqdG03vV67F471IIOEsnAaVSo8N1L9FHIlqs4dwYuxxZPU7\n"
    "9DfrCSX7qFFojc+7ht/8TMn5dc3f998ft3yyBn+6aUJZjLprLV+oWVcSL+h9sHBB\n"
    "mKk+5L4zOQQFIr20e7n7FjNu3XysyfVeNZcQD1mOekqhaNZCTy0lIcLvhKGJcUy8\n"
    "dG8b72h2d4hmDAx0FT/A8Ht9DVQ+hm3oiy4bM/qIgETleFjcM6xX/pXK3XoZXTK1\n"
    "xpS1UxPYHeRY+eVwyZrCkRxjuMxe8VJZz2fc1B75jBEi8u7DN3CJUJ+BFn+LTt74\n"
    "JZL9c2cDAgMBAAECggEAZl17OHzBscSepP2jQLu07klBe9mzgi9by4plD6MhIpdP\n"
    "pnLK6coxsi6PIG51hRD1G4m03lJpQnGgpsSlC7ZyVOSEbF7Lxj9LfSdsEhD0XJfu\n"
    "dyP8gTSErJtcfvbwMAfwTqTeq63CgJyIqIXFrSXwKEMS3+Ufb2HjEISoGMmcTQdI\n"
    "XAIS+WZDbVXgm4KiGfel7CTZbGrYZAzQr8iJVoeSQqKY2wnYHTn8sdsDOFbIazpp\n"
    "aQPXAyJyGYPiGQqsChWG2JnBF8JEre2bGjADFj84Tfg+9JvY+lgPcD/MOAANm+I8\n"
    "NV0FGfmmpg6ssawLxySRxQzAqetA6b6clCGf7VOHkQKBgQDycBTREyDSqsE4HSeX\n"
    "+23x7mFMKAt/MPqc2Bz0jA+OiRPYrN4qg+Fz03tG/YdVdnh+baTPmZKNvoVUbWEU\n"
    "u1HUh8SbnxHpkigUW+sOKHgJgmcyjip0223FlwPQEL3Q/Izb4vOe3DCmiBa15i2H\n"
    "A5dh3Y63Y8XymONWCIYlmCEa1QKBgQDeDg/2SLztq+jZ4lM0lA/rTovoD1rsVT5+\n"
    "OyhlyS27QXbJ+5GmoMpSfCMa447IulNkHSWSDGVX1EB3pMgWRRvOGkW+ZFNOBNaE\n"
    "P6wjZYAqaFOE9ciS9YyLKj32o6xgWZ1jasu3W0MXH5z5yL7xHqZC0VMGgZck5G3T\n"
    "zKJMtks2dwKBgQCrDpwRfN6e5e5ZCnEiUjwcBKdQFb0u7D8XpYCgp6ZeWqfPLQHA\n"
    "m7bag7Aqwb3YdjPEeNZdyCzYqEHo9RgXiafOPlFhwFXiKMbwvn5WSgWQKBtqV1br\n"
    "htuoG8qL5xQXPeqhRzu/rfsBtWnYxGUBK26Hlc0Z5mMHrgpRbMhCBFnvVQKBgH2a\n"
    "GrFGZ4dQa/+Co2nkLjT9UunKdbWkahrgv3MDnpiC6PxLDhHgdVC+4uR8vvEPY8gH\n"
    "LI8178UETArg7ESchqPH/Jc7DFvfJK/djDLhYOOb61IT7IYj2oGFPVNbNU+yoPHx\n"
    "IJXwSzyzJwmq4UZl/clhucK+Xo4Bn5Xj9BHMMzL1AoGBANTk0nZS6kZelDFV2XlT\n"
    "kF+O/kIoq746+hd/ZPqCiZzvnKwo95NRfH1P6/5yVoj38qECAYIEsFehALefumd6\n"
    "/xZigRaU63w9aIc6cUXzpJ4zs+QiarQ5M7QmyU3ZLRc3xY2Nm7zoj4rKbdeKgvwH\n"
    "NrNMr1znkqoWG4Dz674Uikvs\n"
    "-----END PRIVATE KEY-----\n";

std::string Der(const char* pem) { return ReadPemCertificates(pem, "test").at(0); }

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};

// The message of the verification error, or "" when the server is trusted.
std::string Verdict(const std::vector<std::string>& anchors, const std::string& name,
                    const FILETIME* at = nullptr) {
  const std::string der = Der(kServer);
  std::unique_ptr<const CERT_CONTEXT, CertFree> server(CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size())));
  EXPECT_TRUE(server);
  try {
    VerifyServerCertificate(server.get(), anchors, name, at);
    return "";
  } catch (const EVerificationError& e) {
    return e.Message();
  }
}

FILETIME InYear(WORD year) {
  SYSTEMTIME s{};
  s.wYear = year;
  s.wMonth = 6;
  s.wDay = 1;
  FILETIME t{};
  SystemTimeToFileTime(&s, &t);
  return t;
}

TEST(TlsCertificatesTest, ReadsTheCertificatesOfAPemText) {
  // A bundle as people keep them: comments, CR LF, a key block between.
  std::string text = std::string("# our CAs\r\n") + kCa1 +
                     "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + kCa2;
  const auto ders = ReadPemCertificates(text, "the CA file");
  ASSERT_EQ(ders.size(), 2u);
  EXPECT_EQ(ders[0], Der(kCa1));
  EXPECT_EQ(ders[1], Der(kCa2));
  EXPECT_NE(ders[0], ders[1]);
}

TEST(TlsCertificatesTest, RefusesABrokenPemText) {
  const std::string ca1 = kCa1;
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "the CA file cannot be used: it holds no certificate"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "holds no certificate"},
      {ca1.substr(0, ca1.size() - 30), "certificate 1 has no end line"},
      {ca1 + "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n",
       "certificate 2 is not a certificate"},
      {"-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n",
       "certificate 1 is not a certificate"},
  };
  for (const auto& c : cases) {
    try {
      ReadPemCertificates(c.text, "the CA file");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EConnectionError& e) {
      EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
    }
  }
}

TEST(TlsCertificatesTest, JudgesTheServerCertificate) {
  const std::vector<std::string> ca1 = {Der(kCa1)}, ca2 = {Der(kCa2)},
                                 both = {Der(kCa2), Der(kCa1)};
  const FILETIME later = InYear(2200), earlier = InYear(2001);
  const struct {
    std::vector<std::string> anchors;
    const char* name;
    const FILETIME* at;
    const char* says;  // "" for trusted
  } cases[] = {
      {ca1, "syslog.test", nullptr, ""},
      {ca1, "SysLog.Test.", nullptr, ""},
      {both, "syslog.test", nullptr, ""},
      {ca1, "a.wild.test", nullptr, ""},
      {ca1, "127.0.0.1", nullptr, ""},
      {ca1, "b.a.wild.test", nullptr,
       "(name mismatch): \"syslog.test\" carries syslog.test, "
       "*.wild.test, 127.0.0.1, not b.a.wild.test"},
      {ca1, "wild.test", nullptr, "(name mismatch)"},
      {ca1, "127.0.0.2", nullptr, "(name mismatch)"},
      {ca1, "other.test", nullptr, "(name mismatch)"},
      // An address is looked for among the addresses, not the names.
      {ca1, "127.0.0.01", nullptr, "(name mismatch)"},
      {ca2, "syslog.test", nullptr,
       "(unknown CA): the chain of \"syslog.test\" ends at \"Tessalin test ca1\", which is "
       "not in the CA file"},
      // Not in the machine's trust store either.
      {{}, "syslog.test", nullptr, "(unknown CA)"},
      {ca1, "syslog.test", &later,
       "(expired): \"syslog.test\" is valid from 2026-12-11 to "
       "2126-11-17, not on 2200-06-01"},
      {ca1, "syslog.test", &earlier, "(not yet valid)"},
  };
  for (const auto& c : cases) {
    const std::string verdict = Verdict(c.anchors, c.name, c.at);
    if (*c.says == 0) {
      EXPECT_EQ(verdict, "") << c.name;
    } else {
      EXPECT_EQ(verdict.rfind("the server's certificate was refused ", 0), 0u) << verdict;
      EXPECT_NE(verdict.find(c.says), std::string::npos) << c.name << ": " << verdict;
    }
  }
}

TEST(TlsCertificatesTest, LoadsAClientCertificateWithItsKey) {
  {
    ClientIdentity identity(kServer, "the certificate file", kServerKey, "the key file");
    // Schannel finds the key through the certificate.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD key_kind = 0;
    BOOL free_key = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(identity.certificate(), 0, nullptr, &key,
                                                  &key_kind, &free_key));
    EXPECT_EQ(key_kind, DWORD(AT_KEYEXCHANGE));
    if (free_key) CryptReleaseContext(key, 0);
  }
  const struct {
    const char* certificate;
    std::string key;
    const char* says;
  } cases[] = {
      {kCa1, kServerKey, "the key file cannot be used: the key does not belong to the certificate"},
      {kServer, "", "the key file cannot be used: it holds no RSA private key"},
      {kServer,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "protected by a passphrase"},
      {kServer, "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
       "the key is not an RSA private key"},
      {"", kServerKey, "the certificate file cannot be used: it holds no certificate"},
  };
  for (const auto& c : cases) {
    try {
      ClientIdentity identity(c.certificate, "the certificate file", c.key, "the key file");
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const EConnectionError& e) {
      EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
    }
  }
}

}  // namespace
}  // namespace platform
