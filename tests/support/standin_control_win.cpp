#include "tests/support/standin_control_win.h"

#include <gtest/gtest.h>

#include <winsock2.h>
// winsock2.h before windows.h, which wincrypt.h needs.
#include <wincrypt.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kalo::testing_support {
namespace {

// An unset variable and an empty one look the same to callers.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The test CA as a trusted root of this Wine prefix.
void trustCa(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read the test CA " + path);
  std::stringstream pem;
  pem << file.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  // The first call, without a buffer, only finds the decoded size; the second fills `der`.
  if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    throw std::runtime_error("the test CA is not PEM");
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"Root");
  if (root == nullptr) throw std::runtime_error("cannot open the root store");
  // Replacing an existing entry lets every construction add the same certificate again without an
  // error.
  const BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(root, 0);
  if (!added) throw std::runtime_error("cannot trust the test CA");
}

}  // namespace

// Gives the reason when KALO_STANDIN_CONTROL is unset or empty, and an empty string when it is
// set.
std::string StandinControl::unavailable() {
  if (environment("KALO_STANDIN_CONTROL").empty()) {
    return "no stand-in service beside this test (scripts/test-windows.sh starts one from a Linux build)";
  }
  return {};
}

StandinControl::StandinControl() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
  std::stringstream routes(environment("KALO_STANDIN_ROUTES"));
  for (std::string entry; std::getline(routes, entry, ';');) {
    if (!entry.empty()) routing_.connectTo.push_back(entry);
  }
  trustCa(environment("KALO_STANDIN_CA"));
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // stoi throws when the variable holds no number.
  address.sin_port = ::htons(static_cast<u_short>(std::stoi(environment("KALO_STANDIN_CONTROL"))));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    throw std::runtime_error("cannot reach the stand-in's command port");
  }
  socket_ = s;
  // The service was running before this object, so rules and records from an earlier user may
  // remain. This sends a command and therefore needs socket_ to be set.
  clear();
}

StandinControl::~StandinControl() {
  ::closesocket(static_cast<SOCKET>(socket_));
  ::WSACleanup();
}

std::string StandinControl::exchange(const std::string& line) {
  if (::send(static_cast<SOCKET>(socket_), line.data(), static_cast<int>(line.size()), 0) !=
      static_cast<int>(line.size())) {
    throw std::runtime_error("cannot reach the stand-in service");
  }
  std::size_t lf;
  // An answer may arrive in several pieces, so reading goes on until a line feed; bytes after it
  // stay in pending_ for the next call.
  while ((lf = pending_.find('\n')) == std::string::npos) {
    char buffer[65536];
    const int n = ::recv(static_cast<SOCKET>(socket_), buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the stand-in service ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string answer = pending_.substr(0, lf);
  pending_.erase(0, lf + 1);
  return answer;
}

}  // namespace kalo::testing_support
