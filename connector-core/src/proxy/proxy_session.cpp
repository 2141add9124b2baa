#include "proxy/proxy_session.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "audio/dsd_demuxer.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace corvane::proxy_session {
namespace {

constexpr std::string_view kDefaultContentType = "audio/wav";
constexpr std::string_view kFileScheme = "file://";

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kContentTypes{{
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"mqa", "audio/flac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},
    {"alac", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg; codecs=opus"},
    {"wma", "audio/x-ms-wma"},
    {"dsf", "audio/x-dsf"},
    {"dff", "audio/x-dff"},
    {"ape", "audio/x-ape"},
    {"wv", "audio/x-wavpack"},
}};

// The text after the last dot of the file name; none for a name without a dot, a name
// whose only dot leads it, and "..".
std::optional<std::string_view> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string content_type_for_local_path(std::string_view path) {
  const std::optional<std::string_view> extension = path_extension(path);
  if (!extension || !utf8::is_valid_utf8(*extension)) return std::string(kDefaultContentType);
  return std::string(content_type_for_audio_extension(*extension));
}

}  // namespace

std::string_view debug_text(StreamConsumer consumer) {
  return consumer == StreamConsumer::Network ? "Network" : "Browser";
}

// ASCII folding is enough: no non-ASCII character lower-cases to a letter of the table.
std::string_view content_type_for_audio_extension(std::string_view extension) {
  const std::string lower = ascii::lower(extension);
  for (const auto& [known, content_type] : kContentTypes) {
    if (lower == known) return content_type;
  }
  return kDefaultContentType;
}

std::string content_type_for_audio_path(std::string_view path) {
  return content_type_for_local_path(path);
}

ProxySession ProxySession::local_file(std::string_view path, StreamConsumer consumer) {
  ProxySession session;
  session.source = std::string(kFileScheme) + std::string(path);
  session.content_type = content_type_for_local_path(path);
  session.is_dsd = dsd_demuxer::is_dsd_path_str(path);
  session.consumer = consumer;
  return session;
}

ProxySession ProxySession::network_local_file(std::string_view path, std::string_view target_ip,
                                              std::optional<RendererTranscode> network_delivery,
                                              std::optional<std::uint32_t> dsd_pcm_rate) {
  ProxySession session = local_file(path, StreamConsumer::Network);
  session.target_ip = std::string(target_ip);
  session.network_delivery = network_delivery;
  session.dsd_pcm_rate = dsd_pcm_rate;
  return session;
}

ProxySession ProxySession::https_network(std::string_view url, std::string_view target_ip) {
  ProxySession session;
  session.source = std::string(url);
  session.target_ip = std::string(target_ip);
  session.consumer = StreamConsumer::Network;
  return session;
}

std::optional<std::string> ProxySession::file_path() const {
  if (source.compare(0, kFileScheme.size(), kFileScheme) != 0) return std::nullopt;
  return source.substr(kFileScheme.size());
}

}  // namespace corvane::proxy_session
