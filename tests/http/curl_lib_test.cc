/*
 * Checks the libcurl function table in two ways. The shared Curl() table loads when first used,
 * then parses a URL and sets options on an easy handle. A table loaded from a library that does
 * not exist reports the file it tried and answers every call with a failure value.
 */
#include "http/curl_lib.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvor::http {
namespace {

TEST(CurlLibTest, TheLibraryLoadsOnFirstUse) {
  ASSERT_TRUE(CurlLoadError().ok()) << CurlLoadError().text();
  const CurlApi& lib = Curl();
  CURLU* h = lib.url();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(lib.url_set(h, CURLUPART_URL, "http://example.test:8080/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(lib.url_get(h, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_EQ(std::string(host), "example.test");
  // The host string was allocated by libcurl, so it is released with lib.free rather than delete.
  lib.free(host);
  lib.url_cleanup(h);
  CURL* easy = lib.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(lib.easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  lib.easy_cleanup(easy);
}

TEST(CurlLibTest, AMissingLibraryFailsEveryCallAndSaysWhy) {
  internal::CurlLibrary missing = internal::LoadCurlLibrary("libkelvor-no-such-library.so.0");
  // rfind with start position 0 only matches at index 0, so this asserts that the error text
  // begins with the prefix.
  EXPECT_EQ(missing.error.rfind("load libcurl: ", 0), 0u) << missing.error;
  EXPECT_NE(missing.error.find("libkelvor-no-such-library.so.0"), std::string::npos) << missing.error;
  const CurlApi& lib = missing.api;
  EXPECT_EQ(lib.url(), nullptr);
  EXPECT_EQ(lib.url_set(nullptr, CURLUPART_URL, "http://x/", 0), CURLUE_OUT_OF_MEMORY);
  EXPECT_EQ(lib.easy_init(), nullptr);
  EXPECT_EQ(lib.multi_init(), nullptr);
  EXPECT_EQ(lib.easy_setopt(nullptr, CURLOPT_TIMEOUT_MS, 1000L), CURLE_FAILED_INIT);
  EXPECT_EQ(lib.slist_append(nullptr, "a: b"), nullptr);
  EXPECT_EQ(std::string(lib.easy_strerror(CURLE_OK)), "libcurl is not loaded");
  // The cleanups accept the null handles the stand-ins hand out.
  lib.url_cleanup(nullptr);
  // Each cleanup must accept null without crashing; if it touched the handle the test process
  // itself would abort.
  lib.easy_cleanup(nullptr);
  lib.slist_free_all(nullptr);
}

}  // namespace
}  // namespace kelvor::http
