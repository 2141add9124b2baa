#include "net/network_reachability.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::network_reachability {
namespace {

const std::vector<AdapterIp> kLanAndVpn = {{"192.168.1.20", "eth0", false}, {"10.8.0.5", "tun0", true}};

nlohmann::json candidate(const char* ip, const char* source, const char* probe) {
  return {{"ip", ip}, {"source", source}, {"self_probe", probe}};
}

TEST(FetchFailureDiagnosis, FirstMatchWinsAcrossTheCases) {
  const nlohmann::json lan_ok = nlohmann::json::array({candidate("10.8.0.5", "route-probe", "fail"),
                                                        candidate("192.168.1.20", "same-subnet", "ok")});
  const nlohmann::json all_failed = nlohmann::json::array({candidate("192.168.1.20", "same-subnet", "fail")});
  const nlohmann::json both_answer = nlohmann::json::array({candidate("192.168.1.20", "same-subnet", "ok"),
                                                             candidate("192.168.1.21", "same-subnet", "ok")});
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json not_array = nlohmann::json::object();
  const struct {
    const char* name;
    const char* renderer_name;
    const char* renderer_ip;
    const char* stream_host;
    const char* self_probe;
    const nlohmann::json* summary;
    std::vector<AdapterIp> adapters;
    const char* step;
    const char* guidance;
  } cases[] = {
      {"advertised on a VPN adapter", "Den", "192.168.1.50", "10.8.0.5", "ok", nullptr, kLanAndVpn,
       "vpn_adapter_mismatch",
       "Your network player could not download audio from this computer because Corvane advertised stream address "
       "10.8.0.5 on the \"tun0\" adapter — a VPN or virtual network interface that your player cannot reach. Disable or "
       "disconnect that adapter, or ensure Corvane uses your home LAN address instead."},
      {"a same-subnet candidate answered", "Den", "192.168.1.50", "172.16.0.9", "fail", &lan_ok,
       {{"172.16.0.9", "eth1", false}, {"192.168.1.20", "eth0", false}}, "vpn_adapter_mismatch",
       "Your network player at 192.168.1.50 could not reach Corvane's stream address 172.16.0.9, but this computer can "
       "serve audio on 192.168.1.20 (eth0) on the same network. A second network adapter (often a dormant VPN "
       "interface) is sending players the wrong address."},
      {"other working addresses beside an advertised one that answered", "Den", "192.168.1.50", "192.168.1.20", "ok",
       &both_answer, {{"192.168.1.20", "eth0", false}, {"192.168.1.21", "eth0", false}}, "stream_service_unreachable",
       nullptr},
      {"another subnet", "Den", "192.168.1.50", "172.16.0.9", "fail", nullptr,
       {{"172.16.0.9", "eth1", false}, {"192.168.1.20", "eth0", false}}, "vpn_adapter_mismatch",
       "Your network player at 192.168.1.50 is on a different subnet than the stream address Corvane advertised "
       "(172.16.0.9 on \"eth1\"). Check for a VPN or second network adapter on this computer."},
      {"healthy, just late", "  Den  ", "192.168.1.50", "192.168.1.20", "ok", &all_failed, kLanAndVpn,
       "stream_service_unreachable",
       "Den has not started downloading audio yet. Corvane's stream service is healthy on this computer — if "
       "playback does not resume, try playing the track again."},
      {"isolation", "   ", "192.168.1.50", "192.168.1.20", "fail", &lan_ok, kLanAndVpn, "ap_isolation_suspected",
       "Your network player at 192.168.1.50 accepted playback but could not download audio from this computer. "
       "Corvane's stream service looks healthy and no VPN adapter mismatch was detected. If both devices are on "
       "Wi\u2011Fi, check that guest network or AP/client isolation is disabled on your router — some routers block "
       "devices from reaching each other."},
      {"unreachable everywhere", "Den", "192.168.1.50", "192.168.1.20", "fail", &empty, kLanAndVpn,
       "stream_service_unreachable",
       "Den could not download audio from this computer — Corvane's local stream service is not reachable on any "
       "network interface. Restart Corvane and confirm the background audio service is running."},
      {"a summary that is no list", "Den", "192.168.1.50", "192.168.1.20", "fail", &not_array, kLanAndVpn,
       "ap_isolation_suspected", nullptr},
      {"a host name never gives an adapter diagnosis", "Den", "192.168.1.50", "den.local", "ok", nullptr, kLanAndVpn,
       "stream_service_unreachable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diagnostic =
        diagnose_proxy_fetch_failure(c.renderer_name, c.renderer_ip, c.stream_host, c.self_probe, c.summary, c.adapters);
    EXPECT_EQ(diagnostic.failure_step, c.step);
    if (c.guidance != nullptr) {
      EXPECT_EQ(diagnostic.guidance, c.guidance);
    }
    EXPECT_EQ(diagnostic.guidance.find("Windows"), std::string::npos);
    EXPECT_FALSE(diagnostic.network_category_switch_available);
  }
}

TEST(FetchFailureDiagnosis, NetworkFieldsJoinThePayload) {
  nlohmann::json payload = nlohmann::json::object();
  merge_reachability_network_fields(payload, {"g", "ap_isolation_suspected", false});
  EXPECT_EQ(payload, (nlohmann::json{{"network_category_switch_available", false}}));
}

TEST(FetchFailureDiagnosis, AdapterListHoldsNoLoopbackOrLinkLocal) {
  for (const auto& adapter : list_adapter_ips()) {
    EXPECT_FALSE(adapter.ip.starts_with("127.")) << adapter.ip;
    EXPECT_FALSE(adapter.ip.starts_with("169.254.")) << adapter.ip;
  }
}

}  // namespace
}  // namespace corvane::network_reachability
