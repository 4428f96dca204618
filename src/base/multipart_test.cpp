#include "base/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Expected {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::string bytes;
};

void expect_parts(std::string_view body, std::string_view boundary,
                  const std::vector<Expected>& expected, const char* label) {
  auto parts = read_multipart(body, boundary);
  ASSERT_TRUE(parts) << label << ": " << parts.error();
  ASSERT_EQ(parts->size(), expected.size()) << label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& part = (*parts)[i];
    EXPECT_EQ(part.name, expected[i].name) << label << " part " << i;
    EXPECT_EQ(part.filename, expected[i].filename) << label << " part " << i;
    EXPECT_EQ(part.bytes, expected[i].bytes) << label << " part " << i;
    // Every view points into the body, never into a copy.
    EXPECT_TRUE(part.bytes.empty() ||
                (part.bytes.data() >= body.data() &&
                 part.bytes.data() + part.bytes.size() <= body.data() + body.size()))
        << label;
  }
}

TEST(Multipart, WellFormedBodiesGiveTheirParts) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string boundary;
    std::string body;
    std::vector<Expected> parts;
  };
  const std::string nul_crlf = "\x00\xff\r\n\r\n--\r\n--X\r\n-"s;
  const std::vector<Case> cases = {
      {"RFC 7578 example with preamble and epilogue",
       "AaB03x",
       "preamble to ignore\r\n--AaB03x\r\n"
       "Content-Disposition: form-data; name=\"field1\"\r\n"
       "Content-Type: text/plain;charset=UTF-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Joe owes =E2=82=AC100.\r\n"
       "--AaB03x--\r\nepilogue\r\n--AaB03x\r\n",
       {{"field1", std::nullopt, "Joe owes =E2=82=AC100."}}},
      {"several parts, a file among them",
       "AaB03x",
       "--AaB03x\r\n"
       "content-disposition: form-data; name=\"file_name\"\r\n\r\n"
       "report.txt\r\n"
       "--AaB03x  \t\r\n"  // transport padding after a delimiter
       "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\n"
       "line one\r\nline two\r\n\r\n"
       "--AaB03x\r\n"
       "Content-Disposition: form-data; name=conversation_id\r\n\r\n"
       "c1\r\n--AaB03x--",
       {{"file_name", std::nullopt, "report.txt"},
        {"file", "a.txt", "line one\r\nline two\r\n"},
        {"conversation_id", std::nullopt, "c1"}}},
      {"parts without a name, without headers, and empty",
       "AaB03x",
       "--AaB03x\r\nContent-Type: text/plain\r\n\r\nno name\r\n"
       "--AaB03x\r\n\r\nno headers\r\n"
       "--AaB03x\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n"
       "--AaB03x--\r\n",
       {{std::nullopt, std::nullopt, "no name"},
        {std::nullopt, std::nullopt, "no headers"},
        {"e", std::nullopt, ""}}},
      {"a Windows path as the filename keeps its backslashes",
       "AaB03x",
       "--AaB03x\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"C:\\Users\\joe\\new\\report.txt\"\r\n\r\nx\r\n--AaB03x--",
       {{"file", "C:\\Users\\joe\\new\\report.txt", "x"}}},
      {"escaped quotes and backslashes in quoted names",
       "AaB03x",
       "--AaB03x\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"; "
       "filename=\"a\\\\b \\\"c\\\".txt\"\r\n\r\nx\r\n--AaB03x--",
       {{"say \"hi\"", "a\\b \"c\".txt", "x"}}},
      {"filename* wins over filename, in UTF-8 and Latin-1",
       "AaB03x",
       "--AaB03x\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"EURO rates.txt\"; filename*=utf-8''%E2%82%AC%20rates.txt\r\n\r\nx\r\n"
       "--AaB03x\r\nContent-Disposition: form-data; name=\"file\"; "
       "FILENAME*=ISO-8859-1'en'%A3%20rates.txt\r\n\r\ny\r\n"
       "--AaB03x\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"plain.txt\"; filename*=koi8-r''%C1\r\n\r\nz\r\n--AaB03x--",
       {{"file", "\xE2\x82\xAC rates.txt", "x"},
        {"file", "\xC2\xA3 rates.txt", "y"},
        {"file", "plain.txt", "z"}}},
      {"binary bytes and near-delimiters stay content",
       "Xb",
       "--Xb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" +
           nul_crlf +
           "\r\n--Xbc\r\n"      // a longer boundary is not this one
           "x--Xb\r\n"          // not after a CRLF
           "\r\n--Xb text\r\n"  // not followed by CRLF or "--"
           "\r\n--X\r\n"
           "\r\n--Xb--",
       {{"file", "b.bin", nul_crlf + "\r\n--Xbc\r\nx--Xb\r\n\r\n--Xb text\r\n\r\n--X\r\n"}}},
      {"a closing delimiter alone: no parts", "AaB03x", "--AaB03x--\r\n", {}},
      {"ill-formed UTF-8 in a name becomes U+FFFD",
       "AaB03x",
       "--AaB03x\r\nContent-Disposition: form-data; name=\"a\xFF\"\r\n\r\nx\r\n--AaB03x--",
       {{"a\xEF\xBF\xBD", std::nullopt, "x"}}},
  };
  for (const auto& c : cases) {
    expect_parts(c.body, c.boundary, c.parts, c.label);
  }
}

