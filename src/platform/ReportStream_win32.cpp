// The system's headers in the order they need: winsock2.h before
// windows.h, the security headers after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ReportStream.h"
#include "platform/SystemError.h"
#include "platform/TlsCertificates_win32.h"

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

namespace platform {
namespace {

// The most handshake bytes held while waiting for the rest of a message.
constexpr size_t kMostHandshake = 1 << 20;

std::string SocketError(const std::string& call, int code) {
  return call + ": " + SystemErrorMessage(static_cast<uint32_t>(code)) + " (" +
         std::to_string(code) + ")";
}

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// A security or certificate status as the system words it, with its number.
std::string StatusText(uint32_t code) {
  const std::string text = SystemErrorMessage(code);
  return text.empty() ? Hex(code) : text + " (" + Hex(code) + ")";
}

// The stream's own start-up of the socket library, once per process; the
// library counts it beside the syslog client's.
void StartWinSock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const noexcept { return s_; }

 private:
  SOCKET s_;
};

// Waits until s is writable (or readable) or the deadline passes; raises
// when it passes, on a socket error, or when abandon is set.
void WaitFor(SOCKET s, bool write, std::chrono::steady_clock::time_point deadline, bool timed,
             const std::atomic<bool>& abandon, const std::string& what,
             const std::function<void()>& each_slice = {}) {
  for (;;) {
    const int wait = NextWaitSlice(deadline, timed, abandon, what);
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{wait / 1000, (wait % 1000) * 1000};
    const int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) throw EConnectionError(SocketError("select", WSAGetLastError()));
    if (n > 0 && FD_ISSET(s, &failed)) {
      int error = 0;
      int length = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      throw EConnectionError(SocketError(what, error ? error : WSAECONNRESET));
    }
    if (n > 0) return;
    if (each_slice) each_slice();
  }
}

class TcpStream : public ReportStream {
 public:
  TcpStream(const StreamTarget& target, int timeout_ms, const std::atomic<bool>& abandon)
      : s_((StartWinSock(), socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))),
        peer_(target.address + ":" + std::to_string(target.port)) {
    if (s_.get() == INVALID_SOCKET)
      throw EConnectionError(SocketError("socket", WSAGetLastError()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(target.port));
    if (inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) {
      throw EConnectionError("connect: \"" + target.address + "\" is not an IPv4 address");
    }
    u_long nonblocking = 1;
    ioctlsocket(s_.get(), FIONBIO, &nonblocking);
    const BOOL one = TRUE;
    setsockopt(s_.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s_.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (connect(s_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK)
        throw EConnectionError(SocketError("connect to " + peer_, error));
      WaitFor(s_.get(), true, deadline, true, abandon, "connect to " + peer_);
    }
  }

  void WriteAll(const char* data, size_t size, const std::atomic<bool>& abandon) override {
    auto progress = std::chrono::steady_clock::now();
    while (size > 0) {
      const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
      const int n = send(s_.get(), data, chunk, 0);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        progress = std::chrono::steady_clock::now();
        continue;
      }
      const int error = n == SOCKET_ERROR ? WSAGetLastError() : WSAECONNRESET;
      if (error == WSAEWOULDBLOCK) {
        WaitFor(s_.get(), true, {}, false, abandon, "send to " + peer_, [&] { Waiting(progress); });
        continue;
      }
      throw EConnectionError(SocketError("send to " + peer_, error));
    }
  }

  bool PeerClosed() override {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s_.get(), &ready);
    timeval tv{0, 0};
    if (select(0, &ready, nullptr, nullptr, &tv) <= 0) return false;
    char byte;
    const int n = recv(s_.get(), &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
  }

  SOCKET socket_handle() const noexcept { return s_.get(); }
  const std::string& peer() const noexcept { return peer_; }

 private:
  Socket s_;
  std::string peer_;
};

