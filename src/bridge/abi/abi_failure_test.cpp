/*
 * Tests the C ABI as a host would use it: through cells that hold shared native objects, status
 * codes, and messages the caller frees. A fixture supplies a context, its reactor, a CRC object
 * and a delegate adapter. One large table injects a failure into each listed export and checks the
 * status and message that come back, then compares its names with the headers, so an export
 * without an entry fails the test. The other tests cover bad arguments, the engine's own errors,
 * log targets, sharing and emptying cells, the reactor lock and delegate callbacks.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/abi/tarvo_testing_abi.h"

namespace quorvel {
namespace {

// One call's status and message, the message freed as the ABI asks.
struct Outcome {
    tarvo_status status = TARVO_OK;
    std::string message;
    // Kept apart from the text because a null message and an empty one both leave `message` empty.
    bool hasMessage = false;
};

// Runs one export with a message pointer that starts out as a non-null junk value. An export that
// leaves the pointer alone on success would therefore show up as having a message, and the code
// below would read through that bad address.
Outcome call(const std::function<tarvo_status(char**)>& function) {
    char* message = reinterpret_cast<char*>(0x1);  // must be overwritten either way
    Outcome outcome;
    outcome.status = function(&message);
    outcome.hasMessage = message != nullptr;
    if (message != nullptr) {
        // The text is copied before the ABI's string is freed, so the outcome owns what it
        // returns.
        outcome.message = message;
        tarvo_message_free(message);
    }
    return outcome;
}

// The exports the header declares as returning a status.
std::set<std::string> statusFunctions() {
    std::set<std::string> names;
    // Both macros must expand to paths that can be read when the test runs. A header that cannot
    // be opened yields no names, and the comparison with the table then fails instead of passing
    // unnoticed.
    for (const char* path : {TARVO_ABI_HEADER, TARVO_TESTING_ABI_HEADER}) {
        std::ifstream header(path);
        std::stringstream text;
        text << header.rdbuf();
        // The match iterators point into this string, so it needs a name and must outlive the
        // loop.
        const std::string all = text.str();
        // Captures the name between the return type and the opening bracket: "TARVO_API
        // tarvo_status tarvo_crc32_value(" gives "tarvo_crc32_value". A declaration may wrap
        // across lines, since \s matches line breaks. Names with capital letters would not be
        // found, and exports with another return type are left out on purpose by the pattern.
        const std::regex declaration(R"(TARVO_API\s+tarvo_status\s+(tarvo_[a-z0-9_]+)\s*\()");
        // The default-constructed `end` marks the end of the matches. Group 1 is the bare name,
        // and the set drops repeats.
        for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

// Does nothing, but gives exports that refuse a null callback something to hold.
void ignoreText(void*, const char*) {}
void ignoreRecord(void*, uint64_t, const char*, int32_t, int32_t, const char*) {}

class AbiTest : public ::testing::Test {
protected:
    // Order matters: a cell is made empty first and then filled, and the reactor can be fetched
    // once the context exists. If an assertion fails here, GoogleTest skips the test body but
    // still runs TearDown.
    void SetUp() override {
        ASSERT_EQ(tarvo_shared_new(&context, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_context_create(context, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_shared_new(&reactor, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_context_get_reactor(context, reactor, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_crc32_new(&crc, nullptr), TARVO_OK);
        // This adapter has no entry to call. It serves the tests that need a valid adapter handle
        // and do not look at what it calls.
        ASSERT_EQ(tarvo_delegate_adapter_new(nullptr, &adapter, nullptr), TARVO_OK);
    }
    // Releases things in the reverse of the order in which SetUp made them, the context's cell
    // last. A test may have emptied a cell with tarvo_shared_reset, but it must not free one of
    // these four handles itself.
    void TearDown() override {
        tarvo_testing_fail_call(nullptr, nullptr, 0, nullptr);
        tarvo_delegate_adapter_delete(adapter);
        tarvo_crc32_delete(crc);
        tarvo_shared_free(reactor);
        tarvo_shared_free(context);
    }

    // The members start as null so that TearDown passes null, not a stray pointer, for whatever a
    // failed SetUp did not reach.
    tarvo_shared* context = nullptr;
    tarvo_shared* reactor = nullptr;
    tarvo_crc32* crc = nullptr;
    tarvo_delegate_adapter* adapter = nullptr;
};

}  // namespace

// Gives each export a one-time injected failure and expects that very failure back. Many entries
// pass null or a cell of the wrong type, which is enough because the injected failure must be
// reported ahead of any complaint about arguments.
TEST_F(AbiTest, EveryExportReportsAThrownFailureAsItsCodeAndMessage) {
    int32_t a = 0;
    int32_t b = 0;
    uint32_t value = 0;
    void* raw = nullptr;
    // The calls that would fill this cell and the pointers below run with a failure injected, so
    // nothing is created and nothing is freed at the end.
    tarvo_shared* cell = nullptr;
    tarvo_crc32* newCrc = nullptr;
    tarvo_delegate_adapter* newAdapter = nullptr;
    tarvo_reactor_hold* hold = nullptr;
    const uint8_t byte = 1;
    double volume = 0;
    tarvo_playback_status playback{};
    // A new export that returns a status needs an entry here. The name must match the header
    // exactly, because it selects the export to fail and is also compared with the declarations.
    // The lambda must hand on `m`, or the message cannot be checked.
    const struct {
        const char* name;
        std::function<tarvo_status(char**)> function;
    } exports[] = {
        {"tarvo_version", [&](char** m) { return tarvo_version(&a, &b, m); }},
        {"tarvo_shared_new", [&](char** m) { return tarvo_shared_new(&cell, m); }},
        {"tarvo_shared_reset", [&](char** m) { return tarvo_shared_reset(reactor, m); }},
        {"tarvo_shared_assign", [&](char** m) { return tarvo_shared_assign(reactor, reactor, m); }},
        {"tarvo_shared_is_null", [&](char** m) { return tarvo_shared_is_null(reactor, &a, m); }},
        {"tarvo_shared_get", [&](char** m) { return tarvo_shared_get(reactor, &raw, m); }},
        {"tarvo_context_create", [&](char** m) { return tarvo_context_create(context, m); }},
        {"tarvo_context_run", [&](char** m) { return tarvo_context_run(context, m); }},
        {"tarvo_context_stop", [&](char** m) { return tarvo_context_stop(context, m); }},
        {"tarvo_context_get_reactor",
         [&](char** m) { return tarvo_context_get_reactor(context, reactor, m); }},
        {"tarvo_context_add_trust_anchors",
         [&](char** m) { return tarvo_context_add_trust_anchors(context, "/", m); }},
        {"tarvo_reactor_lock", [&](char** m) { return tarvo_reactor_lock(reactor, &hold, m); }},
        {"tarvo_reactor_unlock", [&](char** m) { return tarvo_reactor_unlock(hold, m); }},
        {"tarvo_delegate_adapter_new",
         [&](char** m) { return tarvo_delegate_adapter_new(nullptr, &newAdapter, m); }},
        {"tarvo_crc32_new", [&](char** m) { return tarvo_crc32_new(&newCrc, m); }},
        {"tarvo_crc32_update", [&](char** m) { return tarvo_crc32_update(crc, &byte, 1, m); }},
        {"tarvo_crc32_value", [&](char** m) { return tarvo_crc32_value(crc, &value, m); }},
        {"tarvo_testing_call_delegate",
         [&](char** m) { return tarvo_testing_call_delegate(adapter, 0, 0, 0, m); }},
        {"tarvo_testing_dummy_windows",
         [&](char** m) { return tarvo_testing_dummy_windows(&a, &b, m); }},
        {"tarvo_testing_fail_sound_device",
         [&](char** m) { return tarvo_testing_fail_sound_device(0, m); }},
        {"tarvo_testing_set_video_adapters",
         [&](char** m) { return tarvo_testing_set_video_adapters(1, -1, m); }},
        {"tarvo_testing_log_on_new_thread",
         [&](char** m) { return tarvo_testing_log_on_new_thread("abitest", 2, "text", m); }},
        {"tarvo_context_audio_available",
         [&](char** m) { return tarvo_context_audio_available(context, &a, m); }},
        {"tarvo_context_get_global_volume",
         [&](char** m) { return tarvo_context_get_global_volume(context, &volume, m); }},
        {"tarvo_context_set_global_volume",
         [&](char** m) { return tarvo_context_set_global_volume(context, 0.5, m); }},
        {"tarvo_context_get_gpu_enabled",
         [&](char** m) { return tarvo_context_get_gpu_enabled(context, &a, m); }},
        {"tarvo_context_set_gpu_enabled",
         [&](char** m) { return tarvo_context_set_gpu_enabled(context, 1, m); }},
        {"tarvo_context_get_max_gpu_decoders",
         [&](char** m) { return tarvo_context_get_max_gpu_decoders(context, &a, m); }},
        {"tarvo_context_set_max_gpu_decoders",
         [&](char** m) { return tarvo_context_set_max_gpu_decoders(context, 8, m); }},
        {"tarvo_context_get_gpu_adapter_id",
         [&](char** m) { return tarvo_context_get_gpu_adapter_id(context, &a, m); }},
        {"tarvo_context_set_gpu_adapter_id",
         [&](char** m) { return tarvo_context_set_gpu_adapter_id(context, 0, m); }},
        {"tarvo_context_write_diagnostics",
         [&](char** m) { return tarvo_context_write_diagnostics(context, "/nonexistent/d", m); }},
        {"tarvo_video_adapters",
         [&](char** m) { return tarvo_video_adapters(ignoreText, nullptr, m); }},
        {"tarvo_log_add_debugger_writer",
         [&](char** m) { return tarvo_log_add_debugger_writer(m); }},
        {"tarvo_log_add_target",
         [&](char** m) { return tarvo_log_add_target(ignoreRecord, nullptr, nullptr, m); }},
        {"tarvo_log_disarm_targets", [&](char** m) { return tarvo_log_disarm_targets(m); }},
        {"tarvo_log_set_level", [&](char** m) { return tarvo_log_set_level("abitest", 4, m); }},
        {"tarvo_log_set_root_level", [&](char** m) { return tarvo_log_set_root_level(4, m); }},
        {"tarvo_log_reset_levels", [&](char** m) { return tarvo_log_reset_levels(m); }},
        {"tarvo_log_write", [&](char** m) { return tarvo_log_write("abitest", 2, "text", m); }},
        {"tarvo_token_requester_create",
         [&](char** m) {
             return tarvo_token_requester_create(context, nullptr, nullptr, nullptr, reactor, m);
         }},
        {"tarvo_token_requester_answer",
         [&](char** m) { return tarvo_token_requester_answer(reactor, 1, 1, "t", 0, m); }},
        {"tarvo_token_requesters_disarm",
         [&](char** m) { return tarvo_token_requesters_disarm(m); }},
        {"tarvo_backchannel_requests_new",
         [&](char** m) { return tarvo_backchannel_requests_new(nullptr, m); }},
        {"tarvo_backchannel_requests_add",
         [&](char** m) { return tarvo_backchannel_requests_add(nullptr, "c", nullptr, m); }},
        {"tarvo_audio_backchannel_create",
         [&](char** m) {
             return tarvo_audio_backchannel_create(context, "h", 0, nullptr, 101, 8000, reactor, m);
         }},
        {"tarvo_audio_backchannel_send",
         [&](char** m) { return tarvo_audio_backchannel_send(reactor, 0, nullptr, 0, m); }},
        {"tarvo_stream_controller_create",
         [&](char** m) {
             return tarvo_stream_controller_create(context, "h", 0, "c", "s", "", 1, nullptr,
                                                   reactor, m);
         }},
        {"tarvo_ptz_client_create",
         [&](char** m) { return tarvo_ptz_client_create(context, "h", 0, "c", reactor, m); }},
        {"tarvo_async_handle_new", [&](char** m) { return tarvo_async_handle_new(nullptr, m); }},
        {"tarvo_cloud_session_create",
         [&](char** m) {
             return tarvo_cloud_session_create(context, "https://h", "", "", "", cell, cell, m);
         }},
        {"tarvo_cloud_session_add_header",
         [&](char** m) { return tarvo_cloud_session_add_header(reactor, "n", "v", m); }},
        {"tarvo_cloud_device_connection_create",
         [&](char** m) {
             return tarvo_cloud_device_connection_create(context, reactor, reactor, "d", "c", 1,
                                                         cell, m);
         }},
        {"tarvo_cloud_device_connection_type",
         [&](char** m) { return tarvo_cloud_device_connection_type(reactor, &a, m); }},
        {"tarvo_cloud_device_connection_connect",
         [&](char** m) {
             // The null owner is an argument error in the bad-handle test below. Here the injected
             // message must win, which shows that the injection takes effect before the arguments
             // are looked at.
             return tarvo_cloud_device_connection_connect(reactor, nullptr, adapter, m);
         }},
        {"tarvo_cloud_device_connection_set_allow_ice",
         [&](char** m) { return tarvo_cloud_device_connection_set_allow_ice(reactor, 0, m); }},
        {"tarvo_cloud_stream_controller_create",
         [&](char** m) {
             return tarvo_cloud_stream_controller_create(context, reactor, "c", "s", "", 1, nullptr,
                                                         cell, m);
         }},
        {"tarvo_cloud_ptz_client_create",
         [&](char** m) { return tarvo_cloud_ptz_client_create(context, reactor, "c", cell, m); }},
        {"tarvo_cloud_audio_backchannel_create",
         [&](char** m) {
             return tarvo_cloud_audio_backchannel_create(context, reactor, nullptr, 101, 8000, cell,
                                                         m);
         }},
        {"tarvo_ptz_client_start_connect",
         [&](char** m) { return tarvo_ptz_client_start_connect(reactor, m); }},
        {"tarvo_ptz_client_set_bearer_token",
         [&](char** m) { return tarvo_ptz_client_set_bearer_token(reactor, "t", m); }},
        {"tarvo_ptz_client_move",
         [&](char** m) { return tarvo_ptz_client_move(reactor, 0, 0, 0, 0, 1, 0.5, m); }},
        {"tarvo_testing_token_probe_new",
         [&](char** m) { return tarvo_testing_token_probe_new(nullptr, m); }},
        {"tarvo_testing_token_probe_request",
         [&](char** m) { return tarvo_testing_token_probe_request(nullptr, reactor, &a, m); }},
        {"tarvo_testing_token_probe_abandon",
         [&](char** m) { return tarvo_testing_token_probe_abandon(nullptr, 0, m); }},
        {"tarvo_testing_token_probe_answers",
         [&](char** m) { return tarvo_testing_token_probe_answers(nullptr, nullptr, nullptr, m); }},
        {"tarvo_http_server_create",
         [&](char** m) { return tarvo_http_server_create(context, 0, cell, m); }},
        {"tarvo_http_server_set_request_handler",
         [&](char** m) { return tarvo_http_server_set_request_handler(reactor, reactor, m); }},
        {"tarvo_http_client_create",
         [&](char** m) { return tarvo_http_client_create(context, cell, m); }},
        {"tarvo_http_client_set_credentials",
         [&](char** m) { return tarvo_http_client_set_credentials(context, cell, "u", "p", m); }},
        {"tarvo_http_client_use_cookie_store",
         [&](char** m) { return tarvo_http_client_use_cookie_store(context, cell, cell, m); }},
        {"tarvo_http_client_store_session_cookie",
         [&](char** m) { return tarvo_http_client_store_session_cookie(cell, "d", "n", "v", m); }},
        {"tarvo_http_reverse_proxy_create",
         [&](char** m) {
             return tarvo_http_reverse_proxy_create(context, cell, "a", "http", cell, m);
         }},
        {"tarvo_video_surface_new",
         [&](char** m) { return tarvo_video_surface_new(context, 8, 8, 0, 0, 1, nullptr, m); }},
        {"tarvo_video_surface_create_pane",
         [&](char** m) { return tarvo_video_surface_create_pane(nullptr, reactor, m); }},
        {"tarvo_video_surface_remove_pane",
         [&](char** m) { return tarvo_video_surface_remove_pane(nullptr, reactor, m); }},
        {"tarvo_video_surface_initialize",
         [&](char** m) { return tarvo_video_surface_initialize(nullptr, &a, m); }},
        {"tarvo_video_surface_render",
         [&](char** m) { return tarvo_video_surface_render(nullptr, 0, m); }},
        {"tarvo_video_surface_resize",
         [&](char** m) { return tarvo_video_surface_resize(nullptr, 8, 8, m); }},
        {"tarvo_video_surface_reset",
         [&](char** m) { return tarvo_video_surface_reset(nullptr, m); }},
        {"tarvo_video_surface_render_target",
         [&](char** m) { return tarvo_video_surface_render_target(nullptr, &raw, m); }},
        {"tarvo_video_stream_create",
         [&](char** m) { return tarvo_video_stream_create(context, reactor, reactor, m); }},
        {"tarvo_video_stream_disconnect",
         [&](char** m) { return tarvo_video_stream_disconnect(reactor, m); }},
        {"tarvo_video_stream_set_max_render_delay",
         [&](char** m) { return tarvo_video_stream_set_max_render_delay(reactor, 0, m); }},
        {"tarvo_video_stream_connect",
         [&](char** m) { return tarvo_video_stream_connect(reactor, reactor, nullptr, 0, m); }},
        {"tarvo_video_stream_set_audio_enabled",
         [&](char** m) { return tarvo_video_stream_set_audio_enabled(reactor, 1, m); }},
        {"tarvo_video_stream_render_info",
         [&](char** m) { return tarvo_video_stream_render_info(reactor, nullptr, m); }},
        {"tarvo_stream_controller_clear_status_handler",
         [&](char** m) { return tarvo_stream_controller_clear_status_handler(reactor, m); }},
        {"tarvo_stream_controller_switch_live_stream",
         [&](char** m) { return tarvo_stream_controller_switch_live_stream(reactor, "u", m); }},
        {"tarvo_stream_controller_status",
         [&](char** m) { return tarvo_stream_controller_status(reactor, &a, &a, m); }},
        {"tarvo_testing_stream_controller_start_live",
         [&](char** m) { return tarvo_testing_stream_controller_start_live(reactor, m); }},
        {"tarvo_pane_get_view_port",
         [&](char** m) { return tarvo_pane_get_view_port(reactor, nullptr, m); }},
        {"tarvo_pane_set_view_port",
         [&](char** m) { return tarvo_pane_set_view_port(reactor, nullptr, m); }},
        {"tarvo_pane_get_video_position",
         [&](char** m) { return tarvo_pane_get_video_position(reactor, nullptr, m); }},
        {"tarvo_pane_get_enabled",
         [&](char** m) { return tarvo_pane_get_enabled(reactor, &a, m); }},
        {"tarvo_pane_set_enabled", [&](char** m) { return tarvo_pane_set_enabled(reactor, 1, m); }},
        {"tarvo_pane_get_fill_mode",
         [&](char** m) { return tarvo_pane_get_fill_mode(reactor, &a, m); }},
        {"tarvo_pane_set_fill_mode",
         [&](char** m) { return tarvo_pane_set_fill_mode(reactor, 1, m); }},
        {"tarvo_pane_get_position",
         [&](char** m) { return tarvo_pane_get_position(reactor, 1, nullptr, m); }},
        {"tarvo_pane_set_requested_position",
         [&](char** m) { return tarvo_pane_set_requested_position(reactor, nullptr, m); }},
        {"tarvo_pane_clear_view_port",
         [&](char** m) { return tarvo_pane_clear_view_port(reactor, m); }},
        {"tarvo_pane_current_image",
         [&](char** m) {
             return tarvo_pane_current_image(context, reactor, nullptr, nullptr, nullptr, &a, m);
         }},
        {"tarvo_pane_enable_fisheye",
         [&](char** m) { return tarvo_pane_enable_fisheye(reactor, reactor, m); }},
        {"tarvo_fisheye_get_state",
         [&](char** m) { return tarvo_fisheye_get_state(reactor, nullptr, m); }},
        {"tarvo_fisheye_set_mode", [&](char** m) { return tarvo_fisheye_set_mode(reactor, 1, m); }},
        {"tarvo_fisheye_set_mount_type",
         [&](char** m) { return tarvo_fisheye_set_mount_type(reactor, 1, m); }},
        {"tarvo_fisheye_set_mount_angle",
         [&](char** m) { return tarvo_fisheye_set_mount_angle(reactor, 1, m); }},
        {"tarvo_fisheye_set_pan_tilt",
         [&](char** m) { return tarvo_fisheye_set_pan_tilt(reactor, 1, 1, m); }},
        {"tarvo_fisheye_set_field_of_view",
         [&](char** m) { return tarvo_fisheye_set_field_of_view(reactor, 1, m); }},
        {"tarvo_fisheye_set_panorama",
         [&](char** m) { return tarvo_fisheye_set_panorama(reactor, 0, 0, 170, 10, 10, m); }},
        {"tarvo_fisheye_get_image_params",
         [&](char** m) { return tarvo_fisheye_get_image_params(reactor, nullptr, m); }},
        {"tarvo_fisheye_set_image_params",
         [&](char** m) { return tarvo_fisheye_set_image_params(reactor, nullptr, m); }},
        {"tarvo_user_display_create",
         [&](char** m) { return tarvo_user_display_create(reactor, m); }},
        {"tarvo_user_display_get_frame",
         [&](char** m) {
             return tarvo_user_display_get_frame(reactor, nullptr, nullptr, &a, nullptr, m);
         }},
        {"tarvo_testing_video_stream_show_picture",
         [&](char** m) {
             return tarvo_testing_video_stream_show_picture(context, reactor, 2, 2, 0, 0, nullptr,
                                                            0, m);
         }},
        {"tarvo_testing_fail_direct3d",
         [&](char** m) { return tarvo_testing_fail_direct3d(0, 0, 0, m); }},
        {"tarvo_testing_read_render_target",
         [&](char** m) {
             return tarvo_testing_read_render_target(nullptr, &a, &b, nullptr, 0, m);
         }},
        {"tarvo_playback_group_create",
         [&](char** m) { return tarvo_playback_group_create(context, nullptr, nullptr, cell, m); }},
        {"tarvo_playback_group_set_state_handler",
         [&](char** m) { return tarvo_playback_group_set_state_handler(cell, nullptr, m); }},
        {"tarvo_playback_group_add",
         [&](char** m) { return tarvo_playback_group_add(cell, reactor, m); }},
        {"tarvo_playback_group_remove",
         [&](char** m) { return tarvo_playback_group_remove(cell, reactor, m); }},
        {"tarvo_playback_group_set_index",
         [&](char** m) { return tarvo_playback_group_set_index(cell, nullptr, m); }},
        {"tarvo_playback_group_start_live",
         [&](char** m) { return tarvo_playback_group_start_live(cell, m); }},
        {"tarvo_playback_group_start",
         [&](char** m) { return tarvo_playback_group_start(cell, 1, 0, 0, m); }},
        {"tarvo_playback_group_step",
         [&](char** m) { return tarvo_playback_group_step(cell, 1, 0, m); }},
        {"tarvo_playback_group_set_paused",
         [&](char** m) { return tarvo_playback_group_set_paused(cell, 1, m); }},
        {"tarvo_playback_group_set_speed",
         [&](char** m) { return tarvo_playback_group_set_speed(cell, 2.0, m); }},
        {"tarvo_playback_group_reset",
         [&](char** m) { return tarvo_playback_group_reset(cell, m); }},
        {"tarvo_playback_group_get_status",
         [&](char** m) { return tarvo_playback_group_get_status(cell, &playback, m); }},
    };
    std::set<std::string> covered;
    for (const auto& e : exports) {
        covered.insert(e.name);
        // Armed afresh for each entry, as one injection serves one call. The check is fatal
        // because an entry that ran without its injection would do its real work:
        // tarvo_context_run could block for want of a stop, and tarvo_log_disarm_targets would
        // switch off log targets for the later tests.
        ASSERT_EQ(tarvo_testing_fail_call(e.name, "injected failure", 1, nullptr), TARVO_OK);
        auto outcome = call(e.function);
        // A thrown failure must arrive as a native error. An argument error here would mean that
        // the export checked its arguments first.
        EXPECT_EQ(outcome.status, TARVO_NATIVE_ERROR) << e.name;
        EXPECT_EQ(outcome.message, "injected failure") << e.name;
    }
    covered.insert("tarvo_testing_fail_call");  // the control itself, used above
    // Equality works in both directions: it catches an export with no entry, and also an entry
    // whose export was renamed or removed from the headers.
    EXPECT_EQ(covered, statusFunctions()) << "every export that can fail is in the table";
    // The failure is used up, and a failing call left the cell as it was.
    auto again = call([&](char** m) { return tarvo_crc32_value(crc, &value, m); });
    EXPECT_EQ(again.status, TARVO_OK);
    EXPECT_FALSE(again.hasMessage) << "success must clear the message";
    // Starts at 1 so that the 0 expected below must have been written by the call. The table ran
    // tarvo_shared_reset on this same cell, so finding it still filled shows that the failing
    // reset did not touch it.
    int32_t isNull = 1;
    ASSERT_EQ(tarvo_shared_is_null(reactor, &isNull, nullptr), TARVO_OK);
    EXPECT_EQ(isNull, 0);
}

// With no failure injected, these calls reach the argument checks. Each must return an argument
// error whose text names the parameter or says what is wrong with the object.
TEST_F(AbiTest, BadHandlesAreArgumentErrorsWithTheirReason) {
    // A cell that exists but holds nothing. This differs from a null cell pointer: the first is
    // reported as a released object, the second as a null argument.
    tarvo_shared* empty = nullptr;
    ASSERT_EQ(tarvo_shared_new(&empty, nullptr), TARVO_OK);
    int32_t held = 0;
    const struct {
        const char* what;
        std::function<tarvo_status(char**)> function;
        const char* message;
    } cases[] = {
        {"null cell", [&](char** m) { return tarvo_context_run(nullptr, m); },
         "Null argument: cell"},
        {"another type", [&](char** m) { return tarvo_context_stop(reactor, m); },
         "Native object of another type"},
        {"released", [&](char** m) { return tarvo_context_stop(empty, m); },
         "Native object released"},
        {"null out-parameter", [&](char** m) { return tarvo_version(nullptr, nullptr, m); },
         "Null argument: major"},
        {"null path",
         [&](char** m) { return tarvo_context_add_trust_anchors(context, nullptr, m); },
         "Null argument: path"},
        {"null crc", [&](char** m) { return tarvo_crc32_update(nullptr, nullptr, 0, m); },
         "Null argument: crc"},
        {"null bytes", [&](char** m) { return tarvo_crc32_update(crc, nullptr, 4, m); },
         "Null argument: bytes"},
        {"unknown form", [&](char** m) { return tarvo_testing_call_delegate(adapter, 7, 0, 0, m); },
         "Unknown delegate form"},
        {"null callback", [&](char** m) { return tarvo_video_adapters(nullptr, nullptr, m); },
         "Null argument: add"},
        {"null writer",
         [&](char** m) { return tarvo_log_add_target(nullptr, nullptr, nullptr, m); },
         "Null argument: write"},
        {"null channel", [&](char** m) { return tarvo_log_set_level(nullptr, 4, m); },
         "Null argument: channel"},
        {"null diagnostics path",
         [&](char** m) { return tarvo_context_write_diagnostics(context, nullptr, m); },
         "Null argument: path"},
        {"null surface", [&](char** m) { return tarvo_video_surface_reset(nullptr, m); },
         "Null argument: surface"},
        {"a display of another type",
         [&](char** m) { return tarvo_video_stream_create(context, reactor, reactor, m); },
         "Native object of another type"},
        {"null image allocator",
         [&](char** m) {
             // Several pointers are null here, and the message must name the allocator.
             return tarvo_pane_current_image(context, reactor, nullptr, nullptr, nullptr, &held, m);
         },
         "Null argument: allocate"},
        {"unknown Direct3D call", [&](char** m) { return tarvo_testing_fail_direct3d(9, 0, 1, m); },
         "Unknown Direct3D call"},
        {"null connect owner",
         [&](char** m) {
             // Two things are wrong at once, an empty connection cell and a null owner. The
             // expected text fixes the order of the checks: the owner comes first.
             return tarvo_cloud_device_connection_connect(empty, nullptr, adapter, m);
         },
         "Null argument: owner"},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.function);
        EXPECT_EQ(outcome.status, TARVO_ARGUMENT_ERROR) << c.what;
        // Compares the whole text, so renaming a parameter in a message means changing the table
        // too.
        EXPECT_EQ(outcome.message, c.message) << c.what;
    }
    // An empty reactor cell takes no lock and is not an error.
    tarvo_reactor_hold* hold = nullptr;
    EXPECT_EQ(tarvo_reactor_lock(empty, &hold, nullptr), TARVO_OK);
    EXPECT_EQ(hold, nullptr);
    // Unlocking the null hold must succeed as well, so a caller can pair lock and unlock without
    // asking whether the cell held a reactor.
    EXPECT_EQ(tarvo_reactor_unlock(hold, nullptr), TARVO_OK);
    tarvo_shared_free(empty);
}

// These failures come from the engine at work, not from injection or from the argument checks. The
// arguments are well formed but the engine cannot accept them: a file that does not exist, and a
// volume of 1.5 where 1.0 is the limit. The status is therefore a native error.
TEST_F(AbiTest, EngineFailuresCarryTheEngineMessage) {
    const struct {
        std::function<tarvo_status(char**)> function;
        const char* message;
    } cases[] = {
        {[&](char** m) {
             return tarvo_context_add_trust_anchors(context, "/nonexistent/anchors.pem", m);
         },
         "Failed to load verify file"},
        {[&](char** m) { return tarvo_context_set_global_volume(context, 1.5, m); },
         "Volume must be between 0.0 and 1.0"},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.function);
        EXPECT_EQ(outcome.status, TARVO_NATIVE_ERROR) << c.message;
        EXPECT_EQ(outcome.message, c.message);
    }
}

// Tries the connection with each identifier left empty in turn, then with both given. An empty
// string is refused by the engine as a native error, unlike the null pointers above, which are
// argument errors.
TEST_F(AbiTest, CloudDeviceConnectionNeedsTheDeviceAndTheCompany) {
    tarvo_shared* serviceClient = nullptr;
    tarvo_shared* clientFactory = nullptr;
    tarvo_shared* connection = nullptr;
    ASSERT_EQ(tarvo_shared_new(&serviceClient, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_shared_new(&clientFactory, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_shared_new(&connection, nullptr), TARVO_OK);
    tarvo_reactor_hold* held = nullptr;
    // Taken before the session is created and given back after the three cells are freed, so the
    // cloud objects are made and released under the reactor lock.
    ASSERT_EQ(tarvo_reactor_lock(reactor, &held, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_cloud_session_create(context, "https://localhost:1", "", "", "", serviceClient,
                                         clientFactory, nullptr),
              TARVO_OK);
    // The deduced pairs hold const char* and not arrays, so both have the same type although the
    // strings differ in length. The braced list needs that to compile.
    for (const auto& ids : {std::pair{"", "company"}, std::pair{"device", ""}}) {
        const char* device = ids.first;
        const char* company = ids.second;
        auto outcome = call([&](char** m) {
            return tarvo_cloud_device_connection_create(context, serviceClient, clientFactory,
                                                        device, company, 1, connection, m);
        });
        EXPECT_EQ(outcome.status, TARVO_NATIVE_ERROR) << device << "/" << company;
        // The same text covers both cases, so it does not tell which identifier was empty; the
        // values printed with the status check do.
        EXPECT_EQ(outcome.message, "Tenant ID or device ID not supplied");
    }
    // Starts at -1 so that the 0 expected below must come from the call.
    int32_t type = -1;
    // Uses the cell the two refused attempts were given, so it also shows that a failed create
    // leaves the cell fit for use.
    ASSERT_EQ(tarvo_cloud_device_connection_create(context, serviceClient, clientFactory, "device",
                                                   "company", 1, connection, nullptr),
              TARVO_OK);
    EXPECT_EQ(tarvo_cloud_device_connection_type(connection, &type, nullptr), TARVO_OK);
    EXPECT_EQ(type, 0) << "not connected before the first connect";
    tarvo_shared_free(connection);
    tarvo_shared_free(clientFactory);
    tarvo_shared_free(serviceClient);
    ASSERT_EQ(tarvo_reactor_unlock(held, nullptr), TARVO_OK);
}

namespace {

// What the log target collects. Its address travels through the ABI as the user pointer, and both
// callbacks cast it back.
struct Records {
    std::vector<std::string> texts;
    int released = 0;
};

// Stores a record as its level and text, so level 5 with "info" becomes "5 info". A time of zero
// adds " without time", which makes the comparison in the test fail without a check of its own.
void recordText(void* user, uint64_t time, const char* channel, int32_t level, int32_t,
                const char* text) {
    // The target is not tied to a channel, so records from elsewhere in the engine are dropped
    // here and cannot upset the expected list.
    if (std::string(channel) == "abitestlog") {
        static_cast<Records*>(user)->texts.push_back(std::to_string(level) + " " + text +
                                                     (time > 0 ? "" : " without time"));
    }
}

// Counts calls of the release callback, so the test can tell whether the ABI has let go of the
// user pointer.
void countRelease(void* user) {
    ++static_cast<Records*>(user)->released;
}

}  // namespace

// Writes four records, two of which should arrive. Level 5 is too detailed for the default level,
// so it passes just while the channel has its own level; level 2 is reported from another thread.
TEST_F(AbiTest, LogTargetsHearRecordsOfTheirLevelUntilDisarmed) {
    // Static because the target stays registered after the test returns, and the logger still
    // holds this address.
    static Records records;
    ASSERT_EQ(tarvo_log_add_target(recordText, countRelease, &records, nullptr), TARVO_OK);
    tarvo_log_write("abitestlog", 5, "info below the root level", nullptr);
    // Gives the channel its own level, which lets the next level 5 record through where the one
    // above was dropped.
    tarvo_log_set_level("abitestlog", 5, nullptr);
    tarvo_log_write("abitestlog", 5, "info", nullptr);
    // The list is compared soon after without any waiting, so this call must not return before its
    // thread has logged.
    tarvo_testing_log_on_new_thread("abitestlog", 2, "from a thread", nullptr);
    // Removes the channel's own level, so the level 5 record that follows must be dropped again.
    tarvo_log_reset_levels(nullptr);
    tarvo_log_write("abitestlog", 5, "info after reset", nullptr);
    EXPECT_EQ(records.texts, (std::vector<std::string>{"5 info", "2 from a thread"}));
    // Disarming is for good, so it is shown in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child starts the test binary again and runs this test from the
    // top, so it reaches this point with its own two records. If the write after disarming still
    // arrives, the size becomes 3 and the exit code 1.
    EXPECT_EXIT(
        {
            tarvo_log_disarm_targets(nullptr);
            tarvo_log_write("abitestlog", 2, "after disarming", nullptr);
            std::exit(records.texts.size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Checks the parent process, where nothing was disarmed; the child's work does not show in
    // this count.
    EXPECT_EQ(records.released, 0) << "the writer lives as long as the logger";
}

// Assigning makes a second cell share the object of the first, and resetting one cell drops just
// that cell's share. The cell itself survives a reset and still has to be freed, which TearDown
// does for the context.
TEST_F(AbiTest, ResetLeavesAnEmptyCellAndAssignSharesTheObject) {
    tarvo_shared* copy = nullptr;
    ASSERT_EQ(tarvo_shared_new(&copy, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_shared_assign(copy, context, nullptr), TARVO_OK);
    void* original = nullptr;
    void* shared = nullptr;
    tarvo_shared_get(context, &original, nullptr);
    tarvo_shared_get(copy, &shared, nullptr);
    // Without this check the comparison below would also pass if both calls had left their
    // pointers null.
    EXPECT_NE(original, nullptr);
    EXPECT_EQ(original, shared);
    ASSERT_EQ(tarvo_shared_reset(context, nullptr), TARVO_OK);
    // Starts at 0, the opposite of the expected answer, so the call must really write it.
    int32_t isNull = 0;
    tarvo_shared_is_null(context, &isNull, nullptr);
    EXPECT_EQ(isNull, 1);
    // Stop needs a live context, and the original cell is empty by now, so success shows that the
    // copy holds a share of its own.
    EXPECT_EQ(tarvo_context_stop(copy, nullptr), TARVO_OK) << "the copy must keep the context";
    tarvo_shared_free(copy);
}

TEST_F(AbiTest, RunReturnsAfterStopFromAnotherThread) {
    // The loop thread writes this and the test reads it after the join, so it needs no lock.
    tarvo_status ran = -1;
    std::thread loop([&] { ran = tarvo_context_run(context, nullptr); });
    tarvo_reactor_hold* held = nullptr;
    // The lock is free while the loop waits; stop may come at any time.
    ASSERT_EQ(tarvo_reactor_lock(reactor, &held, nullptr), TARVO_OK);
    // A filled cell gives a real hold, in contrast to the null hold that an empty cell gives.
    EXPECT_NE(held, nullptr);
    ASSERT_EQ(tarvo_reactor_unlock(held, nullptr), TARVO_OK);
    // Nothing makes sure that the other thread has entered tarvo_context_run by now. Run must
    // return even if the stop came first, or the join below would hang.
    EXPECT_EQ(tarvo_context_stop(context, nullptr), TARVO_OK);
    loop.join();
    EXPECT_EQ(ran, TARVO_OK);
}

// A host's context may empty the reactor cell on one thread while another thread
// holds the lock it took through that cell: the unlock must still reach the reactor,
// or the lock stays held for good and the next caller hangs.
TEST_F(AbiTest, AnUnlockGivesTheLockBackEvenWhenItsCellWasEmptiedMeanwhile) {
    // A second cell on the same reactor. It gives the other thread a way to reach the lock after
    // the first cell is emptied, and it keeps the reactor alive meanwhile.
    tarvo_shared* other = nullptr;
    ASSERT_EQ(tarvo_shared_new(&other, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_shared_assign(other, reactor, nullptr), TARVO_OK);
    tarvo_reactor_hold* held = nullptr;
    ASSERT_EQ(tarvo_reactor_lock(reactor, &held, nullptr), TARVO_OK);
    // Emptying the cell between lock and unlock is the point of the test. The unlock below gets
    // just the hold, so the hold must lead to the reactor without the cell.
    ASSERT_EQ(tarvo_shared_reset(reactor, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_reactor_unlock(held, nullptr), TARVO_OK);

    std::promise<void> taken;
    auto done = taken.get_future();
    // Tries the lock from another thread, because a lock that lets its owner in again would not
    // show on this thread that it was still held.
    std::thread elsewhere([&] {
        tarvo_reactor_hold* hold = nullptr;
        tarvo_reactor_lock(other, &hold, nullptr);
        tarvo_reactor_unlock(hold, nullptr);
        // Signals after the unlock, so the promise is fulfilled once the whole lock and unlock
        // pair has gone through.
        taken.set_value();
    });
    // Waits for the signal with a limit instead of joining straight away; a lock that is still
    // held then gives a failed test after ten seconds and not a hang.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // FAIL returns from the test, and destroying a thread that is still joinable ends the
        // whole process, so the thread is detached first.
        elsewhere.detach();
        FAIL() << "the lock stayed held after its unlock";
    }
    elsewhere.join();
    // Freed after the join, since the other thread locks through this cell.
    tarvo_shared_free(other);
}

TEST_F(AbiTest, DelegateAdaptersCallTheirEntryUntilReset) {
    // Static because the entry must be a plain function pointer, and a lambda that captures locals
    // cannot become one.
    static int calls;
    static uint32_t last;
    // Set again on entry because the static keeps its value when the test is repeated in the same
    // process.
    calls = 0;
    // The plus sign turns the lambda into an ordinary function pointer, which can then be cast to
    // the ABI's general callback type. The cast drops the parameter type, so the form passed to
    // tarvo_testing_call_delegate must fit an entry taking one uint32_t; here that is form 1.
    auto entry = reinterpret_cast<tarvo_callback>(+[](uint32_t value) {
        ++calls;
        last = value;
    });
    tarvo_delegate_adapter* unsignedAdapter = nullptr;
    ASSERT_EQ(tarvo_delegate_adapter_new(entry, &unsignedAdapter, nullptr), TARVO_OK);
    // The two calls differ in their value and in their last argument, and both must reach the
    // entry: the count becomes 2 and the last value seen is 43.
    EXPECT_EQ(tarvo_testing_call_delegate(unsignedAdapter, 1, 42, 0, nullptr), TARVO_OK);
    EXPECT_EQ(tarvo_testing_call_delegate(unsignedAdapter, 1, 43, 1, nullptr), TARVO_OK);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last, 43u);
    tarvo_delegate_adapter_reset(unsignedAdapter);
    // The adapter still exists after the reset, so the call succeeds, but 44 must not arrive and
    // the count stays at 2. Deleting the adapter is a separate step.
    EXPECT_EQ(tarvo_testing_call_delegate(unsignedAdapter, 1, 44, 0, nullptr), TARVO_OK);
    EXPECT_EQ(calls, 2) << "a reset adapter must call nothing";
    tarvo_delegate_adapter_delete(unsignedAdapter);
}

}  // namespace quorvel
