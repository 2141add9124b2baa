#pragma once
// The sign-in state of the fake cloud: token families as a hosted auth service keeps them.
// Each refresh token is good for one refresh, which spends it and issues its successor; a
// spent token presented again revokes its whole family. Access tokens are HS256 JWTs whose
// "exp" is the family's token life from the moment they are issued.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fake_cloud {

struct Grant {
  std::string access_token;
  std::string refresh_token;  // empty when the reply leaves it out
  std::int64_t expires_in = 0;
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string email;
};

enum class Refusal {
  not_found,     // never issued here, or its family was revoked
  already_used,  // spent before: the family is revoked now
};

// What the successor of a spent token looks like in the reply.
enum class Rotation {
  rotate,           // a fresh token
  corrupt,          // the token is spent, the reply carries a text no client may accept
  control_bytes,    // the token is spent, the reply's successor holds a NUL, a line feed and a quote
  keep_unrotated,   // nothing is spent and the reply has no "refresh_token"
};

struct RefreshOutcome {
  std::optional<Grant> grant;
  Refusal refusal = Refusal::not_found;
};

class TokenFamilies {
 public:
  TokenFamilies(std::string signing_key, std::chrono::seconds default_life);

  // A new family for the user; its first refresh token. `life` overrides the default
  // access-token life for this family.
  std::string create_family(const std::string& user_id, const std::string& email,
                            std::optional<std::chrono::seconds> life);

  RefreshOutcome refresh(const std::string& refresh_token, Rotation rotation);

  // Issued here, not yet expired, and its family not revoked.
  bool is_live_access_token(const std::string& access_token) const;

  // The replacement text of a corrupt rotation: it passes no refresh-token shape test.
  static constexpr const char* kCorruptToken = "abc123";
  // The successor of a control-bytes rotation: long enough for any length test, 27 bytes.
  static constexpr std::string_view kControlBytesToken{"rt-ctl\0nul\nline\"quoted-0001", 27};

 private:
  struct Family {
    std::string user_id;
    std::string email;
    std::chrono::seconds life;
    bool revoked = false;
  };
  struct RefreshToken {
    std::size_t family = 0;
    bool spent = false;
  };
  struct AccessToken {
    std::size_t family = 0;
    std::int64_t expires_at = 0;
  };

  std::string issue_refresh_token(std::size_t family);                   // mutex_ held
  Grant issue_grant(std::size_t family, const std::string& next_token);  // mutex_ held
  std::string mint_jwt(const Family& family, std::size_t id, std::int64_t issued_at, std::int64_t expires_at) const;

  const std::string signing_key_;
  const std::chrono::seconds default_life_;
  mutable std::mutex mutex_;  // guards families_, refresh_tokens_, access_tokens_
  std::vector<Family> families_;
  std::map<std::string, RefreshToken> refresh_tokens_;
  std::map<std::string, AccessToken> access_tokens_;
};

}  // namespace corvane::fake_cloud
