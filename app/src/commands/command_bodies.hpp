#pragma once
// The command bodies that exist so far, each answering through its invocation.

#include <cstdint>
#include <string_view>

#include "command_invocation.hpp"

namespace corvane::app::commands {

// DAC capability and DSD policy.
void get_dac_capability(CommandInvocation& invocation);
void get_renderer_dsd_ui_policy(CommandInvocation& invocation);
void get_force_pcm_for_dsd(CommandInvocation& invocation);
void set_force_pcm_for_dsd(CommandInvocation& invocation);
void check_usb_driver_status(CommandInvocation& invocation);

// The DSD bit rate of a track the page gave a sample rate for: a DSD rate as given; anything
// else is taken as DSD64 (the session lookup only adds a log line). Never fails.
std::uint32_t resolve_dsd_sample_rate_hz(std::uint32_t requested_hz, std::string_view stream_url,
                                         app_state_lock::AppStateLock& state);

// Formats the user verified on a device.
void save_device_verified_format(CommandInvocation& invocation);

// Diagnostics from the page.
void diagnostic_log_js(CommandInvocation& invocation);

// Where the native side listens and what it talks to.
void is_local_file_server_healthy(CommandInvocation& invocation);
void get_environment(CommandInvocation& invocation);
void get_proxy_port(CommandInvocation& invocation);

// Playback: a URL or a library file on a renderer. Each play runs on a thread of its own and
// answers once the renderer plays or the play failed.
void play_uri(CommandInvocation& invocation);
void play_local_file(CommandInvocation& invocation);

// The renderer list for the picker: settings applied, faces folded, names made distinct.
void get_renderers(CommandInvocation& invocation);

}  // namespace corvane::app::commands
