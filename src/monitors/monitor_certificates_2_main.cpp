// talvenor_card_containers: lists the key containers of the fixed reader.
#include "monitors/monitor_certificates_2.h"

int main() {
  talvenor::monitors::monitor_certificates_2::run_console();
  return 0;
}