// The upload form as curl 7.88 sends it for
//   -F 'file=@up load.bin;filename=C:\dir\up load.bin'
//   -F file_name=notes.md -F conversation_id=c1
// captured on loopback: the Windows path goes out with raw backslashes.
TEST(Multipart, UploadFormAsCurlSendsIt) {
  using namespace std::string_literals;
  const auto boundary =
      multipart_boundary("multipart/form-data; boundary=------------------------9baf2ff8e61286db");
  ASSERT_EQ(boundary, "------------------------9baf2ff8e61286db");
  const std::string body =
      "--------------------------9baf2ff8e61286db\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\up load.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "hello\r\n--not\r\n\x00"
      "bin\r\n"
      "--------------------------9baf2ff8e61286db\r\n"
      "Content-Disposition: form-data; name=\"file_name\"\r\n\r\nnotes.md\r\n"
      "--------------------------9baf2ff8e61286db\r\n"
      "Content-Disposition: form-data; name=\"conversation_id\"\r\n\r\nc1\r\n"
      "--------------------------9baf2ff8e61286db--\r\n"s;
  expect_parts(body, *boundary,
               {{"file", "C:\\dir\\up load.bin",
                 "hello\r\n--not\r\n\x00"
                 "bin"s},
                {"file_name", std::nullopt, "notes.md"},
                {"conversation_id", std::nullopt, "c1"}},
               "curl");
  auto parts = read_multipart(body, *boundary);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->front().header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sanitize_upload_filename(*parts->front().filename), "up load.bin");
}

TEST(Multipart, PartHeadersAreKeptWithoutSurroundingBlanks) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type:  image/png \t\r\n"
      "X-Empty:\r\n\r\n\x89PNG\r\n--b--";
  auto parts = read_multipart(body, "b");
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 1u);
  const auto& part = parts->front();
  ASSERT_EQ(part.headers.size(), 3u);
  EXPECT_EQ(part.headers[1].name, "Content-Type");
  EXPECT_EQ(part.header("content-type"), "image/png");
  EXPECT_EQ(part.header("X-EMPTY"), "");
  EXPECT_EQ(part.header("Content-Length"), std::nullopt);
  EXPECT_EQ(part.bytes, "\x89PNG");
}

