#include "advance/last_playback_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "state/web_state.hpp"

namespace corvane::last_playback_session {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::last_playback_session";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxQueuedWrites = 64;

std::string volume_text(const std::optional<std::uint8_t>& volume) {
  return volume ? fmt::format("Some({})", *volume) : std::string("None");
}

bool blank(std::string_view text) { return ascii::trim(text).empty(); }

}  // namespace

std::filesystem::path file_path(const std::filesystem::path& directory) { return directory / kFileName; }

std::string to_text(const LastPlaybackSession& record, bool pretty) {
  nlohmann::ordered_json object;
  object["zone_id"] = record.zone_id;
  object["zone_name"] = record.zone_name;
  object["zone_type"] = record.zone_type;
  if (record.volume) object["volume"] = *record.volume;
  return object.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LastPlaybackSession> from_text(std::string_view text) {
  auto parsed = json::parse_strict(text, kMaxFileBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  const auto id = object.find("zone_id");
  const auto name = object.find("zone_name");
  if (id == object.end() || !id->is_string() || name == object.end() || !name->is_string()) return std::nullopt;
  LastPlaybackSession record{id->get<std::string>(), name->get<std::string>(), "", std::nullopt};
  if (const auto type = object.find("zone_type"); type != object.end()) {
    if (!type->is_string()) return std::nullopt;
    record.zone_type = type->get<std::string>();
  }
  if (const auto volume = object.find("volume"); volume != object.end() && !volume->is_null()) {
    if (!volume->is_number_unsigned() || volume->get<std::uint64_t>() > 255) return std::nullopt;
    record.volume = static_cast<std::uint8_t>(volume->get<std::uint64_t>());
  }
  return record;
}

std::optional<LastPlaybackSession> load(const std::filesystem::path& directory) {
  return load_from(file_path(directory));
}

std::optional<LastPlaybackSession> load_from(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return from_text(*text);
}

Status save(const std::filesystem::path& directory, const LastPlaybackSession& record) {
  Status saved = save_to(file_path(directory), record);
  if (saved) {
    CORVANE_LOG_INFO(kTarget, "[last-session] saved zone={} name={} vol={}", record.zone_id, record.zone_name,
                     volume_text(record.volume));
  }
  return saved;
}

Status save_to(const std::filesystem::path& path, const LastPlaybackSession& record) {
  if (blank(record.zone_id)) return fail("empty zone_id");
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(error.message());
  std::string text = to_text(record, /*pretty=*/true);
  // A record the loader would refuse must not replace one it can read.
  if (text.size() > kMaxFileBytes) return fail(fmt::format("record too large ({} bytes)", text.size()));
  return fs::write_file_atomic(path, text);
}

LastPlaybackSession merged(std::optional<LastPlaybackSession> stored, std::string_view zone_id,
                           std::string_view zone_name, std::string_view zone_type, std::optional<std::uint8_t> volume) {
  if (!stored) return {std::string(zone_id), std::string(zone_name), std::string(zone_type), volume};
  LastPlaybackSession record = std::move(*stored);
  // Another zone's name and type would describe the wrong device.
  if (record.zone_id != zone_id) {
    record.zone_name.clear();
    record.zone_type.clear();
  }
  record.zone_id = std::string(zone_id);
  if (!blank(zone_name)) record.zone_name = std::string(zone_name);
  if (!blank(zone_type)) record.zone_type = std::string(zone_type);
  if (volume) record.volume = volume;
  return record;
}

SessionRecorder::SessionRecorder(std::filesystem::path directory)
    : directory_(std::move(directory)), writer_([this](std::stop_token stop) { run(stop); }) {}

void SessionRecorder::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kMaxQueuedWrites) queue_.pop_front();  // a later merge supersedes it
  queue_.push_back(std::move(work));
  changed_.notify_all();
}

void SessionRecorder::run(const std::stop_token& stop) {
  thread_name::set_current("last-session");
  std::unique_lock lock(mutex_);
  // A stop request ends the loop only once the queue is empty: a noted zone is not lost at exit.
  while (changed_.wait(lock, stop, [this] { return !queue_.empty(); })) {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    work();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void SessionRecorder::flush_pending_writes() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SessionRecorder::merge_and_save(const std::string& zone_id, const std::string& zone_name,
                                     const std::string& zone_type, std::optional<std::uint8_t> volume) {
  std::lock_guard lock(merge_mutex_);
  (void)save(directory_, merged(load(directory_), zone_id, zone_name, zone_type, volume));
}

void SessionRecorder::note(std::string_view zone_id, std::string_view zone_name, std::string_view zone_type,
                           std::optional<std::uint8_t> volume) {
  if (blank(zone_id)) return;
  post([this, id = std::string(zone_id), name = std::string(zone_name), type = std::string(zone_type), volume] {
    merge_and_save(id, name, type, volume);
  });
}

void SessionRecorder::note_volume(std::uint8_t volume) {
  post([this, volume] {
    std::lock_guard lock(merge_mutex_);
    auto stored = load(directory_);
    if (!stored) return;
    stored->volume = volume;
    (void)save(directory_, *stored);
  });
}

void SessionRecorder::persist(std::string_view zone_id, std::string_view zone_name,
                              const std::optional<std::string>& zone_type, std::optional<std::uint8_t> volume) {
  if (blank(zone_id)) return;
  merge_and_save(std::string(zone_id), std::string(zone_name), zone_type.value_or(""), volume);
}

namespace seed {

std::string js_literal(std::string_view text) {
  std::string literal = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // JSON allows these two raw; older script engines end a string literal at them.
  for (const auto& [raw, escaped] : {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
                                     std::pair<std::string_view, std::string_view>{"\xE2\x80\xA9", "\\u2029"}}) {
    for (auto at = literal.find(raw); at != std::string::npos; at = literal.find(raw, at + escaped.size())) {
      literal.replace(at, raw.size(), escaped);
    }
  }
  return literal;
}

std::string localstorage_seed_js(const LastPlaybackSession& record) {
  const std::string type = record.zone_type.empty() ? "upnp" : record.zone_type;
  const std::string volume = js_literal(record.volume ? std::to_string(*record.volume) : std::string());
  return "(function(){try{\n"
         "var id=" + js_literal(record.zone_id) + ";\n"
         "if(!id)return;\n"
         "localStorage.setItem('corvane_connector_active_zone',id);\n"
         "localStorage.setItem('corvane_saved_zone_meta',JSON.stringify({id:id,name:" + js_literal(record.zone_name) +
         ",type:" + js_literal(type) + "}));\n"
         "if(" + volume + ")localStorage.setItem('corvane_saved_zone_volume'," + volume + ");\n"
         "}catch(e){}})();";
}

}  // namespace seed

void inject_into_webview(const std::filesystem::path& directory,
                         const std::function<Status(std::string_view script)>& evaluate) {
  const auto record = load(directory);
  // The page's stored preferences ride in the same evaluation as the zone seed.
  const std::string script = (record ? seed::localstorage_seed_js(*record) : std::string()) +
                             web_state::localstorage_seed_js();
  if (script.empty()) return;
  const Status evaluated = evaluate(script);
  if (!evaluated) {
    CORVANE_LOG_WARN(kTarget, "[last-session] localStorage seed eval failed: {}", evaluated.error().message);
    return;
  }
  if (!record) return;
  if (const auto again = load(directory)) {
    CORVANE_LOG_INFO(kTarget, "[last-session] seeded localStorage zone={} vol={}", again->zone_id,
                     volume_text(again->volume));
  }
}

}  // namespace corvane::last_playback_session
