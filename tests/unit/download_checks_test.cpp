// What tells one version of a file from another, and what a finished file
// is checked against: validators and If-Range, the digests servers send, the
// checksums users give and servers publish.
#include <gtest/gtest.h>

#include "engine/checksum.h"
#include "http/digest_headers.h"
#include "http/published_checksum.h"
#include "http/validators.h"

using namespace bdx;
using platform::DigestAlgo;

namespace {

// Every fake answer has status 206, so the digest and validator code is exercised on range
// answers.
HttpResponse answer(std::map<std::string, std::string> headers) {
  HttpResponse r;
  r.status = 206;
  r.headers = std::move(headers);
  return r;
}

const std::string kSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // of "test"

}  // namespace

// Input is trimmed, and the algorithm prefix is optional and case-insensitive, with "SHA-256" and
// "=" also accepted. Hex is stored lowercased. Without a prefix, the digit count alone picks the
// algorithm: 32 gives MD5, 40 gives SHA-1, 64 gives SHA-256 and 128 gives SHA-512. Empty or blank
// input is no checksum, not an error.
TEST(Checksum, ParsesWhatUsersWrite) {
  const std::string md5 = "098f6bcd4621d373cade4e832627b4f6";
  const struct {
    std::string in;
    std::optional<Checksum> want;
  } good[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"sha256:" + kSha256, Checksum{DigestAlgo::SHA256, kSha256}},
      {"  SHA-256 = " + kSha256 + " ", Checksum{DigestAlgo::SHA256, kSha256}},
      {"SHA256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", Checksum{DigestAlgo::SHA256, kSha256}},
      {md5, Checksum{DigestAlgo::MD5, md5}},  // the length names the algorithm
      {"md5:" + md5, Checksum{DigestAlgo::MD5, md5}},
      {"sha1:" + std::string(40, 'a'), Checksum{DigestAlgo::SHA1, std::string(40, 'a')}},
      {std::string(128, 'b'), Checksum{DigestAlgo::SHA512, std::string(128, 'b')}},
  };
  for (const auto& c : good) {
    auto r = parseChecksum(c.in);
    // The error text is shown only when a good case fails, so the message says why.
    ASSERT_TRUE(r.ok()) << c.in << ": " << *r.err;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  // Each refusal has its own user-facing message: an unknown algorithm, a wrong length for a named
  // algorithm, non-hex digits, or a bare length that fits no algorithm (50 here).
  const std::pair<std::string, std::string> bad[] = {
      {"crc32:deadbeef", "校验值的算法不认识（可用 md5、sha1、sha256、sha512）"},
      {"sha256:" + kSha256.substr(1), "SHA-256 校验值应为 64 位十六进制数字"},
      {"md5:" + kSha256, "MD5 校验值应为 32 位十六进制数字"},
      {"xyz", "校验值应为十六进制数字"},
      {std::string(50, 'a'), "校验值的长度不对（MD5 为 32 位，SHA-1 为 40 位，SHA-256 为 64 位，SHA-512 为 128 位）"},
  };
  for (const auto& [in, msg] : bad) {
    auto r = parseChecksum(in);
    EXPECT_EQ(r.err.value_or(""), msg) << in;
  }
  // checksumText and storedChecksum round-trip a stored value, and storedChecksum gives nothing
  // for a malformed one such as a three-digit SHA-256.
  auto stored = storedChecksum(checksumText(Checksum{DigestAlgo::SHA512, std::string(128, 'c')}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->algo, DigestAlgo::SHA512);
  EXPECT_FALSE(storedChecksum("sha256:abc"));
}

TEST(Validators, StrongOnesAskIfRangeAndChangesAreSeen) {
  // Last-Modified pins a version down only when sent at least a second later.
  const auto fresh = validatorsOf(answer({{"last-modified", "Tue, 01 Oct 2024 10:00:00 GMT"},
                                          {"date", "Tue, 01 Oct 2024 10:00:00 GMT"}}));
  // When Date equals Last-Modified the flag stays false; one second later, in the next answer, it
  // becomes true.
  EXPECT_FALSE(fresh.lastModifiedStrong);
  const auto old = validatorsOf(answer({{"etag", "\"v1\""},
                                        {"last-modified", "Tue, 01 Oct 2024 10:00:00 GMT"},
                                        {"date", "Tue, 01 Oct 2024 10:00:01 GMT"}}));
  EXPECT_TRUE(old.lastModifiedStrong);
  // A Last-Modified value that does not parse as a date is dropped, leaving the field empty.
  EXPECT_FALSE(validatorsOf(answer({{"last-modified", "yesterday-ish"}})).lastModified.size());

  struct Case {
    Validators v;
    IfRangeForm form;
    std::string want;
  };
  // ETag form sends the strong tag. A weak tag falls back to the Last-Modified date, but only when
  // that date is strong. With no strong validator the value is empty. Date form sends the date,
  // and None sends nothing.
  const Case forms[] = {
      {old, IfRangeForm::ETag, "\"v1\""},
      {old, IfRangeForm::Date, "Tue, 01 Oct 2024 10:00:00 GMT"},
      {old, IfRangeForm::None, ""},
      {{"W/\"v1\"", "Tue, 01 Oct 2024 10:00:00 GMT", true}, IfRangeForm::ETag, "Tue, 01 Oct 2024 10:00:00 GMT"},
      {{"W/\"v1\"", "", false}, IfRangeForm::ETag, ""},  // a weak tag is never asked with
      {{"", "Tue, 01 Oct 2024 10:00:00 GMT", false}, IfRangeForm::ETag, ""},
  };
  for (const auto& c : forms) EXPECT_EQ(ifRangeValue(c.v, c.form), c.want) << c.v.etag << c.v.lastModified;

  // The stored old validators are compared with each answer. A tag that matches apart from the W/
  // mark counts as Same, and a different tag or date counts as Changed. Dates compare by meaning,
  // so the RFC 850 form matches the usual form. An answer with no validators gives Unknown.
  const struct {
    Validators answer;
    Sameness want;
  } compared[] = {
      {{"\"v1\"", "Tue, 01 Oct 2024 10:00:00 GMT", false}, Sameness::Same},
      {{"W/\"v1\"", "", false}, Sameness::Same},  // the same tag, marked weak
      {{"\"v2\"", "Tue, 01 Oct 2024 10:00:00 GMT", false}, Sameness::Changed},
      {{"", "Tue, 01 Oct 2024 10:00:05 GMT", false}, Sameness::Changed},
      {{"\"v1\"", "Tuesday, 01-Oct-24 10:00:00 GMT", false}, Sameness::Same},  // the same date, the old form
      {{}, Sameness::Unknown},
  };
  for (const auto& c : compared)
    EXPECT_EQ(compareValidators(old, c.answer).is, c.want) << c.answer.etag << " " << c.answer.lastModified;
  // `what` names the field that changed, with its old value, an arrow and its new value.
  EXPECT_EQ(compareValidators(old, {"\"v2\"", "", false}).what, "ETag \"v1\" -> \"v2\"");
}

// repr-digest and digest are accepted for a range answer. When several algorithms are listed, the
// strongest wins, and parameters after ";" are ignored. An MD5 in digest is refused. content-md5
// is used only when the answer covers the whole file. A value that decodes to the wrong length for
// its algorithm is refused.
TEST(DigestHeaders, WholeFileDigestsOnly) {
  // "test": SHA-256 n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=, MD5 CY9rzUYh03PK3k6DJie09g==
  const std::string b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  // Eighty-six base64 "A" characters plus padding decode to 64 zero bytes, which the table expects
  // as 128 hex zeros.
  const std::string sha512 = std::string(":") + std::string(86, 'A') + "==:";
  const struct {
    std::map<std::string, std::string> headers;
    bool whole;
    std::optional<std::string> want;
  } cases[] = {
      {{{"repr-digest", "sha-256=:" + b64 + ":"}}, false, "sha256:" + kSha256},
      {{{"repr-digest", "md5=:CY9rzUYh03PK3k6DJie09g==:, sha-256=:" + b64 + ":;x=1"}}, false, "sha256:" + kSha256},
      {{{"repr-digest", "sha-256=:" + b64 + ":, sha-512=" + sha512}}, false, "sha512:" + std::string(128, '0')},
      {{{"digest", "SHA-256=" + b64}}, false, "sha256:" + kSha256},
      {{{"digest", "MD5=CY9rzUYh03PK3k6DJie09g=="}}, false, std::nullopt},
      {{{"content-md5", "CY9rzUYh03PK3k6DJie09g=="}}, true, "md5:098f6bcd4621d373cade4e832627b4f6"},
      {{{"content-md5", "CY9rzUYh03PK3k6DJie09g=="}}, false, std::nullopt},  // of a part only
      {{{"repr-digest", "sha-256=:bm90IGEgZGlnZXN0:"}}, false, std::nullopt},  // too short
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is turned into its "algo:hex" text so that absence and value compare in one
    // expectation.
    auto got = serverDigestOf(answer(c.headers), c.whole);
    EXPECT_EQ(got ? std::optional<std::string>(checksumText(*got)) : std::nullopt, c.want)
        << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

// Candidates come from the path alone, with the query and fragment dropped. The name stays
// percent-encoded in each URL but is decoded in `file`. Four sidecar names come first, then two
// list names, all in the same folder. A URL with no file name, or an ftp URL, gives no candidates.
TEST(PublishedChecksum, CandidatesAndTheLineThatNamesTheFile) {
  const auto cands = publishedCandidates("https://h.example/pub/v1/a%20b.iso?token=1#x");
  std::vector<std::string> urls;
  for (const auto& c : cands) urls.push_back(c.url);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://h.example/pub/v1/a%20b.iso.sha256", "https://h.example/pub/v1/a%20b.iso.sha256sum",
                      "https://h.example/pub/v1/a%20b.iso.sha512", "https://h.example/pub/v1/a%20b.iso.md5",
                      "https://h.example/pub/v1/SHA256SUMS", "https://h.example/pub/v1/sha256sums.txt"}));
  EXPECT_EQ(cands[0].file, "a b.iso.sha256");
  EXPECT_TRUE(publishedCandidates("https://h.example/").empty());
  EXPECT_TRUE(publishedCandidates("ftp://h.example/a.iso").empty());

  const std::vector<std::string> names = {"a b.iso"};
  const PublishedCandidate& one = cands[0];
  const PublishedCandidate& sums = cands[4];
  const std::string other(64, 'e');
  // A sidecar named after the file may hold the digest alone or a line naming the file. A list
  // must have a line whose name matches, with or without "*" or a leading path. BSD-style "ALGO
  // (name) = hex" lines are read too. The digest's algorithm must be the one the candidate's name
  // implies.
  const struct {
    std::string text;
    const PublishedCandidate* from;
    std::optional<std::string> want;
  } cases[] = {
      {kSha256 + "\n", &one, kSha256},                          // a digest alone, in a file named after it
      {kSha256 + "  a b.iso\n", &one, kSha256},
      {other + "  other.iso\n" + kSha256 + " *a b.iso\n", &sums, kSha256},
      {"# comment\n" + other + "  ./dist/a b.iso\n", &sums, other},
      {"SHA256 (a b.iso) = " + kSha256 + "\n", &sums, kSha256},
      {"MD5 (a b.iso) = 098f6bcd4621d373cade4e832627b4f6\n", &sums, std::nullopt},  // not what the list holds
      {kSha256 + "\n", &sums, std::nullopt},                      // a list must name the file
      {other + "  other.iso\n", &one, std::nullopt},
      {"<html>not found</html>", &one, std::nullopt},
      {"098f6bcd4621d373cade4e832627b4f6  a b.iso\n", &one, std::nullopt},  // an MD5 in a .sha256 file
  };
  for (const auto& c : cases) {
    auto got = publishedDigestFor(c.text, names, *c.from);
    // Only the hex is compared, since the algorithm follows from the candidate.
    EXPECT_EQ(got ? std::optional<std::string>(got->hex) : std::nullopt, c.want) << c.text;
  }
}
