#include "command_invocation.hpp"

#include <atomic>

namespace corvane::app {

struct AnswerChannel::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

AnswerChannel::AnswerChannel(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void AnswerChannel::deliver(bool resolved, std::string json_value) const {
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(resolved, std::move(json_value));
}

void AnswerChannel::resolve(const nlohmann::json& value) const {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& error) {
    // A value that cannot be written as JSON (invalid UTF-8 text) rejects with the writer's text.
    deliver(false, nlohmann::json(std::string(error.what())).dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  deliver(true, std::move(text));
}

void AnswerChannel::resolve_json_text(std::string json_text) const { deliver(true, std::move(json_text)); }

void AnswerChannel::reject(std::string_view error_text) const {
  deliver(false, nlohmann::json(std::string(error_text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AnswerChannel::reject_value(const nlohmann::json& error) const {
  deliver(false, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool AnswerChannel::answered() const { return state_->answered.load(); }

}  // namespace corvane::app