// ---------------------------------------------------------------------------
// Certificates

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct LocalRelease {
  void operator()(void* p) const { LocalFree(p); }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Narrow(const wchar_t* text) {
  std::string result;
  for (; text && *text; ++text) result += *text < 0x80 ? static_cast<char>(*text) : '?';
  return result;
}

// The certificate's subject (or issuer) as a person reads it: its common
// name, mostly.
std::string SubjectText(PCCERT_CONTEXT c, DWORD flags = 0) {
  char text[512] = {};
  CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, sizeof text);
  return std::string("\"") + text + "\"";
}

std::string DateText(const FILETIME& t) {
  SYSTEMTIME s{};
  FileTimeToSystemTime(&t, &s);
  char text[16];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", s.wYear, s.wMonth, s.wDay);
  return text;
}

[[noreturn]] void Refuse(const char* kind, const std::string& detail) {
  throw EVerificationError(std::string("the server's certificate was refused (") + kind +
                           "): " + detail);
}

// The names and addresses a certificate carries, as texts, for a refusal.
struct CarriedNames {
  std::vector<std::string> dns;
  std::vector<std::string> ip;  // 4-byte addresses, as bytes
  std::string common_name;
};

CarriedNames NamesOf(PCCERT_CONTEXT c) {
  CarriedNames names;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, c->pCertInfo->cExtension,
                                                c->pCertInfo->rgExtension);
  if (ext) {
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
      std::unique_ptr<void, LocalRelease> owner(info);
      for (DWORD i = 0; i < info->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
        if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          names.dns.push_back(Narrow(e.pwszDNSName));
        } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4) {
          names.ip.emplace_back(reinterpret_cast<const char*>(e.IPAddress.pbData), 4);
        }
      }
    }
  }
  char cn[256] = {};
  if (CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn,
                         sizeof cn) > 1) {
    names.common_name = cn;
  }
  return names;
}

// A dotted quad, strictly: four decimal parts of at most 255.
bool ParseIpv4(const std::string& text, unsigned char address[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(text[at])))
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    // No leading zeros: "010" is octal to some readers.
    if (at == start || value > 255 || (text[start] == '0' && at - start > 1)) return false;
    address[part] = static_cast<unsigned char>(value);
  }
  return at == text.size();
}

bool DnsNameMatches(const std::string& pattern, const std::string& name) {
  const std::string p = Lower(pattern);
  if (p == name) return true;
  // "*.example.org" stands for exactly one label, never for the domain
  // itself; a star over a single label ("*.org") stands for nothing.
  if (p.size() > 2 && p[0] == '*' && p[1] == '.' && p.find('.', 2) != std::string::npos) {
    const size_t dot = name.find('.');
    return dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, p, 1) == 0;
  }
  return false;
}

std::string CarriedText(const CarriedNames& names) {
  std::string text;
  // Appended piece by piece: GCC 12 at -O3 misreads "literal + temporary
  // string" as an overlapping copy (-Wrestrict).
  auto add = [&text](const std::string& item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  for (const auto& d : names.dns) add(d);
  for (const auto& a : names.ip) {
    std::string t;
    for (size_t i = 0; i < 4; ++i) {
      if (i) t += '.';
      t += std::to_string(static_cast<unsigned char>(a[i]));
    }
    add(t);
  }
  if (names.dns.empty() && !names.common_name.empty()) add(names.common_name);
  return text.empty() ? "no name" : text;
}

bool IsAnchor(PCCERT_CONTEXT c, const std::vector<std::string>& anchors) {
  for (const auto& der : anchors) {
    if (der.size() == c->cbCertEncoded &&
        std::memcmp(der.data(), c->pbCertEncoded, der.size()) == 0)
      return true;
  }
  return false;
}

// Reads a whole file; raises naming what the file is for.
std::string ReadWholeFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw EConnectionError(what + " \"" + path +
                           "\" cannot be used: it cannot be opened: " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes of the base64 text between a PEM block's lines; empty when it
// is not base64.
std::string DecodeBase64(const std::string& base64) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr) ||
      size == 0) {
    return "";
  }
  std::string bytes(size, '\0');
  if (!CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(&bytes[0]), &size, nullptr, nullptr)) {
    return "";
  }
  bytes.resize(size);
  return bytes;
}

