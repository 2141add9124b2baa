#pragma once
// The library engine handle: the engine the program opened (or why it did not), the event sink
// the library reports to with the events held back on their way, and what lives and dies with
// the engine: the catalogue-initialisation gate, how far the write overlay got, the admission
// of the governed reads and their kept read connections, and the writers' queue. Releasing the
// engine closes the gate, forgets the overlay and closes the kept connections.

#include <atomic>
#include <memory>
#include <mutex>

#include "common/poison_mutex.hpp"
#include "local_library/bounded_writer.hpp"
#include "local_library/catalog_changed_signal.hpp"
#include "local_library/catalog_init_gate.hpp"
#include "local_library/frontend_emit_coalesce.hpp"
#include "local_library/library_write_init.hpp"
#include "local_library/local_core_adapter.hpp"
#include "local_library/read_connection_pool.hpp"
#include "local_library/read_governance.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::local_core_adapter {

struct LocalCoreHandle {
  StateMutex state{LocalCoreState{NotInitialized{}}};

  // Stored once by the program's setup; read without a lock afterwards.
  std::atomic<events::EventSink*> event_sink{nullptr};
  std::mutex event_sink_mutex;  // guards the first store of event_sink_owner
  std::shared_ptr<events::EventSink> event_sink_owner;
  // Library events held back on their way to the sink.
  PoisonMutex<frontend_emit_coalesce::FrontendEmitCoalescer> emit_coalescer;
  catalog_changed_signal::DeferredCatalogChange catalog_change;

  local_library::catalog_init_gate::Gate init_gate;
  local_library::commands::WriteInitState write_init;
  local_library::read_governance::ReadAdmission read_admission;
  local_library::read_governance::ReadConnectionPool read_pool;
  // The catalogue's writers take their turn here.
  local_library::bounded_writer::WriteQueue write_queue;
};

// The program's engine handle, which the library's free functions reach.
LocalCoreHandle& local_core_handle();

}  // namespace corvane::local_core_adapter
