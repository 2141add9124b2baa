#include "proxy/media_replies.hpp"

#include <fmt/format.h>

#include "logging/proxy_log.hpp"

namespace corvane::proxy {
namespace {

constexpr std::uint64_t kPieceBytes = 256 * 1024;

class CachedBodySource final : public BodySource {
 public:
  CachedBodySource(CachedBodyHandle body, std::uint64_t first, std::uint64_t length)
      : body_(std::move(body)), position_(first), end_(first + length) {}
  Result<std::string> next_chunk() override {
    if (position_ >= end_) return std::string();
    auto piece = body_->read(position_, std::min(kPieceBytes, end_ - position_));
    if (piece) position_ += piece->size();
    return piece;
  }
  void cancel() override {}

 private:
  CachedBodyHandle body_;
  std::uint64_t position_;
  std::uint64_t end_;
};

class ComputedBodySource final : public BodySource {
 public:
  ComputedBodySource(RangeProducer produce, std::uint64_t first, std::uint64_t length)
      : produce_(std::move(produce)), position_(first), end_(first + length) {}
  Result<std::string> next_chunk() override {
    if (position_ >= end_) return std::string();
    const std::uint64_t length = std::min(kPieceBytes, end_ - position_);
    std::string piece;
    piece.reserve(static_cast<std::size_t>(length));
    auto produced = produce_(position_, length, [&piece](std::span<const std::uint8_t> bytes) {
      piece.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Status();
    });
    if (!produced) return std::move(produced).error();
    // The head announced every byte: a source that gives fewer ends the body as a failure.
    if (piece.size() != length) {
      return fail(fmt::format("body ended at byte {} of {}", position_ + piece.size(), end_));
    }
    position_ += length;
    return piece;
  }
  void cancel() override {}

 private:
  RangeProducer produce_;
  std::uint64_t position_;
  std::uint64_t end_;
};

BodyFinished served_line(std::string label, std::string session_id) {
  return [label = std::move(label), session_id = std::move(session_id)](std::uint64_t sent, const FileByteRange& range,
                                                                        std::uint64_t total) {
    if (!log_enabled(LogLevel::debug)) return;
    log_line(LogLevel::debug, fmt::format("[Proxy] {} session {} served {} bytes ({}-{}/{})", label, session_id, sent,
                                          range.first, range.last, total));
  };
}

Reply answer(std::uint64_t total, std::string_view content_type, const std::optional<std::string>& range_header,
             MediaFetch fetch, BodyFinished finished,
             const std::function<std::shared_ptr<BodySource>(const FileByteRange&)>& make_source) {
  const FileByteRange range = parse_file_byte_range(range_header, total);
  if (range.kind == FileByteRange::Kind::unsatisfiable) {
    if (fetch.telemetry && fetch.store) {
      proxy_fetch_telemetry::finalize_session_fetch_telemetry(*fetch.store, fetch.session_id, std::move(*fetch.telemetry), 416,
                                                              content_type, 0, 0);
    }
    return Reply::fixed(media_unsatisfiable_reply(range));
  }
  Reply reply;
  reply.head = media_body_head(range, content_type);
  if (range.length > 0) reply.source = make_source(range);
  reply.on_finished = [range, total, type = std::string(content_type), fetch = std::move(fetch),
                       finished = std::move(finished)](std::uint64_t sent) mutable {
    if (finished) finished(sent, range, total);
    if (fetch.telemetry && fetch.store) {
      proxy_fetch_telemetry::finalize_session_fetch_telemetry(*fetch.store, fetch.session_id, std::move(*fetch.telemetry),
                                                              range.status(), type, range.length, sent);
    }
  };
  return reply;
}

}  // namespace

std::string media_body_head(const FileByteRange& range, std::string_view content_type) {
  std::string head = fmt::format("{}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", range.status_line(), content_type,
                                 range.length);
  if (range.kind == FileByteRange::Kind::partial) head += fmt::format("Content-Range: {}\r\n", *range.content_range);
  head +=
      "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range, "
      "Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n";
  return head;
}

std::string media_unsatisfiable_reply(const FileByteRange& range) {
  return fmt::format(
      "{}\r\nContent-Range: {}\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: "
      "*\r\nAccess-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n",
      range.status_line(), range.content_range.value_or(""));
}

BodyFinished log_wav_served(std::string session_id) { return served_line("WAV", std::move(session_id)); }

BodyFinished log_flac_served(std::string session_id) {
  return served_line("network FLAC transcode", std::move(session_id));
}

Reply serve_cached_body(CachedBodyHandle body, std::string_view content_type,
                        const std::optional<std::string>& range_header, MediaFetch fetch, BodyFinished finished) {
  const std::uint64_t total = body->size();
  return answer(total, content_type, range_header, std::move(fetch), std::move(finished),
                [&body](const FileByteRange& range) {
                  return std::make_shared<CachedBodySource>(body, range.first, range.length);
                });
}

Reply serve_computed_body(std::uint64_t total, std::string_view content_type, RangeProducer produce,
                          const std::optional<std::string>& range_header, MediaFetch fetch, BodyFinished finished) {
  return answer(total, content_type, range_header, std::move(fetch), std::move(finished),
                [&produce](const FileByteRange& range) {
                  return std::make_shared<ComputedBodySource>(std::move(produce), range.first, range.length);
                });
}

}  // namespace corvane::proxy