TEST(Multipart, MalformedBodiesAreRefusedWithTheirReason) {
  struct Case {
    std::string body;
    MultipartLimits limits;
    std::string_view error;
  };
  const std::string disposition = "--b\r\nContent-Disposition: ";
  const std::vector<Case> cases = {
      {"", {}, kMultipartNoOpening},
      {"no delimiter at all", {}, kMultipartNoOpening},
      {"--bb\r\n\r\nx\r\n--bb--", {}, kMultipartNoOpening},
      {"--b\r\n\r\nbody that never ends", {}, kMultipartNoClosing},
      {"--b\r\n\r\nx\r\n--b\r\n\r\ny", {}, kMultipartNoClosing},
      {"--b\r\n\r\nx\r\n--b", {}, kMultipartNoClosing},
      {"--b\r\n\r\nx\r\n--b \r\n", {}, kMultipartIncompleteHeaders},
      {"--b\r\nContent-Type: text/plain\r\n", {}, kMultipartIncompleteHeaders},
      {"--b\r\nX: " + std::string(100, 'a') + "\r\n\r\nx\r\n--b--",
       {.max_header_bytes = 64},
       kMultipartHeadersTooLarge},
      {"--b\r\nX: " + std::string(100, 'a'), {.max_header_bytes = 64}, kMultipartHeadersTooLarge},
      {"--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b\r\n\r\n3\r\n--b--",
       {.max_parts = 2},
       kMultipartTooManyParts},
      {"--b\r\nno colon\r\n\r\nx\r\n--b--", {}, kMultipartMalformedHeader},
      {"--b\r\n: empty name\r\n\r\nx\r\n--b--", {}, kMultipartMalformedHeader},
      {"--b\r\nX-A: 1\r\n folded\r\n\r\nx\r\n--b--", {}, kMultipartMalformedHeader},
      {"--b\r\nBad Name: 1\r\n\r\nx\r\n--b--", {}, kMultipartMalformedHeader},
      {disposition + "\r\n\r\nx\r\n--b--", {}, kMultipartMalformedDisposition},
      {disposition + "form-data; name=\"open\r\n\r\nx\r\n--b--",
       {},
       kMultipartMalformedDisposition},
      {disposition + "form-data; name\r\n\r\nx\r\n--b--", {}, kMultipartMalformedDisposition},
      {disposition + "form-data; name=\r\n\r\nx\r\n--b--", {}, kMultipartMalformedDisposition},
      {disposition + "form-data name=\"a\"\r\n\r\nx\r\n--b--", {}, kMultipartMalformedDisposition},
      {disposition + "form-data; name=\"a\"; NAME=\"b\"\r\n\r\nx\r\n--b--",
       {},
       kMultipartMalformedDisposition},
      {disposition +
           "form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\nx\r\n--b--",
       {},
       kMultipartMalformedDisposition},
  };
  for (const auto& c : cases) {
    auto parts = read_multipart(c.body, "b", c.limits);
    ASSERT_FALSE(parts) << c.body;
    EXPECT_EQ(parts.error(), c.error) << c.body;
  }
}

TEST(Multipart, ReaderStopsAtTheFirstErrorAndKeepsAnsweringIt) {
  MultipartReader reader("--b\r\n\r\nfirst\r\n--b\r\nbroken\r\n\r\nx\r\n--b--", "b");
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bytes, "first");
  for (int i = 0; i < 2; ++i) {
    auto next = reader.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), kMultipartMalformedHeader);
  }

  MultipartReader done("--b\r\n\r\nonly\r\n--b--", "b");
  ASSERT_TRUE(done.next().value());
  EXPECT_EQ(done.next().value(), std::nullopt);
  EXPECT_EQ(done.next().value(), std::nullopt);
}

TEST(Multipart, BoundaryOfTheContentType) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const std::string seventy(70, 'z');
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=AaB03x", "AaB03x"},
      {"Multipart/Form-Data;BOUNDARY=AaB03x", "AaB03x"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data; boundary=\"q\\\"\"; x=y", std::nullopt},  // '"' is no bchar
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"  multipart/form-data ; boundary=b ;", "b"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "z", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=b", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"multipart/form-data-x; boundary=b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

TEST(Multipart, SanitizedUploadFilename) {
  struct Case {
    const char* raw;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"  report.txt \t", "report.txt"},
      {"C:\\Users\\joe\\report.txt", "report.txt"},
      {"/home/joe/report.txt", "report.txt"},
      {"a/b\\c/d.txt", "d.txt"},
      {"folder/  spaced name.txt  ", "spaced name.txt"},
      {"\xC2\xA0\xE3\x80\x80name.txt\xE2\x80\xA8", "name.txt"},  // NBSP, ideographic, LS
      {"dir/\xE3\x80\x80", std::nullopt},
      {"dir/", std::nullopt},
      {"C:\\dir\\", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"..", ".."},
      {"../..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_upload_filename(c.raw), c.name) << c.raw;
  }
}

}  // namespace
}  // namespace base
