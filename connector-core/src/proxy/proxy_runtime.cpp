#include "proxy/listener.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::proxy {

ProxyRuntime& runtime_of(const app_state_lock::AppStateLock& state) { return state.part<ProxyRuntime>(); }

}  // namespace corvane::proxy
