/*
 * Checks the SHA-256 code against published digests and against itself. The same input goes
 * through the one-shot sha256Hex and through a Sha256 object fed in pieces of many sizes, and the
 * results must agree. An object is used once: updates, then one finish, after which both calls
 * throw.
 */
#include "common/crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::crypto {
namespace {

// The digest of `input` fed in pieces of the given sizes, over and over,
// the last piece being what is left.
std::string digestInPieces(const std::string& input, const std::vector<std::size_t>& sizes) {
  Sha256 digest;
  std::size_t offset = 0;
  // An empty input makes no update at all. `sizes` may hold zeros, which feed an empty piece, but
  // needs one size above zero, or `offset` would stand still and the loop would not end.
  for (std::size_t i = 0; offset < input.size(); ++i) {
    const std::size_t piece = std::min(sizes[i % sizes.size()], input.size() - offset);
    digest.update(std::string_view(input).substr(offset, piece));
    offset += piece;
  }
  return digest.finish();
}

TEST(Sha256, GivesTheKnownDigests) {
  const struct {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256Hex(c.input), c.digest);
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.finish(), c.digest);
    // Pieces across the 64-byte block edges, and empty ones, change nothing.
    EXPECT_EQ(digestInPieces(c.input, {1, 0, 63, 64, 65, 4093}), c.digest);
  }
  Sha256 nothing;  // no update at all
  EXPECT_EQ(nothing.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, AMebibyteInUnevenPiecesEqualsTheOneShotDigest) {
  std::string input(1u << 20, '\0');
  // The i / 977 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a misplaced piece changes the digest.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  const std::string oneShot = sha256Hex(input);
  EXPECT_EQ(digestInPieces(input, {7, 16384, 1, 65537, 333}), oneShot);
  EXPECT_EQ(digestInPieces(input, {1u << 20}), oneShot);
  // Flips the lowest bit of byte 524288.
  input[input.size() / 2] ^= 1;  // one bit anywhere shows
  EXPECT_NE(digestInPieces(input, {7, 16384, 1, 65537, 333}), oneShot);
}

TEST(Sha256, TakesNothingAfterItsDigest) {
  Sha256 digest;
  digest.update("abc");
  const std::string first = digest.finish();
  // Both calls must throw, not quietly start a new digest or hand out a second one.
  EXPECT_THROW(digest.update("more"), std::logic_error);
  EXPECT_THROW(digest.finish(), std::logic_error);
  EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kalo::crypto
