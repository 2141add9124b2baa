#include "playback/playback_areas.hpp"

namespace corvane::playback {
namespace {

template <typename Part, typename Null>
std::shared_ptr<Part> part_or_null_object(const std::shared_ptr<Part>& part) {
  if (part) return part;
  return std::make_shared<Null>();
}

}  // namespace

PlaybackAreas::PlaybackAreas(Parts parts)
    : parts_(std::move(parts)),
      control_url_network_(part_or_null_object<control_url::ControlUrlNetwork, control_url::NoControlUrlNetwork>(
          parts_.control_url_network)),
      fetch_reports_(
          part_or_null_object<proxy::FetchReportListener, proxy::NoFetchReportListener>(parts_.fetch_reports)) {}

}  // namespace corvane::playback
