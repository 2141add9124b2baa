#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "common/background_tasks.hpp"
#include "common/http_client.hpp"
#include "proxy/network_stream.hpp"
#include "proxy/upstream_target.hpp"

namespace corvane::proxy {
namespace {

// Upstream bytes waiting for the client; the transfer pauses while this much is unread, so
// a slow renderer holds back the download instead of filling memory.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
constexpr int kMaxRedirects = 10;

// What the transfer thread and the relay share.
struct Transfer {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool head_ready = false;
  UpstreamHead head;
  std::string pending;
  bool finished = false;
  bool cancelled = false;
  std::optional<Error> failure;
};

// Wakes both sides and ends the request.
void cancel_transfer(Transfer& transfer, CancellationToken& token) {
  {
    std::lock_guard lock(transfer.mutex);
    transfer.cancelled = true;
  }
  transfer.changed.notify_all();
  token.cancel();
}

class HttpUpstream final : public UpstreamStream {
 public:
  HttpUpstream(std::shared_ptr<Transfer> transfer, std::shared_ptr<CancellationToken> token)
      : transfer_(std::move(transfer)), token_(std::move(token)) {}

  // The transfer thread ends on its own once cancelled; nobody waits for it here (its opener
  // joins it), so the last owner may be an I/O thread.
  ~HttpUpstream() override { cancel(); }

  const UpstreamHead& head() const override { return transfer_->head; }

  Result<std::string> next_chunk() override {
    std::unique_lock lock(transfer_->mutex);
    transfer_->changed.wait(lock, [&] { return !transfer_->pending.empty() || transfer_->finished; });
    if (!transfer_->pending.empty()) {
      std::string chunk = std::exchange(transfer_->pending, {});
      transfer_->changed.notify_all();
      return chunk;
    }
    if (transfer_->failure && !transfer_->cancelled) return *transfer_->failure;
    return std::string();
  }

  void cancel() override { cancel_transfer(*transfer_, *token_); }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<CancellationToken> token_;
};

void run_transfer(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<CancellationToken>& token,
                  std::string url, std::optional<std::string> range, HttpConnectJudge judge) {
  HttpRequest request;
  request.url = std::move(url);
  request.judge_connection = std::move(judge);
  if (range) request.headers.push_back(HttpHeader{"Range", *range});
  request.max_redirects = kMaxRedirects;
  request.max_response_bytes = 0;  // whole tracks stream through
  request.cancellation = token;
  request.on_head = [&](const HttpResponse& answer) {
    std::lock_guard lock(transfer->mutex);
    transfer->head.status = answer.status;
    transfer->head.final_url = answer.effective_url;
    for (const auto& header : answer.headers) transfer->head.headers.emplace_back(header.name, header.value);
    transfer->head_ready = true;
    transfer->changed.notify_all();
    return !transfer->cancelled;
  };
  request.on_body_chunk = [&](std::string_view chunk) {
    std::unique_lock lock(transfer->mutex);
    transfer->changed.wait(lock, [&] { return transfer->pending.size() < kMaxPendingBytes || transfer->cancelled; });
    if (transfer->cancelled) return false;
    transfer->pending.append(chunk);
    transfer->changed.notify_all();
    return true;
  };
  auto outcome = HttpClient().send(std::move(request));
  std::lock_guard lock(transfer->mutex);
  if (!outcome) transfer->failure = std::move(outcome).error();
  transfer->finished = true;
  transfer->changed.notify_all();
}

}  // namespace

UpstreamOpener http_client_upstream_opener(std::shared_ptr<const LanAddress> lan_address) {
  // The transfers run on threads the opener owns: when its last copy goes (with the listener's
  // context), every transfer still running is cancelled and joined.
  auto transfers = std::make_shared<runtime::BackgroundTasks>();
  return [transfers, judge = upstream_connection_judge(std::move(lan_address))](
             const std::string& url,
             const std::optional<std::string>& range) -> Result<std::unique_ptr<UpstreamStream>> {
    auto transfer = std::make_shared<Transfer>();
    auto token = std::make_shared<CancellationToken>();
    auto work = [transfer, token, url, range, judge](std::stop_token stop) {
      const std::stop_callback cancel_on_stop(stop, [&] { cancel_transfer(*transfer, *token); });
      run_transfer(transfer, token, url, range, judge);
    };
    if (auto started = transfers->spawn("upstream-transfer", std::move(work)); !started) {
      return Error("error sending request: " + started.error().message);
    }
    std::unique_lock lock(transfer->mutex);
    if (!transfer->changed.wait_for(lock, kUpstreamHeadLimit, [&] { return transfer->head_ready || transfer->finished; })) {
      lock.unlock();
      cancel_transfer(*transfer, *token);
      return Error(fmt::format("upstream timed out: no answer within {} seconds",
                               std::chrono::duration_cast<std::chrono::seconds>(kUpstreamHeadLimit).count()));
    }
    if (!transfer->head_ready) {
      return transfer->failure ? *transfer->failure : Error(std::string("error sending request: early eof"));
    }
    lock.unlock();
    return std::unique_ptr<UpstreamStream>(new HttpUpstream(std::move(transfer), std::move(token)));
  };
}

}  // namespace corvane::proxy
