// talvenor_card_certs: the certificate listing's worker, one reader per run.
#include "monitors/monitor_certificates.h"

int main(int argc, char** argv) { return talvenor::monitors::monitor_certificates::worker_main(argc, argv); }