// The base64 text of the first block labelled label at or after *at; *at
// moves past it. False when there is none; raises when it has no end line.
bool NextPemBlock(const std::string& text, const std::string& label, size_t* at,
                  std::string* base64, const std::string& source, const std::string& which) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const size_t start = text.find(begin, *at);
  if (start == std::string::npos) return false;
  const size_t body = start + begin.size();
  const size_t stop = text.find(end, body);
  if (stop == std::string::npos) {
    throw EConnectionError(source + " cannot be used: " + which + " has no end line");
  }
  *base64 = text.substr(body, stop - body);
  *at = stop + end.size();
  return true;
}

}  // namespace

std::vector<std::string> ReadPemCertificates(const std::string& text, const std::string& source) {
  std::vector<std::string> result;
  size_t at = 0;
  std::string base64;
  for (;;) {
    const std::string which = "certificate " + std::to_string(result.size() + 1);
    if (!NextPemBlock(text, "CERTIFICATE", &at, &base64, source, which)) break;
    const std::string der = DecodeBase64(base64);
    Certificate parsed(der.empty()
                           ? nullptr
                           : CertCreateCertificateContext(X509_ASN_ENCODING,
                                                          reinterpret_cast<const BYTE*>(der.data()),
                                                          static_cast<DWORD>(der.size())));
    if (!parsed) {
      throw EConnectionError(source + " cannot be used: " + which + " is not a certificate");
    }
    result.push_back(der);
  }
  if (result.empty()) throw EConnectionError(source + " cannot be used: it holds no certificate");
  return result;
}

namespace {

// One DER element of the given tag at p; p moves past it. False when the
// bytes are not one.
bool ReadDer(const unsigned char*& p, const unsigned char* end, unsigned char tag,
             const unsigned char** body, size_t* length) {
  if (end - p < 2 || p[0] != tag) return false;
  size_t n = p[1];
  const unsigned char* q = p + 2;
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - q) < bytes) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *q++;
  }
  if (static_cast<size_t>(end - q) < n) return false;
  *body = q;
  *length = n;
  p = q + n;
  return true;
}

// The RSA private key (PKCS #1) inside a PKCS #8 private key; empty when it
// is not one of an RSA key.
std::string RsaKeyOfPkcs8(const std::string& der) {
  static const unsigned char kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                 0x0D, 0x01, 0x01, 0x01};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* body;
  size_t length;
  if (!ReadDer(p, p + der.size(), 0x30, &body, &length)) return "";
  const unsigned char* end = body + length;
  p = body;
  const unsigned char* part;
  size_t part_length;
  if (!ReadDer(p, end, 0x02, &part, &part_length)) return "";  // version
  if (!ReadDer(p, end, 0x30, &part, &part_length)) return "";  // algorithm
  const unsigned char* q = part;
  const unsigned char* oid;
  size_t oid_length;
  if (!ReadDer(q, part + part_length, 0x06, &oid, &oid_length) ||
      oid_length != sizeof kRsaEncryption || std::memcmp(oid, kRsaEncryption, oid_length) != 0) {
    return "";
  }
  if (!ReadDer(p, end, 0x04, &part, &part_length)) return "";
  return std::string(reinterpret_cast<const char*>(part), part_length);
}

}  // namespace

ClientIdentity::ClientIdentity(const std::string& cert_pem, const std::string& cert_source,
                               const std::string& key_pem, const std::string& key_source) {
  try {
    Load(cert_pem, cert_source, key_pem, key_source);
  } catch (...) {
    Release();
    throw;
  }
}

ClientIdentity::~ClientIdentity() { Release(); }

