// fake-renderer: a small UPnP MediaRenderer for tests. It speaks the real protocol on the
// wire (SSDP, description and SCPDs, AVTransport, RenderingControl, ConnectionManager and,
// when asked, OpenHome SOAP) and really fetches the stream it is told to play.
//
//   fake-renderer --name "Kitchen" --bind 10.77.0.1 --openhome --no-set-next
//                 --fault Play=701 --answer-delay-ms 3000 [--config renderer.json]
//
// Identity: --name, --manufacturer, --model, --model-number, --udn, --sink (comma-separated
// protocolInfo); --description-path /rootDesc.xml serves the description there. Services:
// --openhome adds OpenHome beside AVTransport; --openhome-only drops
// AVTransport. --log FILE appends JSON lines (shared/event_log.hpp): "get" (path), "action"
// on arrival (path, service, action, args), "answer" (action_seq, action, status, hung),
// "fetch_start" and "fetch_end" (url, range, status, bytes, sha256: see stream_fetcher.hpp).
// --fetch-range "bytes=0-" sends that Range header with every stream fetch.
//
// Misbehaviour, as flags or later as "name=value" lines POSTed to /fake/behaviour:
//   --fault Action=code          that action always answers this UPnP fault (HTTP 500)
//   --fault-once Action=code     the next answer of Action is this fault (repeatable)
//   --fail-first Action=N[:code] the first N answers of Action are faults (501 by default)
//   --garble Action=empty-500|not-xml|other-action|huge
//   --delay Action=ms, --answer-delay-ms ms, --description-delay-ms ms
//   --hang Action ("*": every action): the request is read and never answered
//   --load-ms ms, --never-load   TRANSITIONING after SetAVTransportURI
//   --start-ms ms                TRANSITIONING after Play before PLAYING
//   --wedge-plays N, --never-play  Play accepted, PLAYING never reached
//   --reject-play                Play ends in STOPPED
//   --fault-on Action=code       every answer of Action faults until "reset"
//   --fixed-volume               SetVolume accepted, GetVolume answers 0
//   --volume-delay-ms ms         SetVolume takes effect this long after its answer
//   --no-fetch                   Play accepted and PLAYING, the stream never fetched ("fetch_skipped")
//   POST "freeze-position=true|false", "jump-position=seconds": the track clock stops or leaps
//   --start-latency-ms ms        Play answers PLAYING at once; the track is heard this much later
//   --next-mode gapless|transitioning|stopped|load-stop|ignore, --next-pass-ms ms: what happens
//                                to a SetNext URI at the end of the track (see device.hpp)
//   --prefetch-ms ms             the queued URI is fetched this long before the end (5000)
//   --freeze-near-end-ms ms      the position freezes this long before the end while PLAYING
//   SetNext refused: --no-set-next (not in the SCPD) or --fault SetNextAVTransportURI=code
//   --kef ok|wrong-shape|error500|hang  a KEF W2 speaker (maker KEF, model LSX II) with its JSON
//                                volume API (/api/getData, /api/setData; events "kef")
//
// Instants, on CLOCK_MONOTONIC ("at_mono_ms", comparable across instances on one machine):
// "play" (a Play arrived, with the loaded URI), "track_start" (the track is heard: after the
// start latency, or at the previous track's end for a gapless move), "track_end" (the clock
// reached the duration).
//
// The track clock runs in real time while PLAYING, holds while paused or starved of data and
// ends the track (STOPPED, or the queued next track) at its duration, taken from the stream
// (FLAC STREAMINFO, WAV header) or the DIDL `duration`. The fetch reads a few seconds ahead of
// the position; Seek fetches again from the target's byte offset; a stream cut short is
// fetched on from where it stopped.
// GET /status answers the transport state and counters as JSON, with the SHA-256 and size of the
// last body fetched to its end.
//
// Prints "READY http_port=<port> location=<url>" once both sides run; SIGINT or SIGTERM sends
// byebye and exits.

#include <csignal>
#include <iostream>

#include "device.hpp"
#include "server.hpp"
#include "shared/stop_signals.hpp"

int main(int argc, char** argv) {
  using namespace corvane::fake_renderer;
  Config config;
  if (const auto error = parse_arguments(argc, argv, config)) {
    std::cerr << "fake-renderer: " << *error << "\n";
    return 2;
  }
  const sigset_t signals = corvane::peers::block_stop_signals();

  Device device(config);
  Servers servers(device);
  const auto port = servers.start_http();
  if (port == 0) {
    std::cerr << "fake-renderer: cannot listen on " << config.bind_address << ":" << config.http_port << "\n";
    return 1;
  }
  if (config.ssdp && !servers.start_ssdp()) {
    std::cerr << "fake-renderer: cannot join SSDP on port " << config.ssdp_port << "\n";
    return 1;
  }
  std::cout << "READY http_port=" << port << " location=" << device.location() << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  servers.stop();
  return 0;
}
