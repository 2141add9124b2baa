#include "registry/raat_code_signing.hpp"

#include <gtest/gtest.h>

namespace corvane::raat_code_signing {
namespace {

class CodeSigningTest : public ::testing::Test {
 protected:
  CodeSigningRecords records;
  static renderer::Renderer raat(std::string id, std::string ip) {
    renderer::Renderer r;
    r.id = std::move(id);
    r.ip = std::move(ip);
    r.transport_type = "raat";
    return r;
  }
};

TEST(InvalidCodeSignatureReply, spacing_and_case_do_not_matter_but_hyphens_do) {
  EXPECT_TRUE(load_script_rejected_invalid_code_signature("Error: Invalid Code Signature"));
  EXPECT_TRUE(load_script_rejected_invalid_code_signature("ERROR INVALID_CODE_SIGNATURE"));
  EXPECT_TRUE(load_script_rejected_invalid_code_signature("invalid\u00a0code\nsignature"));
  EXPECT_FALSE(load_script_rejected_invalid_code_signature("invalid-code-signature"));
}

TEST_F(CodeSigningTest, blank_identity_stores_nothing_but_a_marked_host_still_fixes_volume) {
  auto plain = raat("raat-1", "10.0.0.1");
  apply_sood_identity(records, plain, {{"raat_version", "  "}});
  EXPECT_EQ(identity_for(records, "raat-1"), std::nullopt);

  note_invalid_code_signature_host(records, "10.0.0.2");
  auto marked = raat("raat-2", "10.0.0.2");
  apply_sood_identity(records, marked, {});
  EXPECT_TRUE(marked.fixed_volume);
  ASSERT_TRUE(identity_for(records, "raat-2"));
  EXPECT_TRUE(identity_for(records, "raat-2")->invalid_code_signature);
  EXPECT_EQ(identity_for(records, "raat-2")->raat_version, std::nullopt);
}

TEST_F(CodeSigningTest, identity_is_trimmed_and_a_later_record_of_a_refusing_host_is_marked) {
  note_invalid_code_signature_host(records, "10.0.0.3");
  auto r = raat("raat-3", "10.0.0.3");
  apply_sood_identity(records, r, {{"raat_version", " 1.1.39 "}, {"protocol_version", "5"}});
  EXPECT_TRUE(r.fixed_volume);
  const auto identity = identity_for(records, "raat-3");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->raat_version, "1.1.39");
  EXPECT_EQ(identity->code_signing_keys, std::nullopt);
  EXPECT_TRUE(identity->invalid_code_signature);
}

TEST_F(CodeSigningTest, hosts_compare_as_exact_texts) {
  note_invalid_code_signature_host(records, "10.0.0.04");
  std::unordered_map<std::string, renderer::Renderer> map = {{"a", raat("a", "10.0.0.4")},
                                                             {"b", raat("b", "10.0.0.04")}};
  apply_pending_invalid_signatures(records, map);
  EXPECT_FALSE(map.at("a").fixed_volume);
  EXPECT_TRUE(map.at("b").fixed_volume);
}

}  // namespace
}  // namespace corvane::raat_code_signing