void ClientIdentity::Load(const std::string& cert_pem, const std::string& cert_source,
                          const std::string& key_pem, const std::string& key_source) {
  const std::string der = ReadPemCertificates(cert_pem, cert_source).front();
  certificate_ = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!certificate_) {
    throw EConnectionError(cert_source + " cannot be used: CertCreateCertificateContext: " +
                           StatusText(::GetLastError()));
  }
  const auto refuse = [&key_source](const std::string& why) {
    return EConnectionError(key_source + " cannot be used: " + why);
  };
  size_t at = 0;
  std::string base64, rsa;
  if (NextPemBlock(key_pem, "PRIVATE KEY", &at, &base64, key_source, "the key")) {
    rsa = RsaKeyOfPkcs8(DecodeBase64(base64));
    if (rsa.empty()) throw refuse("the key is not an RSA private key");
  } else if (at = 0,
             NextPemBlock(key_pem, "RSA PRIVATE KEY", &at, &base64, key_source, "the key")) {
    rsa = DecodeBase64(base64);
  } else if (key_pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    throw refuse("the key is protected by a passphrase");
  } else {
    throw refuse("it holds no RSA private key");
  }
  BYTE* blob = nullptr;
  DWORD blob_size = 0;
  if (rsa.empty() || !CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                                          reinterpret_cast<const BYTE*>(rsa.data()),
                                          static_cast<DWORD>(rsa.size()), CRYPT_DECODE_ALLOC_FLAG,
                                          nullptr, &blob, &blob_size)) {
    throw refuse("the key is not an RSA private key");
  }
  std::unique_ptr<void, LocalRelease> blob_owner(blob);

  // Schannel reaches a key only through a key container: one of this
  // object's own, removed with it.
  static std::atomic<unsigned> serial{0};
  container_ = L"Tessalin report stream " + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(serial++);
  HCRYPTPROV stale;
  CryptAcquireContextW(&stale, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                       CRYPT_DELETEKEYSET);
  if (!CryptAcquireContextW(&provider_, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_NEWKEYSET)) {
    provider_ = 0;
    throw refuse("CryptAcquireContext: " + StatusText(::GetLastError()));
  }
  HCRYPTKEY key = 0;
  // Exportable: Wine's Schannel hands the key over to its TLS library.
  if (!CryptImportKey(provider_, blob, blob_size, 0, CRYPT_EXPORTABLE, &key)) {
    throw refuse("CryptImportKey: " + StatusText(::GetLastError()));
  }
  CryptDestroyKey(key);
  DWORD size = 0;
  std::vector<unsigned char> public_key;
  if (!CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size) ||
      (public_key.resize(size),
       !CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                 reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(public_key.data()),
                                 &size))) {
    throw refuse("CryptExportPublicKeyInfo: " + StatusText(::GetLastError()));
  }
  if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, &certificate_->pCertInfo->SubjectPublicKeyInfo,
                                reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(public_key.data()))) {
    throw refuse("the key does not belong to the certificate of " + cert_source);
  }
  CRYPT_KEY_PROV_INFO where{};
  where.pwszContainerName = const_cast<wchar_t*>(container_.c_str());
  where.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  where.dwProvType = PROV_RSA_AES;
  where.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0, &where)) {
    throw refuse("CertSetCertificateContextProperty: " + StatusText(::GetLastError()));
  }
}

void ClientIdentity::Release() noexcept {
  if (certificate_) CertFreeCertificateContext(certificate_);
  certificate_ = nullptr;
  if (provider_) {
    CryptReleaseContext(provider_, 0);
    provider_ = 0;
    HCRYPTPROV gone;
    CryptAcquireContextW(&gone, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET);
  }
}

bool CertificateCarriesName(PCCERT_CONTEXT certificate, const std::string& wanted) {
  std::string name = Lower(wanted);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  const CarriedNames names = NamesOf(certificate);
  unsigned char address[4];
  if (ParseIpv4(name, address)) {
    for (const auto& a : names.ip) {
      if (std::memcmp(a.data(), address, 4) == 0) return true;
    }
    return false;
  }
  for (const auto& d : names.dns) {
    if (DnsNameMatches(d, name)) return true;
  }
  return names.dns.empty() && !names.common_name.empty() && Lower(names.common_name) == name;
}

