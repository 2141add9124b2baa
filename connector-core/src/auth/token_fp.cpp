#include "auth/token_fp.hpp"

#include "common/hash.hpp"

namespace corvane::auth {

std::string token_fp(std::string_view token) { return hash::token_fingerprint(token); }

std::string fp_or_none(const std::optional<std::string>& fp) { return fp ? *fp : std::string("none"); }

}  // namespace corvane::auth
