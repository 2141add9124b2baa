// The pin of the UI bundle packaged beside the executable, from the identity its build wrote.

#include "net/backend_origin.hpp"
#include "ui_bundle/shipped_bundle_identity.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

UiPin UiPin::shipped() {
  return UiPin{std::string(ui_bundle::shipped::kGitSha), std::string(ui_bundle::shipped::kEntryScript),
               std::string(ui_bundle::shipped::kTreeSha256), std::string(backend_origin::kDefaultWebOrigin),
               std::nullopt};
}

}  // namespace corvane::ui_bundle_update