void VerifyServerCertificate(PCCERT_CONTEXT server, const std::vector<std::string>& anchors,
                             const std::string& name, const FILETIME* at) {
  // The certificates the chain may be built from beyond the system's own:
  // those the server sent, and the CA file's.
  Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) Refuse("not trusted", "CertOpenStore: " + StatusText(::GetLastError()));
  for (const auto& der : anchors) {
    CertAddEncodedCertificateToStore(
        extra.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  if (server->hCertStore) {
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(server->hCertStore, c)) != nullptr) {
      CertAddCertificateContextToStore(extra.get(), c, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // With a CA file, nothing is fetched from the network to complete a chain.
  const DWORD flags = anchors.empty() ? 0 : CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, server, const_cast<FILETIME*>(at), extra.get(),
                               &para, flags, nullptr, &built)) {
    Refuse("not trusted", "CertGetCertificateChain: " + StatusText(::GetLastError()));
  }
  Chain chain(built);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    Refuse("not trusted", "no chain could be built for " + SubjectText(server));
  }
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  PCCERT_CONTEXT root = simple.rgpElement[simple.cElement - 1]->pCertContext;
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  const std::string subject = SubjectText(server);
  // Where the chain ends: its last certificate, or, when that one's issuer
  // was not found, the issuer's name.
  const std::string end = (status & CERT_TRUST_IS_PARTIAL_CHAIN)
                              ? SubjectText(root, CERT_NAME_ISSUER_FLAG)
                              : SubjectText(root);
  if (!anchors.empty()) {
    if (!IsAnchor(root, anchors)) {
      Refuse("unknown CA",
             "the chain of " + subject + " ends at " + end + ", which is not in the CA file");
    }
  } else if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    Refuse("unknown CA",
           "the chain of " + subject + " ends at " + end + ", which the machine does not trust");
  }
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    FILETIME now;
    if (at) {
      now = *at;
    } else {
      GetSystemTimeAsFileTime(&now);
    }
    for (DWORD i = 0; i < simple.cElement; ++i) {
      const CERT_INFO* info = simple.rgpElement[i]->pCertContext->pCertInfo;
      const std::string who = SubjectText(simple.rgpElement[i]->pCertContext);
      const std::string span = " is valid from " + DateText(info->NotBefore) + " to " +
                               DateText(info->NotAfter) + ", not on " + DateText(now);
      if (CompareFileTime(&now, &info->NotBefore) < 0) Refuse("not yet valid", who + span);
      if (CompareFileTime(&now, &info->NotAfter) > 0) Refuse("expired", who + span);
    }
    Refuse("expired", subject + " is outside its validity period");
  }
  // Errors that a chain to a CA of the file may carry and that are judged
  // above, or that concern revocation, which is not asked for.
  const DWORD judged = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                       CERT_TRUST_IS_OFFLINE_REVOCATION;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The name is checked below, the same way for names and addresses.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  (anchors.empty() ? 0 : SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result)) {
    Refuse("not trusted", "CertVerifyCertificateChainPolicy: " + StatusText(::GetLastError()));
  }
  if (result.dwError != 0) {
    const uint32_t e = static_cast<uint32_t>(result.dwError);
    const char* kind = "not trusted";
    if (e == static_cast<uint32_t>(CERT_E_UNTRUSTEDROOT) ||
        e == static_cast<uint32_t>(CERT_E_CHAINING)) {
      kind = "unknown CA";
    } else if (e == static_cast<uint32_t>(CERT_E_EXPIRED)) {
      kind = "expired";
    } else if (e == static_cast<uint32_t>(CERT_E_CN_NO_MATCH)) {
      kind = "name mismatch";
    }
    Refuse(kind, subject + ": " + StatusText(e));
  }
  if (status & ~judged) {
    Refuse("not trusted", "the chain of " + subject + " has errors " + Hex(status & ~judged));
  }
  if (!CertificateCarriesName(server, name)) {
    Refuse("name mismatch", subject + " carries " + CarriedText(NamesOf(server)) + ", not " + name);
  }
}

