#include "lib/icu/idna.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

namespace corvane::icu {
namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// What URL parsers leave unchecked (CheckHyphens and VerifyDnsLength off).
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                         UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

Result<std::string> host_to_ascii(std::string_view utf8_host) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, IdnaCloser> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return Error(std::string("idna unavailable: ") + u_errorName(status));
  std::string out(utf8_host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t length = uidna_nameToASCII_UTF8(idna.get(), utf8_host.data(), static_cast<std::int32_t>(utf8_host.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), utf8_host.data(), static_cast<std::int32_t>(utf8_host.size()),
                                    out.data(), length, &info, &status);
  }
  if (U_FAILURE(status)) return Error(std::string("idna: ") + u_errorName(status));
  if ((info.errors & ~kIgnoredErrors) != 0) return Error("idna: the host name is not one IDNA allows");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace corvane::icu
