#pragma once
// The backend's relay at "/" of the API hosts: a WebSocket that bridges of desktop machines
// open with an access token this cloud issued (else 401). It acknowledges each init frame,
// keeps each machine's relay token, sends the transport commands a test queues and keeps the
// results that come back. How the next connection behaves is scripted:
//
//   /_control/relay?mode=M    the next connection's mode: ack (default), no_ack, wrong_ack
//                             (success false, then success true for another id), ping (after
//                             the ack), close_4410, close_no_frame, stream_end (TCP closed
//                             without a close frame), 500, stall (upgrade never answered)
//   /_control/relay/command?machine=ID&command=C&correlation_id=X[&args=JSON]
//                             queues a transport command for that machine's bridge
//   /_control/relay/raw?machine=ID&text=T
//                             queues the text T as it is (a malformed command, say)
//   /_control/relay/seen      what the relay saw: "connections" (mode, authorised), "frames"
//                             (received texts as JSON, closes as {"close":code,"reason":R},
//                             pongs as {"pong":payload}), "relay_tokens" by machine; a frame
//                             with the correlation id of a command sent gets "relay_us", the
//                             microseconds from that command's write to the frame's arrival
//
// The backend's transport relay for pages, POST /api/transport/relay with the machine's relay
// token as Bearer and a JSON body of machine_id, correlation_id, command and args: 401 when
// the token is not the one that machine's bridge registered, else the command goes to that
// bridge and its "transport_result" frame is the answer (504 after 20 s without one). Pages
// of any origin may call it (CORS pre-flight answered).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange.hpp"

namespace corvane::fake_cloud {

class Relay {
 public:
  std::string take_mode();
  void note_connection(const std::string& mode, bool authorised);
  void note_frame(nlohmann::ordered_json frame);
  // The next text queued for the machine's bridge.
  std::optional<std::string> take_command(const std::string& machine);
  // Called just before a queued text goes out: its correlation id's clock starts.
  void note_sent(const std::string& text);
  Reply control(const Request& request);
  Reply forward(const Request& request);

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable frame_noted_;
  std::deque<std::string> modes_;
  std::map<std::string, std::deque<std::string>> commands_;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_at_;  // by correlation id
  nlohmann::ordered_json connections_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json frames_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json relay_tokens_ = nlohmann::ordered_json::object();
};

// The one relay of this cloud process.
Relay& relay();

}  // namespace corvane::fake_cloud