namespace {

// ---------------------------------------------------------------------------
// TLS through Schannel

struct CredentialsFree {
  void operator()(CredHandle* h) const {
    FreeCredentialsHandle(h);
    delete h;
  }
};
struct ContextFree {
  void operator()(CtxtHandle* h) const {
    DeleteSecurityContext(h);
    delete h;
  }
};

// What every step of the handshake asks of the security package.
constexpr DWORD kRequests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                            ISC_REQ_MANUAL_CRED_VALIDATION;

// Owns an output token the security package allocated.
struct Token {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ~Token() {
    if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
  }
};

bool IsIpv4(const std::string& name) {
  unsigned char address[4];
  return ParseIpv4(name, address);
}

// Outbound credentials: TLS 1.2 and later, the server checked by the
// stream itself, the client certificate given (if any) and no other.
std::unique_ptr<CredHandle, CredentialsFree> AcquireCredentials(PCCERT_CONTEXT client) {
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  auto handle = std::make_unique<CredHandle>();
  TimeStamp expiry;
  // The present form, which also allows TLS 1.3 where the system has it...
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
  SCH_CREDENTIALS present{};
  present.dwVersion = SCH_CREDENTIALS_VERSION;
  present.dwFlags = flags;
  present.cCreds = client ? 1 : 0;
  present.paCred = client ? &client : nullptr;
  present.cTlsParameters = 1;
  present.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                nullptr, &present, nullptr, nullptr, handle.get(), &expiry);
  if (status != SEC_E_OK) {
    // ...and the older one, for systems before it (TLS 1.2 only).
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    older.cCreds = client ? 1 : 0;
    older.paCred = client ? &client : nullptr;
    status =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                  nullptr, &older, nullptr, nullptr, handle.get(), &expiry);
  }
  if (status != SEC_E_OK) {
    throw EConnectionError("AcquireCredentialsHandle: " +
                           StatusText(static_cast<uint32_t>(status)));
  }
  return std::unique_ptr<CredHandle, CredentialsFree>(handle.release());
}

