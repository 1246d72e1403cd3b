#pragma once

// Factory-screen commands: FACTORY_SCREEN_SC1 (0xC7) with one sub-command as
// the bare CBOR integer body (C7 00 switches the factory screen off).
//
//   devices::enter_bootloader(ctap);                       // logs, then C7 03
//   devices::send_sc1(ctap, 11);                           // any integer: C7 0B
//
// Nothing is caught: a non-zero status arrives as the CTAP2 client's
// CtapError, after the wrapper's log line. The answer is returned unexamined.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/ctap2_client.h"

namespace talvenor::devices {

inline constexpr std::string_view FACTORY_LOGGER = "talvenor.factory";

// Sends 0xC7 with `subcmd` as its body, unchecked (other tables number the same
// byte their own way). nullopt for a bare success status.
std::optional<core::cbor::Value> send_sc1(Ctap2& ctap, std::int64_t subcmd, const CancelEvent* event = nullptr,
                                          const OnKeepalive& on_keepalive = {});

std::optional<core::cbor::Value> disable_factory_screen(Ctap2& ctap);  // C7 00
std::optional<core::cbor::Value> enable_factory_screen(Ctap2& ctap);   // C7 01
std::optional<core::cbor::Value> enter_low_power(Ctap2& ctap);         // C7 02, info line
std::optional<core::cbor::Value> enter_bootloader(Ctap2& ctap);        // C7 03, info line
std::optional<core::cbor::Value> enter_deep_sleep(Ctap2& ctap);        // C7 04, info line
std::optional<core::cbor::Value> factory_reset(Ctap2& ctap);           // C7 06, warning line

}  // namespace talvenor::devices
