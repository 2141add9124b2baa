#include "local_library/engine_handle/engine_job_handlers.hpp"

#include "corvane-local/artwork/candidate.hpp"
#include "corvane-local/artwork/job.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"

namespace corvane::local_core_adapter {
namespace {

namespace jobs = local::jobs;

struct PersistPlan final : jobs::ArtworkPlan {
  explicit PersistPlan(local::artwork::ArtworkPersistPlan made) : plan(std::move(made)) {}
  local::artwork::ArtworkPersistPlan plan;
};

// Only the artwork kinds: the tag work is the tag handlers' own.
class ArtworkJobHandlers final : public jobs::JobHandlers {
 public:
  Status read_tags_for_job(local::LocalLibrary&, const jobs::ClaimedJob& job) override {
    return local::errors::invalid_job_type(job.job_type);
  }
  jobs::TagDecodeResult decode_read_tags_for_job(local::LocalLibrary&, std::optional<std::int64_t> file_id,
                                                 const std::optional<std::string>&) override {
    return jobs::TagDecodeFailure{false, file_id, "read_tags is not artwork work"};
  }
  Status persist_read_tags_in_transaction(local::LocalLibrary&, sqlite::Database&, const jobs::ClaimedJob& job,
                                          std::int64_t, const jobs::DecodedTags&) override {
    return local::errors::invalid_job_type(job.job_type);
  }
  Status extract_artwork_for_job(local::LocalLibrary& library, const jobs::ClaimedJob& job) override {
    return local::artwork::extract_artwork_for_job(library, job.file_id, job.file_path);
  }
  Result<std::shared_ptr<const jobs::ArtworkPlan>> prepare_artwork_for_job_io(
      local::LocalLibrary& library, std::optional<std::int64_t> file_id,
      const std::optional<std::string>& path) override {
    auto plan = local::artwork::prepare_artwork_for_job_io(library, file_id, path);
    if (!plan) return std::move(plan).error();
    if (!*plan) return std::shared_ptr<const jobs::ArtworkPlan>();
    return std::shared_ptr<const jobs::ArtworkPlan>(std::make_shared<PersistPlan>(std::move(**plan)));
  }
  Status persist_artwork_on_connection(sqlite::Database& db, const jobs::ArtworkPlan& plan) override {
    const auto* ours = dynamic_cast<const PersistPlan*>(&plan);
    if (ours == nullptr) return Error("artwork plan of another job work");
    return local::artwork::persist_artwork_on_connection(db, ours->plan);
  }
};

}  // namespace

std::shared_ptr<local::jobs::JobHandlers> make_engine_job_handlers() {
  return std::make_shared<local::scanner::tags::TagJobHandlers>(std::make_shared<ArtworkJobHandlers>());
}

}  // namespace corvane::local_core_adapter