class TlsStream : public ReportStream {
 public:
  TlsStream(const StreamTarget& target, int timeout_ms, const std::atomic<bool>& abandon)
      : tcp_(target, timeout_ms, abandon), name_(target.server_name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> anchors;
    if (!target.ca_file.empty()) {
      const std::string what = "the CA file \"" + target.ca_file + "\"";
      anchors = ReadPemCertificates(ReadWholeFile(target.ca_file, "the CA file"), what);
    }
    if (!target.cert_file.empty()) {
      // The key may sit in the certificate file, as it may on Linux.
      const std::string& key_file = target.key_file.empty() ? target.cert_file : target.key_file;
      client_ = std::make_unique<ClientIdentity>(
          ReadWholeFile(target.cert_file, "the certificate file"),
          "the certificate file \"" + target.cert_file + "\"",
          ReadWholeFile(key_file, "the key file"), "the key file \"" + key_file + "\"");
    }
    credentials_ = AcquireCredentials(client_ ? client_->certificate() : nullptr);
    Handshake(deadline, abandon);

    PCCERT_CONTEXT remote = nullptr;
    const SECURITY_STATUS got =
        QueryContextAttributesA(context_.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    if (got != SEC_E_OK || !remote) {
      throw EVerificationError(
          "the server's certificate was refused (not trusted): the server sent none (" +
          StatusText(static_cast<uint32_t>(got)) + ")");
    }
    Certificate owner(remote);
    VerifyServerCertificate(remote, anchors, name_, nullptr);

    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesA(context_.get(), SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
        (info.dwProtocol & (SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1)) != 0) {
      throw EConnectionError("TLS handshake with " + tcp_.peer() +
                             ": the server speaks a protocol older than TLS 1.2");
    }
    const SECURITY_STATUS sizes =
        QueryContextAttributesA(context_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (sizes != SEC_E_OK) {
      throw EConnectionError("QueryContextAttributes: " + StatusText(static_cast<uint32_t>(sizes)));
    }
    established_ = true;
  }

  ~TlsStream() override {
    // The close alert, so that the server sees an orderly end; one try,
    // never a wait.
    if (!established_) return;
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc control_description{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(context_.get(), &control_description) != SEC_E_OK) return;
    Token out;
    SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out.buffer};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(credentials_.get(), context_.get(), Target(), kRequests, 0, 0,
                                   nullptr, 0, nullptr, &out_description, &attributes, nullptr);
    if (!FAILED(status) && out.buffer.pvBuffer && out.buffer.cbBuffer > 0) {
      send(tcp_.socket_handle(), static_cast<const char*>(out.buffer.pvBuffer),
           static_cast<int>(out.buffer.cbBuffer), 0);
    }
  }

  // The records' writes wait in the connection's own writes.
  void SetWaitHook(WaitHook hook) override { tcp_.SetWaitHook(std::move(hook)); }

  void WriteAll(const char* data, size_t size, const std::atomic<bool>& abandon) override {
    const size_t most = sizes_.cbMaximumMessage;
    std::vector<char> record;
    while (size > 0) {
      const size_t piece = std::min(size, most);
      record.resize(sizes_.cbHeader + piece + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, data, piece);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(context_.get(), 0, &description, 0);
      if (status != SEC_E_OK) {
        throw EConnectionError("TLS send to " + tcp_.peer() +
                               ": EncryptMessage: " + StatusText(static_cast<uint32_t>(status)));
      }
      const size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      tcp_.WriteAll(record.data(), length, abandon);
      data += piece;
      size -= piece;
    }
  }

  bool PeerClosed() override {
    // Take what has arrived, without waiting.
    for (;;) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(tcp_.socket_handle(), &ready);
      timeval tv{0, 0};
      if (select(0, &ready, nullptr, nullptr, &tv) <= 0) break;
      char buffer[4096];
      const int n = recv(tcp_.socket_handle(), buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n == SOCKET_ERROR) return WSAGetLastError() != WSAEWOULDBLOCK;
      received_.append(buffer, static_cast<size_t>(n));
    }
    // Records after the handshake (session tickets) are housekeeping; a
    // close alert or a record that does not decrypt is the end.
    while (!received_.empty()) {
      SecBuffer buffers[4] = {
          {static_cast<unsigned long>(received_.size()), SECBUFFER_DATA, &received_[0]},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(context_.get(), &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return true;
      std::string extra;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
          extra.assign(received_.end() - b.cbBuffer, received_.end());
        }
      }
      received_.swap(extra);
      if (status == SEC_I_RENEGOTIATE && !Housekeeping()) return true;
    }
    return false;
  }

 private:
  // The name the security package is given: it travels in the hello (SNI),
  // an address does not.
  char* Target() { return IsIpv4(name_) ? nullptr : &name_[0]; }

  // Sends an output token; the handshake's tokens are small.
  void SendToken(const SecBuffer& token, const std::atomic<bool>& abandon) {
    if (token.pvBuffer && token.cbBuffer > 0) {
      tcp_.WriteAll(static_cast<const char*>(token.pvBuffer), token.cbBuffer, abandon);
    }
  }

