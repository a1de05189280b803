/*
 * Checks the search for an origin's DNS name in a certificate and the DER reader in the same
 * header. Small builders nest DER strings from the inside out into a skeleton certificate, so a
 * case can break one length or tag and leave the enclosing lengths right. OpenSSL builds the
 * well-formed samples, which keeps the builders from being the sole judge of the format. Both
 * tests run tables of cases: the marker search must answer false for malformed input, while the
 * reader must throw `DerError` with a given text.
 */
#include "common/tls/origin_marker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace kalo::tls {
namespace {

// Fifteen bytes long: the cases that write a length by hand use 0x0f for it, so a name of another
// length needs those bytes changed too.
const std::string kOrigin = "origin1.example";

// A DER element of `tag` around `content`, with a short or a long length.
std::string der(std::uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  // DER wants the shortest length form: 44 is the single byte 0x2c, 200 is 0x81 0xc8, and 300 is
  // 0x82 0x01 0x2c. Content above 65535 bytes does not fit the last branch.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}
std::string seq(const std::string& content) { return der(0x30, content); }
// Tag 0x82 is the dNSName choice of a general name; the same byte in a length position announces
// two length bytes.
std::string dns(const std::string& name) { return der(0x82, name); }
const std::string kSanOid = der(0x06, "\x55\x1d\x11");
const std::string kBasicConstraints = seq(der(0x06, "\x55\x1d\x13") + der(0x04, seq("")));

// The critical flag is a boolean between the OID and the value. DER leaves out a default, so a
// non-critical extension has no such element.
std::string sanExtension(const std::string& names, bool critical = false) {
  return seq(kSanOid + (critical ? der(0x01, "\xff") : "") + der(0x04, seq(names)));
}
// A certificate skeleton: the fields before the extensions, the extensions
// block, the signature algorithm and a signature.
std::string certificate(const std::string& extensions, const std::string& beforeExtensions = "") {
  // Issuer, validity, subject and key are left out, so the search must find the 0xA3 block by its
  // tag and not by its position.
  const std::string tbs = seq(der(0xA0, der(0x02, "\x02")) + der(0x02, "\x01") + seq(der(0x06, "\x2a\x86\x48")) +
                              beforeExtensions + der(0xA3, seq(extensions)));
  // The explicit size 2 keeps the leading zero byte, at which a plain C string would end.
  return seq(tbs + seq(der(0x06, "\x2a\x86\x48")) + der(0x03, std::string("\x00\x01", 2)));
}

// A real certificate from OpenSSL, self-signed, with these DNS names.
std::string realCertificate(const std::vector<std::string>& names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("front1.example"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (!names.empty()) {
    std::string value;
    // Two names give "DNS:front1.example,DNS:origin1.example", the list syntax OpenSSL parses.
    for (const std::string& name : names) value += (value.empty() ? "DNS:" : ",DNS:") + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    // The certificate took a copy of the extension, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // A null pointer makes `i2d_X509` allocate the buffer itself, which `OPENSSL_free` must then
  // release.
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert.get(), &out);
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return bytes;
}

TEST(HasOriginMarker, FindsTheOriginOnlyInTheFirstSubjectAlternativeNames) {
  struct Case {
    const char* name;
    std::string certificate;
    bool passes;
  };
  const std::string san = sanExtension(dns("front1.example") + dns(kOrigin));
  std::string trailing = certificate(san) + std::string("\x00", 1);
  // The DNS name with a two-byte length 0x82 0x00 0x05 around five bytes.
  const std::string longForm = sanExtension(std::string("\x82\x82\x00\x0f", 4) + kOrigin);
  // Several false cases still contain the origin, so a plain byte search would fail them.
  // "NotASequence" swaps the outer tag for 0x31: `substr(2)` drops exactly the old header because
  // the content is 76 bytes, below the 128 at which the header grows.
  const Case cases[] = {
      {"RealCertificate", realCertificate({"front1.example", kOrigin}), true},
      {"OriginInCapitals", realCertificate({"ORIGIN1.EXAMPLE"}), true},
      {"OwnNameOnly", realCertificate({"front1.example"}), false},
      {"Wildcard", realCertificate({"*.example"}), false},
      {"OtherOrigin", realCertificate({"origin2.example"}), false},
      {"NoSubjectAlternativeNames", realCertificate({}), false},
      {"HandBuilt", certificate(kBasicConstraints + san), true},
      {"TwoExtensionBlocks", certificate(san, der(0xA3, seq(san))), false},
      {"CriticalSanIsRead", certificate(sanExtension(dns(kOrigin), true)), true},
      {"SecondSanNotLookedAt", certificate(sanExtension(dns("front1.example")) + san), false},
      {"ByteAfterTheOuterSequence", trailing, false},
      {"LongFormLengthRead", certificate(longForm), true},
      {"IndefiniteLengthOnThePath", certificate(sanExtension(std::string("\x82\x80", 2) + kOrigin)), false},
      {"FiveLengthBytesOnThePath", certificate(sanExtension(std::string("\x82\x85\x00\x00\x00\x00\x0f", 7) + kOrigin)),
       false},
      {"ContentPastTheEnd", certificate(sanExtension(std::string("\x82\x7f", 2) + kOrigin)), false},
      {"ExtensionWithoutElements", certificate(seq("") + san), false},
      {"NotASequence", der(0x31, certificate(san).substr(2)), false},
      {"Empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasOriginMarker(c.certificate, kOrigin), c.passes) << c.name;
}

TEST(DerElements, ReadsLengthsOfOneToFourBytesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: reads one element of `length` content bytes
    std::size_t length = 0;
  };
  const std::string five(5, 'x');
  for (const Case& c : {
           Case{"\x04\x05" + five, "", 5},
           Case{"\x04\x81\x05" + five, "", 5},
           Case{std::string("\x04\x82\x00\x05", 4) + five, "", 5},
           Case{std::string("\x04\x84\x00\x00\x00\x05", 6) + five, "", 5},
           Case{std::string("\x04\x80", 2) + five, "Invalid DER length"},
           Case{std::string("\x04\x85\x00\x00\x00\x00\x05", 7) + five, "Invalid DER length"},
           Case{std::string("\x04\x82\x00", 3), "Invalid DER length"},
           Case{"\x04\x06" + five, "Invalid DER extent"},
           Case{"\x04", "Truncated DER"},
       }) {
    DerElements elements(c.bytes);
    try {
      std::optional<Der> element = elements.next();
      ASSERT_TRUE(element.has_value());
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_TRUE(c.error.empty()) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(element->content.size(), c.length);
      // The end of input is an empty result, not an error; it also shows that the first element
      // was consumed whole.
      EXPECT_FALSE(elements.next().has_value());
    } catch (const DerError& e) {
      // An unexpected throw fails here too, since its text differs from the empty `error`.
      EXPECT_EQ(e.what(), c.error) << ::testing::PrintToString(c.bytes);
    }
  }
}

}  // namespace
}  // namespace kalo::tls
