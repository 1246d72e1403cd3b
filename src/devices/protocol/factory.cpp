#include "devices/protocol/factory.h"

#include "core/logging.h"
#include "devices/protocol/commands.h"

namespace talvenor::devices {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger(FACTORY_LOGGER);
  return log;
}

std::optional<core::cbor::Value> send(Ctap2& ctap, commands::Sc1SubCommand sub) {
  return send_sc1(ctap, commands::value(sub));
}

}  // namespace

std::optional<core::cbor::Value> send_sc1(Ctap2& ctap, std::int64_t subcmd, const CancelEvent* event,
                                          const OnKeepalive& on_keepalive) {
  return ctap.send_cbor(commands::value(commands::CTAP_FACTORY_SCREEN_SC1), core::cbor::Value(subcmd), event,
                        on_keepalive);
}

std::optional<core::cbor::Value> disable_factory_screen(Ctap2& ctap) {
  return send(ctap, commands::CTAP_SC1_DISABLE);
}

std::optional<core::cbor::Value> enable_factory_screen(Ctap2& ctap) { return send(ctap, commands::CTAP_SC1_ENABLE); }

std::optional<core::cbor::Value> enter_low_power(Ctap2& ctap) {
  logger().info("Sending LOW_POWER");
  return send(ctap, commands::CTAP_SC1_LOW_POWER);
}

std::optional<core::cbor::Value> enter_bootloader(Ctap2& ctap) {
  logger().info("Sending ENTER_BOOTLOADER");
  return send(ctap, commands::CTAP_SC1_ENTER_BOOTLOADER);
}

std::optional<core::cbor::Value> enter_deep_sleep(Ctap2& ctap) {
  logger().info("Sending ENTER_DEEP_SLEEP");
  return send(ctap, commands::CTAP_SC1_DEEP_SLEEP);
}

std::optional<core::cbor::Value> factory_reset(Ctap2& ctap) {
  logger().warning("Sending FACTORY_RESET");
  return send(ctap, commands::CTAP_SC1_FACTORY_RESET);
}

}  // namespace talvenor::devices