  void Handshake(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon) {
    const std::string what = "TLS handshake with " + tcp_.peer();
    char* target = Target();
    ULONG attributes = 0;
    SECURITY_STATUS status;
    {
      auto context = std::make_unique<CtxtHandle>();
      Token out;
      SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out.buffer};
      status =
          InitializeSecurityContextA(credentials_.get(), nullptr, target, kRequests, 0, 0, nullptr,
                                     0, context.get(), &out_description, &attributes, nullptr);
      if (status != SEC_I_CONTINUE_NEEDED) {
        throw EConnectionError(what + " failed: InitializeSecurityContext: " +
                               StatusText(static_cast<uint32_t>(status)));
      }
      context_.reset(context.release());
      SendToken(out.buffer, abandon);
    }
    std::string in;
    bool need_more = true;
    for (;;) {
      if (need_more) {
        WaitFor(tcp_.socket_handle(), false, deadline, true, abandon, what);
        char buffer[16384];
        const int n = recv(tcp_.socket_handle(), buffer, sizeof buffer, 0);
        if (n == 0) throw EConnectionError(what + " failed: the server closed the connection");
        if (n == SOCKET_ERROR) {
          const int error = WSAGetLastError();
          if (error == WSAEWOULDBLOCK) continue;
          throw EConnectionError(SocketError(what, error));
        }
        in.append(buffer, static_cast<size_t>(n));
        // A certificate chain takes some kilobytes; a server that sends
        // more without completing the handshake is not one to wait for.
        if (in.size() > kMostHandshake) {
          throw EConnectionError(what + " failed: the server sent more than " +
                                 std::to_string(kMostHandshake) + " bytes without completing it");
        }
      }
      SecBuffer input[2] = {
          {static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.empty() ? nullptr : &in[0]},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_description{SECBUFFER_VERSION, 2, input};
      Token out;
      SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out.buffer};
      status = InitializeSecurityContextA(credentials_.get(), context_.get(), target, kRequests, 0,
                                          0, &in_description, 0, nullptr, &out_description,
                                          &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_more = true;
        continue;
      }
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
          (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
        // A failure's token is the alert that tells the server why.
        try {
          SendToken(out.buffer, abandon);
        } catch (const EConnectionError&) {
          if (!FAILED(status)) throw;
        }
      }
      if (FAILED(status)) {
        throw EConnectionError(what + " failed: " + StatusText(static_cast<uint32_t>(status)));
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The server asks for a client certificate and none was given: go
        // on without one and let the server decide.
        need_more = false;
        continue;
      }
      // What the call did not take belongs to the next step, or, after the
      // last one, to the records that follow.
      if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0) {
        in.erase(0, in.size() - input[1].cbBuffer);
        need_more = false;
      } else {
        in.clear();
        need_more = true;
      }
      if (status == SEC_E_OK) {
        received_ = in;
        return;
      }
      if (status != SEC_I_CONTINUE_NEEDED) {
        throw EConnectionError(what + " failed: " + StatusText(static_cast<uint32_t>(status)));
      }
    }
  }

  // Hands a post-handshake message (a session ticket, a key update) back to
  // the security package. False when it refuses it.
  bool Housekeeping() {
    char* target = Target();
    for (;;) {
      SecBuffer input[2] = {{static_cast<unsigned long>(received_.size()), SECBUFFER_TOKEN,
                             received_.empty() ? nullptr : &received_[0]},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_description{SECBUFFER_VERSION, 2, input};
      Token out;
      SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out.buffer};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextA(
          credentials_.get(), context_.get(), target, kRequests, 0, 0, &in_description, 0, nullptr,
          &out_description, &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (FAILED(status)) return false;
      if (out.buffer.pvBuffer && out.buffer.cbBuffer > 0) {
        const std::atomic<bool> never{false};
        try {
          tcp_.WriteAll(static_cast<const char*>(out.buffer.pvBuffer), out.buffer.cbBuffer, never);
        } catch (const EConnectionError&) {
          return false;
        }
      }
      if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0) {
        received_.erase(0, received_.size() - input[1].cbBuffer);
      } else {
        received_.clear();
      }
      if (status == SEC_E_OK || received_.empty()) return true;
    }
  }

  TcpStream tcp_;
  std::string name_;
  // Lives as long as the credentials that use its key.
  std::unique_ptr<ClientIdentity> client_;
  std::unique_ptr<CredHandle, CredentialsFree> credentials_;
  std::unique_ptr<CtxtHandle, ContextFree> context_;
  SecPkgContext_StreamSizes sizes_{};
  // Handshake done and the server verified.
  bool established_ = false;
  // Bytes received and not yet decrypted.
  std::string received_;
};

}  // namespace

std::unique_ptr<ReportStream> OpenReportStream(const StreamTarget& target, int timeout_ms,
                                               const std::atomic<bool>& abandon) {
  if (target.tls) return std::make_unique<TlsStream>(target, timeout_ms, abandon);
  return std::make_unique<TcpStream>(target, timeout_ms, abandon);
}

}  // namespace platform
