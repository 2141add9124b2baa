#include "discovery/description_fetch_asio.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/asio_runtime.hpp"
#include "common/net_errors.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// What the blocking client sends besides the request line: the same three headers.
constexpr std::string_view kUserAgent = "Corvane/" CORVANE_VERSION;

// The cause part of a failed request, worded through the network error table as the blocking
// client words it.
std::string failure_cause(const boost::system::error_code& error, std::chrono::milliseconds timeout) {
  if (error == beast::error::timeout) {
    return net_errors::condition_text(net_errors::Condition::TimedOut,
                                      fmt::format("operation timed out after {} milliseconds", timeout.count()));
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message || error == asio::error::eof) {
    return net_errors::condition_text(net_errors::Condition::EarlyEof, "the device closed the connection early");
  }
  if (error.category() == boost::system::system_category()) {
    const auto condition = net_errors::condition_for_errno(error.value());
    if (condition != net_errors::Condition::Other) return net_errors::condition_text(condition, error.message());
  }
  return error.message();
}

struct GetOutcome {
  // 0 while no status line came.
  int status = 0;
  std::string body;
  // The client's error text of a failed request.
  std::optional<std::string> error;
  bool body_too_large = false;
  bool cancelled = false;
};

// One GET, run on a strand: the stream's timer, its operations and a cancellation's waker (which
// posts to the stream's executor) take turns there.
asio::awaitable<GetOutcome> get_description(HttpRequestTarget target, std::string url,
                                            std::chrono::milliseconds timeout, Cancellation cancellation) {
  GetOutcome outcome;
  auto stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
  std::uint64_t waker = 0;
  if (cancellation) {
    waker = cancellation->add_waker([stream] { asio::post(stream->get_executor(), [stream] { stream->cancel(); }); });
  }
  const auto stopped = [&] { return cancellation && cancellation->is_cancelled(); };
  const auto failed = [&](const boost::system::error_code& error) {
    if (stopped()) {
      outcome.cancelled = true;
    } else if (error == http::error::body_limit) {
      outcome.body_too_large = true;
      outcome.error = std::string(kHttpBodyTooLargeText);
    } else {
      outcome.error = net_errors::sending_request_error(url.substr(0, url.find('?')), failure_cause(error, timeout));
    }
  };

  boost::system::error_code error;
  stream->expires_after(timeout);
  if (!stopped()) {
    const auto address = asio::ip::make_address(target.address, error);
    if (!error) {
      co_await stream->async_connect(asio::ip::tcp::endpoint(address, target.port),
                                     asio::redirect_error(asio::use_awaitable, error));
    }
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(upnp_description::kMaxDescriptionBytes);
  beast::flat_buffer buffer;
  if (stopped()) {
    outcome.cancelled = true;
  } else if (error) {
    failed(error);
  } else {
    http::request<http::empty_body> request{http::verb::get, target.target, 11};
    request.set(http::field::host, target.host_header);
    request.set(http::field::user_agent, kUserAgent);
    request.set(http::field::accept, "*/*");
    co_await http::async_write(*stream, request, asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      failed(error);
    } else {
      outcome.status = static_cast<int>(parser.get().result_int());
      if (outcome.status >= 200 && outcome.status < 300) {
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
          failed(error);
        } else {
          outcome.body = std::move(parser.get().body());
        }
      }
    }
  }
  if (cancellation) cancellation->remove_waker(waker);
  boost::system::error_code ignored;
  stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream->close();
  co_return outcome;
}

// The checks, the three probes side by side and the record, on the blocking pool.
asio::awaitable<Result<renderer::Renderer>> describe_answer(runtime::Runtime& runtime, const std::string& location,
                                                            std::string body, const DescriptionFetchContext& context) {
  auto checked =
      co_await runtime::spawn_blocking(runtime, [&] { return check_description(location, std::move(body), context); });
  if (!checked) co_return std::move(checked).error();
  // None of the probes can fail the fetch.
  auto [raat, sink_protocols, set_next] =
      co_await (runtime::spawn_blocking(runtime, [&] { return run_raat_probe(*checked, context); }) &&
                runtime::spawn_blocking(runtime, [&] { return run_sink_probe(*checked, context); }) &&
                runtime::spawn_blocking(runtime, [&] { return run_set_next_probe(*checked, context); }));
  CapabilityAnswers answers{std::move(raat), std::move(sink_protocols), set_next};
  co_return co_await runtime::spawn_blocking(
      runtime, [&] { return assemble_renderer(*checked, std::move(answers)); });
}

}  // namespace

asio::awaitable<Result<renderer::Renderer>> fetch_renderer_description_async(runtime::Runtime& runtime,
                                                                            std::string location,
                                                                            DescriptionFetchContext context) {
  if (auto refused = check_before_request(location, context); !refused) co_return std::move(refused).error();
  auto target = http_request_target(location);
  if (!target) {
    co_return co_await runtime::spawn_blocking(
        runtime, [&location, &context] { return fetch_renderer_description(location, context); });
  }

  // The stream's time-out and a cancellation from another thread meet its operations on the
  // I/O threads, so the request runs on a strand of its own.
  GetOutcome got = co_await asio::co_spawn(
      asio::make_strand(runtime::io_context(runtime)),
      get_description(std::move(*target), location, description_request_timeout(context), context.cancellation),
      asio::use_awaitable);
  if (got.cancelled) co_return Error(std::string(kHttpCancelledText));
  if (got.status == 0) {
    if (got.body_too_large) co_return Error(std::string(kHttpBodyTooLargeText));
    co_return description_request_failed(location, *got.error, context);
  }
  if (got.status < 200 || got.status >= 300) co_return description_status_refused(location, got.status, context);
  // Once the status line is in, what fails is reading the body: the client's error as it is.
  if (got.error) co_return Error(std::move(*got.error));

  // Past the request, a caller's deadline cuts what the answered description still waits for
  // (its probes) by cancelling them.
  DescriptionFetchContext probing = context;
  std::optional<asio::steady_timer> cut_off;
  std::uint64_t outer_waker = 0;
  if (context.deadline) {
    auto cut = std::make_shared<CancellationToken>();
    if (context.cancellation) outer_waker = context.cancellation->add_waker([cut] { cut->cancel(); });
    probing.cancellation = cut;
    cut_off.emplace(co_await asio::this_coro::executor, *context.deadline);
    cut_off->async_wait([cut](const boost::system::error_code& error) {
      if (!error) cut->cancel();
    });
  }
  auto record = co_await describe_answer(runtime, location, std::move(got.body), probing);
  if (outer_waker != 0) context.cancellation->remove_waker(outer_waker);
  co_return record;
}

asio::awaitable<std::optional<renderer::Renderer>> direct_description_probe(runtime::Runtime& runtime,
                                                                           std::string candidate_location,
                                                                           DescriptionFetchContext context) {
  const auto deadline = Clock::now() + kDirectProbeLimit;
  context.deadline = context.deadline ? std::min(*context.deadline, deadline) : deadline;
  context.rejections = [deadline, sink = std::move(context.rejections)](std::string_view message,
                                                                        std::string_view at) {
    if (sink && Clock::now() < deadline) sink(message, at);
  };
  auto result = co_await fetch_renderer_description_async(runtime, std::move(candidate_location), std::move(context));
  if (Clock::now() >= deadline || !result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace corvane::upnp
