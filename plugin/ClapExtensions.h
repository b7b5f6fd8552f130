#pragma once

// The CLAP headers Debian ships (with its dpf-source package) stop at CLAP 1.1
// and leave out three stable extensions the plug-in uses. Their interfaces are
// declared here with CLAP's own names and layout: the file-descriptor support
// that lets the host's reactor drive our message loop, the list of port
// configurations a host may pick from, and the push form in which the host
// asks for a configuration.
#include <clap/ext/audio-ports.h>
#include <clap/host.h>
#include <clap/id.h>
#include <clap/plugin.h>
#include <clap/string-sizes.h>

#if __has_include(<clap/ext/posix-fd-support.h>)
#include <clap/ext/posix-fd-support.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

extern "C" {
enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    // Level-triggered. [main-thread]
    void(CLAP_ABI* on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    // [main-thread]
    bool(CLAP_ABI* register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI* modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI* unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;
}  // extern "C"
#endif

#if __has_include(<clap/ext/audio-ports-config.h>)
#include <clap/ext/audio-ports-config.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";

extern "C" {
// One configuration of the main ports, offered for the host to pick.
typedef struct clap_audio_ports_config {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t input_port_count;
    uint32_t output_port_count;
    bool has_main_input;
    uint32_t main_input_channel_count;
    const char* main_input_port_type;
    bool has_main_output;
    uint32_t main_output_channel_count;
    const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config {
    // [main-thread]
    uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
    // [main-thread]
    bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
    // [main-thread & !active]
    bool(CLAP_ABI* select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;
}  // extern "C"
#endif

#if __has_include(<clap/ext/configurable-audio-ports.h>)
#include <clap/ext/configurable-audio-ports.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] = "clap.configurable-audio-ports.draft1";

extern "C" {
typedef struct clap_audio_port_configuration_request {
    bool is_input;
    uint32_t port_index;
    uint32_t channel_count;
    const char* port_type;
    const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports {
    // [main-thread & !active]
    bool(CLAP_ABI* can_apply_configuration)(const clap_plugin_t* plugin,
                                            const struct clap_audio_port_configuration_request* requests,
                                            uint32_t request_count);
    // Applies all requests together or none of them. [main-thread & !active]
    bool(CLAP_ABI* apply_configuration)(const clap_plugin_t* plugin,
                                        const struct clap_audio_port_configuration_request* requests,
                                        uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;
}  // extern "C"
#endif
