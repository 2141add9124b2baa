// The pin of the UI bundle packaged beside the executable, from the identity its build wrote.

#include "net/backend_origin.hpp"
#include "ui_bundle/shipped_bundle_identity.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

UiPin UiPin::shipped() {
  UiPin pin{std::string(ui_bundle::shipped::kGitSha), std::string(ui_bundle::shipped::kEntryScript),
            std::string(ui_bundle::shipped::kTreeSha256), std::string(backend_origin::kDefaultWebOrigin),
            std::nullopt};
  // Dated, so that a fresh install refuses a signed pin released before this build's tree.
  if (!ui_bundle::shipped::kReleasedAt.empty()) pin.released_at = std::string(ui_bundle::shipped::kReleasedAt);
  return pin;
}

}  // namespace corvane::ui_bundle_update
