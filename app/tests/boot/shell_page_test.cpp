// Which page URLs count as the product's UI: the local bundle and the hosted shell origins, by
// the URL's origin alone, so a foreign page that names a shell host in its path, query or as a
// sub-label never gets the shell's injections.
#include <gtest/gtest.h>

#include <string>

#include "boot/boot_supervision.hpp"

namespace {

using corvane::boot_supervision::is_shell_page;

TEST(ShellPage, the_local_bundle_and_the_hosted_shell_origins_are_shell_pages_and_look_alikes_are_not) {
  const struct {
    const char* url;
    bool shell;
  } cases[] = {
      {"corvane-app://localhost/app", true},
      {"https://app.corvane.io/?b=1797696372", true},
      {"https://staging.corvane.io/library", true},
      {"https://pr-12.preview.corvane.io/", true},
      {"http://corvane-app.localhost/?b=1", true},
      {"https://corvane-app.localhost/app", true},
      {"http://app.corvane.io/", false},
      {"https://app.corvane.io:8443/", false},
      {"https://app.corvane.io.evil.example/", false},
      {"https://evil.example/app.corvane.io/", false},
      {"https://evil.example/?next=https://app.corvane.io", false},
      {"https://a.b.preview.corvane.io/", false},
      {"http://corvane-app.localhost:8080/", false},
      {"corvane-transport://localhost/stream", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shell_page(c.url), c.shell) << c.url;
}

}  // namespace
