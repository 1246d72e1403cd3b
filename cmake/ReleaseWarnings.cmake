# GCC 12 at -O3 warns inside libstdc++ (and Boost) code it has inlined into these files,
# where nothing is wrong: its value-range tracking loses the string or vector sizes it
# checks (fixed in GCC 13). Each warning is switched off by name, for the files where it
# arises and only in the Release build: elsewhere, and in every file not listed here, it
# still catches our own faults. A file joins a list only after its warning has been read
# and found to point into the library's own code.
if(NOT (CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
        AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

function(_talvenor_release_quiet target flag)
  set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${flag})
endfunction()

# std::string's copy in char_traits.h (a memcpy of a string into itself "may overlap",
# sizes near 2^63): string concatenation and replace.
_talvenor_release_quiet(talvenor_agent -Wno-restrict
  src/badge/firmware/badge_hardware.cpp
  src/bridge/bridge_fw_trust.cpp
  src/bridge/bridge_info.cpp
  src/devices/pipe/named_pipe.cpp
  src/devices/protocol/ctap2_pin.cpp
  src/durer/wallet/hardware_wallet_cofferon.cpp
  src/local/legacy_cp_paths.cpp
  src/local/legacy_cp_registry.cpp
  src/machine/usb_power.cpp
  src/tools/badge_fleet_orchestrator_worker.cpp
  src/tools/read_ble_adv_tool_stats.cpp
  src/ui/settings_ui_values.cpp
  src/ui/settings_window_helpers.cpp
  src/update/update_database.cpp)
_talvenor_release_quiet(talvenor_core -Wno-restrict
  src/core/atomic_file.cpp
  src/core/logging_handlers.cpp
  src/core/process.cpp
  src/core/stacktrace.cpp
  src/core/x509.cpp)
_talvenor_release_quiet(talvenor_platform -Wno-restrict src/platform/sessions.cpp)
_talvenor_release_quiet(talvenor_provider -Wno-restrict src/provider/cp_knobs_watcher.cpp)
_talvenor_release_quiet(console_stub -Wno-restrict
  tests/fixtures/beast_http_server.cpp
  tests/fixtures/connect_proxy.cpp
  tests/fixtures/console_stub/console_stub_main.cpp)
# The test support the simulated machine links (scripts/run.sh --simulated).
if(TARGET talvenor_testsupport)
  _talvenor_release_quiet(talvenor_testsupport -Wno-restrict
    src/durer/trust/cert_trust_fake.cpp
    tests/fixtures/ctap2_authenticator.cpp
    tests/fixtures/fw_update_target.cpp
    tests/fixtures/private_journald.cpp
    tests/fixtures/xvfb_display.cpp)
endif()

# std::vector's growth (emplace_back or insert at the end of an empty or full vector):
# "subscript 0 outside the bounds of T[0]", "offset N out of the bounds [0, N]".
_talvenor_release_quiet(talvenor_agent -Wno-array-bounds
  src/badge/link/badgelink_pairing_remembered.cpp
  src/badgelink/console/qdm_enroll_service.cpp
  src/badgelink/protocol/command.cpp
  src/badgelink/protocol/key_install.cpp
  src/bridge/adv_stream_codec.cpp)
# std::pair's copy (stl_pair.h) into a vector of CBOR pairs built from an initializer list.
if(TARGET talvenor_testsupport)
  _talvenor_release_quiet(talvenor_testsupport -Wno-array-bounds tests/fixtures/ctap2_authenticator.cpp)
endif()

# std::equal and operator== of byte vectors (a memcmp whose bound "exceeds the maximum
# object size"), the vector insertions above once their bounds warning is off ("reading
# from a region of size 0"), and Boost's small_vector move (a memcpy past its inline buffer).
_talvenor_release_quiet(talvenor_agent -Wno-stringop-overread
  src/badge/link/badgelink_sessions_arrivals.cpp
  src/badge/link/badgelink_sessions_carrier.cpp
  src/badge/link/badgelink_sessions_open.cpp
  src/badge/link/badgelink_sessions_refusals.cpp
  src/badge/link/badgelink_sessions_runs.cpp
  src/badge/link/badgelink_sessions_table.cpp
  src/badge/link/badgelink_sessions_usb.cpp
  src/badge/link/badgelink_transport_usb.cpp
  src/badgelink/agent/durer_plugin_session.cpp
  src/badgelink/console/qdm_enroll_service.cpp
  src/badgelink/peers/sim_bridge.cpp
  src/badgelink/peers/soft_badge_pairing.cpp
  src/badgelink/protocol/attestation.cpp
  src/badgelink/protocol/command.cpp
  src/badgelink/protocol/key_install.cpp
  src/badgelink/protocol/time_authority.cpp
  src/tools/test_adv_stream_packet.cpp)
_talvenor_release_quiet(console_stub -Wno-stringop-overread
  tests/fixtures/console_stub.cpp)
