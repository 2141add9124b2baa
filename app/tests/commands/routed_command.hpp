#pragma once
// A command routed through the command table as the page sends it, and its answer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command_handler.hpp"

namespace corvane::app::routed_command {

struct Answer {
  bool resolved = false;
  nlohmann::json value;
};

// A command started; its answer arrives later through `wait`.
class Pending {
 public:
  Answer wait(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(slot_->mutex);
    slot_->done.wait_for(lock, limit, [this] { return slot_->answer.has_value(); });
    return slot_->answer.value_or(Answer{false, "no answer"});
  }
  bool answered() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->answer.has_value();
  }

 private:
  friend Pending start(const std::string& name, const nlohmann::json& args, const CommandContext& context);
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

inline Pending start(const std::string& name, const nlohmann::json& args, const CommandContext& context) {
  Pending pending;
  route_command(name, args.dump(),
                AnswerChannel([slot = pending.slot_](bool resolved, std::string json_value) {
                  std::lock_guard lock(slot->mutex);
                  slot->answer = Answer{resolved, nlohmann::json::parse(json_value)};
                  slot->done.notify_all();
                }),
                context);
  return pending;
}

inline Answer call(const std::string& name, const nlohmann::json& args, const CommandContext& context,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  return start(name, args, context).wait(limit);
}

}  // namespace corvane::app::routed_command
