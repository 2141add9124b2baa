#include "ipc_client_slots.hpp"

namespace corvane::service_ipc {

ClientHold::~ClientHold() { slots_.release(*this); }

void ClientHold::heard_from() {
  std::lock_guard lock(slots_.mutex_);
  if (silent_) slots_.leave_silence_locked(*this);
}

std::unique_ptr<ClientHold> ClientSlots::admit(std::function<void()> close) {
  std::function<void()> close_evicted;
  std::unique_ptr<ClientHold> hold;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= max_connections_) {
      if (silent_.empty()) return nullptr;
      ClientHold& oldest = *silent_.front();
      leave_silence_locked(oldest);
      close_evicted = oldest.close_;
    }
    hold.reset(new ClientHold(*this, std::move(close)));
    hold->silent_place_ = silent_.insert(silent_.end(), hold.get());
    ++open_;
  }
  // A copy: the evicted client may let go of its hold meanwhile.
  if (close_evicted) close_evicted();
  return hold;
}

void ClientSlots::leave_silence_locked(ClientHold& hold) {
  hold.silent_ = false;
  silent_.erase(hold.silent_place_);
}

void ClientSlots::release(ClientHold& hold) {
  std::lock_guard lock(mutex_);
  if (hold.silent_) leave_silence_locked(hold);
  --open_;
}

}  // namespace corvane::service_ipc
